/*
 * Adds no further adb locations; only Adb::kandidaten's own list is searched.
 */
#include "adb_plattform.hpp"

namespace velmora::adb_plattform {

std::vector<std::string> weitereKandidaten(const std::string&) { return {}; }

}  // namespace velmora::adb_plattform
