// Fake system tools first in PATH for one test: every call is recorded, answers come from files.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace volltunnel::test {

// Creates a temporary folder whose bin holds a link to the dummy tool under each given name, puts
// that bin first in PATH and points the dummy at the call log and answers folder through two
// environment variables; the destructor restores PATH and deletes the folder.
class Werkzeuge {
 public:
  explicit Werkzeuge(std::initializer_list<const char*> namen) {
    // mkdtemp needs a writable array ending in XXXXXX and fills in those characters in place.
    char vorlage[] = "/tmp/velmora-werkzeuge-XXXXXX";
    ordner_ = ::mkdtemp(vorlage);
    std::filesystem::create_directories(ordner_ / "bin");
    std::filesystem::create_directories(ordner_ / "antworten");
    for (const char* name : namen)
      std::filesystem::create_symlink(VELMORA_QUELLEN "/tests/werkzeuge/werkzeug-attrappe", ordner_ / "bin" / name);
    const char* pfad = std::getenv("PATH");
    altPfad_ = pfad ? pfad : "";
    ::setenv("PATH", ((ordner_ / "bin").string() + ":" + altPfad_).c_str(), 1);
    ::setenv("VELMORA_WERKZEUG_PROTOKOLL", (ordner_ / "aufrufe").c_str(), 1);
    ::setenv("VELMORA_WERKZEUG_ANTWORTEN", (ordner_ / "antworten").c_str(), 1);
  }
  ~Werkzeuge() {
    ::setenv("PATH", altPfad_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(ordner_, ec);
  }
  // Not copyable, so only one object restores PATH and deletes the folder.
  Werkzeuge(const Werkzeuge&) = delete;
  Werkzeuge& operator=(const Werkzeuge&) = delete;

  // The call "route -n get default" answers `ausgabe` on standard output.
  void antwort(const std::string& aufruf, const std::string& ausgabe, int status = 0,
               const std::string& fehlerAusgabe = "") {
    // The file name is the words joined by "_" with each '/' turned into '%', e.g. "/usr/bin/wg
    // show" becomes "%usr%bin%wg_show"; status and error text go into ".status" and ".fehler" side
    // files only when they differ from the defaults.
    std::string schluessel;
    std::istringstream w(aufruf);
    for (std::string wort; w >> wort;) {
      for (auto& c : wort)
        if (c == '/') c = '%';
      schluessel += (schluessel.empty() ? "" : "_") + wort;
    }
    auto basis = ordner_ / "antworten" / schluessel;
    std::ofstream(basis) << ausgabe;
    if (status != 0) std::ofstream(basis.string() + ".status") << status;
    if (!fehlerAusgabe.empty()) std::ofstream(basis.string() + ".fehler") << fehlerAusgabe;
  }

  // Every call so far, one "name arg …" per entry.
  std::vector<std::string> aufrufe() const {
    std::vector<std::string> zeilen;
    std::ifstream f(ordner_ / "aufrufe");
    for (std::string z; std::getline(f, z);) zeilen.push_back(z);
    return zeilen;
  }
  // Calls that change something (reads such as "route -n get" and "netstat" left out).
  std::vector<std::string> aenderungen() const {
    std::vector<std::string> zeilen;
    for (const auto& z : aufrufe()) {
      // "resolvectl dns <link>" with exactly two spaces only asks; with servers after it, it
      // counts as a change.
      bool lesend = z.starts_with("route -n get") || z.starts_with("netstat") ||
                    z.starts_with("networksetup -getdnsservers") || z.starts_with("ip -4 route show") ||
                    (z.starts_with("resolvectl dns ") && std::count(z.begin(), z.end(), ' ') == 2);
      if (lesend) continue;
      zeilen.push_back(z);
    }
    return zeilen;
  }
  // Removing the call log makes later aufrufe list only new calls; a missing log gives an empty
  // list.
  void vergessen() { std::filesystem::remove(ordner_ / "aufrufe"); }

  const std::filesystem::path& ordner() const { return ordner_; }

 private:
  std::filesystem::path ordner_;
  std::string altPfad_;
};

}  // namespace volltunnel::test
