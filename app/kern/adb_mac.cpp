#include <mach-o/dyld.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "adb_plattform.hpp"

namespace velmora::adb_plattform {

std::optional<std::string> ressourcenVerzeichnis() {
  // The bundle keeps the program in Contents/MacOS and its resources in Contents/Resources.
  char pfad[4096];
  std::uint32_t groesse = sizeof pfad;
  if (_NSGetExecutablePath(pfad, &groesse) != 0) return std::nullopt;
  std::string programm(pfad);
  auto schnitt = programm.rfind("/MacOS/");
  if (schnitt == std::string::npos) return std::nullopt;
  std::string ressourcen = programm.substr(0, schnitt) + "/Resources";
  struct stat st {};
  if (::stat(ressourcen.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ressourcen;
  return std::nullopt;
}

std::string heimVerzeichnis() {
  if (const char* heim = std::getenv("HOME"); heim && *heim) return heim;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::vector<std::string> weitereKandidaten(const std::string&) { return {}; }

}  // namespace velmora::adb_plattform
