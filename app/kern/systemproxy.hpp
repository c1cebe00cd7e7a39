// The system SOCKS proxy of one network service, switched with networksetup.
#pragma once
#include <optional>
#include <string>

#include "plattform/einstellungen.hpp"
#include "werkzeugpfade.hpp"

namespace velmora::SystemProxy {

// The network service to configure: the one carrying the default route, else the first
// enabled one in the service order; absent when there is none.
std::optional<std::string> dienst(const Werkzeugpfade& werkzeuge);

// Points the service's SOCKS proxy at 127.0.0.1:port and switches it on; stores the
// service under "proxy.dienst". Absent on success, else an error text.
std::optional<std::string> setzen(Einstellungen& einstellungen, const Werkzeugpfade& werkzeuge,
                                  const std::string& dienst, int port);

// Switches the service's SOCKS proxy off; removes "proxy.dienst" on success. Absent on
// success, else an error text.
std::optional<std::string> entfernen(Einstellungen& einstellungen, const Werkzeugpfade& werkzeuge,
                                     const std::string& dienst);

}  // namespace velmora::SystemProxy
