#include "handy.hpp"

namespace velmora {

std::atomic<int> Handy::gastPort{8080};

}  // namespace velmora
