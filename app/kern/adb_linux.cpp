#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "adb_plattform.hpp"

namespace velmora::adb_plattform {

std::optional<std::string> ressourcenVerzeichnis() {
  // The installed data folder plays the part of the app's resource folder.
  struct stat st {};
  if (::stat(VELMORA_DATEN_DIR, &st) == 0 && S_ISDIR(st.st_mode)) return std::string(VELMORA_DATEN_DIR);
  return std::nullopt;
}

std::string heimVerzeichnis() {
  if (const char* heim = std::getenv("HOME"); heim && *heim) return heim;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::vector<std::string> weitereKandidaten(const std::string& heim) {
  return {"/usr/bin/adb", "/usr/local/bin/adb", heim + "/Android/Sdk/platform-tools/adb"};
}

}  // namespace velmora::adb_plattform
