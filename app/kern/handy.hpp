// The phone client: blocking calls to the phone app's API and the guest port.
#pragma once
#include <atomic>

namespace velmora {

struct Handy {
  // Local port of the guest-page forward; set by the forward setup, read by the clean-up.
  static std::atomic<int> gastPort;
};

}  // namespace velmora
