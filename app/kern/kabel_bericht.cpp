// The diagnostics report to the phone. Not built yet.
#include "kabel.hpp"

namespace velmora {

void Kabel::berichteSenden() {}

}  // namespace velmora
