// Status texts of the menu, the state file and the status service snapshot. Not built yet.
#include "kabel.hpp"

namespace velmora {

void Kabel::zeigeStatus(const Antwort&) {}

void Kabel::schreibeStand(const Phase&, const std::optional<Antwort>&) {}

std::string Kabel::mengeText(std::int64_t) { return "0 kB"; }

}  // namespace velmora
