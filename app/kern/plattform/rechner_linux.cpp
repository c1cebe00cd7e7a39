// On Linux the bundle facts come from the build; the name from the pretty host name.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../text.hpp"
#include "rechner.hpp"

namespace velmora::rechner {

namespace {

// PRETTY_HOSTNAME from the machine-info file, with optional shell-style quotes.
std::string schoenerName() {
  std::ifstream ein("/etc/machine-info");
  std::string zeile;
  while (std::getline(ein, zeile)) {
    constexpr std::string_view schluessel = "PRETTY_HOSTNAME=";
    if (zeile.rfind(schluessel, 0) != 0) continue;
    std::string wert = text::ohneWeissraum(zeile.substr(schluessel.size()));
    if (wert.size() >= 2 && (wert.front() == '"' || wert.front() == '\'') && wert.back() == wert.front()) {
      wert = wert.substr(1, wert.size() - 2);
    }
    return wert;
  }
  return {};
}

std::string programmOrdner() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

}  // namespace

std::string name() {
  if (auto n = schoenerName(); !n.empty()) return n;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
  return "Mac";
}

std::string bundleKennung() { return VELMORA_BUNDLE_KENNUNG; }

std::string ressourcen() {
  // A build tree carries the helper next to the app; an installed app has its data folder.
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string eigen = programmOrdner();
  if (!eigen.empty() && fs::exists(eigen + "/velmora-volltunnel", ec)) return eigen;
  if (fs::is_directory(VELMORA_DATEN_DIR, ec)) return VELMORA_DATEN_DIR;
  return eigen;
}

std::string versionKurz() { return VELMORA_VERSION_KURZ; }
std::string versionBau() { return VELMORA_VERSION_BAU; }

}  // namespace velmora::rechner
