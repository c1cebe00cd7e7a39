#include "adb_plattform.hpp"

namespace velmora::adb_plattform {

// The distribution's package, a local install, and the SDK's default folder.
std::vector<std::string> weitereKandidaten(const std::string& heim) {
  return {"/usr/bin/adb", "/usr/local/bin/adb", heim + "/Android/Sdk/platform-tools/adb"};
}

}  // namespace velmora::adb_plattform
