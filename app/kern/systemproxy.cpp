// Not built yet: nothing is switched, and every change reports that.
#include "systemproxy.hpp"

namespace velmora::SystemProxy {

std::optional<std::string> dienst(const Werkzeugpfade&) { return std::nullopt; }

std::optional<std::string> setzen(Einstellungen&, const Werkzeugpfade&, const std::string&, int) {
  return "System-Proxy noch nicht verfügbar";
}

std::optional<std::string> entfernen(Einstellungen&, const Werkzeugpfade&, const std::string&) {
  return "System-Proxy noch nicht verfügbar";
}

}  // namespace velmora::SystemProxy
