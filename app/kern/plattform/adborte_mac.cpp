/*
 * Adds no adb places here; the list is always empty.
 */
#include "adborte.hpp"

namespace velmora::adborte {

std::vector<std::string> zusaetzlich() { return {}; }

}  // namespace velmora::adborte
