/*
 * Locates an adb executable and turns the text of its device listing into records. Adb::kandidaten
 * builds an ordered path list from the app's resources folder, fixed install places and
 * adb_plattform's extras, and finden returns the first entry that is an executable regular file.
 * geraete runs the program found and hands its output to lesen, which pretty-prints each model
 * code through Geraetename::schoen.
 */
#include "adb.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "adb_plattform.hpp"
#include "geraetename.hpp"
#include "plattform/pfade.hpp"
#include "plattform/rechner.hpp"
#include "werkzeuge.hpp"

namespace velmora {
namespace {

// Splits on single spaces and drops empty pieces, so runs of spaces never produce empty words;
// tabs are not separators.
std::vector<std::string> worte(std::string_view zeile) {
  std::vector<std::string> ergebnis;
  std::size_t pos = 0;
  while (pos < zeile.size()) {
    std::size_t ende = zeile.find(' ', pos);
    if (ende == std::string_view::npos) ende = zeile.size();
    if (ende > pos) ergebnis.emplace_back(zeile.substr(pos, ende - pos));
    pos = ende + 1;
  }
  return ergebnis;
}

bool ausfuehrbareDatei(const std::string& pfad) {
  struct stat st {};
  // stat follows symbolic links, so a link to an executable file also counts; a missing path fails
  // the first test.
  return ::stat(pfad.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(pfad.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> Adb::kandidaten() {
  const std::string heim = pfade::heim();
  std::vector<std::string> liste;
  if (const std::string ressourcen = rechner::ressourcen(); !ressourcen.empty()) liste.push_back(ressourcen + "/adb");
  liste.push_back("/opt/homebrew/bin/adb");
  liste.push_back(heim + "/Library/Android/sdk/platform-tools/adb");
  liste.push_back("/usr/local/bin/adb");
  liste.push_back("/opt/homebrew/share/android-commandlinetools/platform-tools/adb");
  // Example: the Linux extras repeat /usr/local/bin/adb, which is skipped here, so only
  // /usr/bin/adb and the SDK path are appended.
  for (auto& weiterer : adb_plattform::weitereKandidaten(heim)) {
    // A place already on the list has already been tried.
    if (std::find(liste.begin(), liste.end(), weiterer) == liste.end()) liste.push_back(weiterer);
  }
  return liste;
}

std::optional<std::string> Adb::finden() { return finden(kandidaten()); }

std::optional<std::string> Adb::finden(const std::vector<std::string>& kandidaten) {
  for (const auto& pfad : kandidaten) {
    if (ausfuehrbareDatei(pfad)) return pfad;
  }
  return std::nullopt;
}

std::vector<Adb::Geraet> Adb::geraete(const std::string& adb) {
  // Exit status and error output say nothing reliable; only the listed lines count.
  Ergebnis e = lauf(adb, {"devices", "-l"}, 10);
  return lesen(e.ausgabe);
}

std::vector<Adb::Geraet> Adb::lesen(std::string_view ausgabe) {
  std::vector<std::string_view> zeilen;
  std::size_t pos = 0;
  while (pos <= ausgabe.size()) {
    std::size_t ende = ausgabe.find('\n', pos);
    if (ende == std::string_view::npos) ende = ausgabe.size();
    if (ende > pos) zeilen.push_back(ausgabe.substr(pos, ende - pos));
    pos = ende + 1;
  }
  std::vector<Geraet> liste;
  // The first line is the listing's header, so fewer than two lines means no devices.
  if (zeilen.size() < 2) return liste;
  for (std::size_t i = 1; i < zeilen.size(); ++i) {
    auto w = worte(zeilen[i]);
    if (w.size() < 2) continue;
    std::string roh;
    for (const auto& wort : w) {
      if (wort.starts_with("model:")) {
        roh = wort.substr(6);
        std::replace(roh.begin(), roh.end(), '_', '-');
        break;
      }
    }
    // Example: "abc device model:SM_S911B" gives serial "abc", state "device" and a name from
    // "SM-S911B"; without a model word the raw text stays empty and schoen returns it empty.
    liste.push_back({w[0], w[1], Geraetename::schoen(roh)});
  }
  return liste;
}

}  // namespace velmora
