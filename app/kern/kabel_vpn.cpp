// The VPN survey and the connection survey. Not built yet.
#include "kabel.hpp"

namespace velmora {

void Kabel::messeVerbindungen() {}

void Kabel::vpnsLesen() {}

}  // namespace velmora
