// The places adb usually lives on this operating system, beyond the app's own candidates.
#pragma once
#include <string>
#include <vector>

namespace velmora::adb_plattform {

std::vector<std::string> weitereKandidaten(const std::string& heim);

}  // namespace velmora::adb_plattform
