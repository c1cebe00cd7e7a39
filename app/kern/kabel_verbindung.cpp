// The connection state machine: one run per step, from adb to the proven path.
#include <unistd.h>

#include <filesystem>

#include "kabel.hpp"

namespace velmora {

// PLATZHALTER: only the first link (is there an adb at all?) until the state machine lands.
void Kabel::schrittInnen() {
  if (!adb) {
    for (const auto& kandidat : umgebung.adbKandidaten ? umgebung.adbKandidaten() : std::vector<std::string>{}) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(kandidat, ec) && ::access(kandidat.c_str(), X_OK) == 0) {
        adb = kandidat;
        break;
      }
    }
  }
  if (!adb) {
    setze(Phase::keinAdb);
    verloren();
    return;
  }
}

void Kabel::forwardsEinrichten(const std::string&, const std::string&) {}

}  // namespace velmora
