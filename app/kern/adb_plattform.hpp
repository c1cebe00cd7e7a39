// The platform's share of the adb search: where the app keeps its resources, the home
// folder, and the places adb usually lives on this operating system.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace velmora::adb_plattform {

std::optional<std::string> ressourcenVerzeichnis();
std::string heimVerzeichnis();
std::vector<std::string> weitereKandidaten(const std::string& heim);

}  // namespace velmora::adb_plattform
