#include "werkzeuge.hpp"

namespace velmora {

Ergebnis lauf(const std::string&, const std::vector<std::string>&, double) { return {-1, "", "nicht verfügbar"}; }

}  // namespace velmora
