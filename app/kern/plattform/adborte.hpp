// Places where this platform keeps adb beyond the app's own candidates.
#pragma once
#include <string>
#include <vector>

namespace velmora::adborte {

// Linux: every folder of PATH followed by "/adb" (the distributions install it there);
// macOS: none.
std::vector<std::string> zusaetzlich();

}  // namespace velmora::adborte
