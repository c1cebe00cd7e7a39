/*
 * Tests the JSON-file settings and the per-user path rules. The typed getters return a value only
 * when the stored JSON has exactly that type. Writes survive a reload, and a broken file is moved
 * aside and reported once through hinweis(). Umgebung sets environment variables for the path test
 * and restores them when it goes out of scope.
 */
#include "plattform/einstellungen.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "hilfen.hpp"
#include "plattform/pfade.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// 1.5 is not read as a whole number, and an object holding a string is not read as a Woerterbuch.
// null, a list and a missing key read as absent for every type.
TEST(DateiEinstellungen, FalscherTypLiestSichAlsFehlend) {
  pruefung::TempOrdner tmp;
  pruefung::schreibe(tmp / "e.json", R"({"b": true, "t": "vpn", "z": 42, "f": 1.5, "d": {"a": 7},
                                         "dx": {"a": "x"}, "n": null, "l": [1]})");
  DateiEinstellungen e(tmp / "e.json");
  EXPECT_EQ(e.wahrheit("b"), true);
  EXPECT_EQ(e.text("t"), "vpn");
  EXPECT_EQ(e.zahl("z"), 42);
  EXPECT_EQ(e.woerterbuch("d"), (Woerterbuch{{"a", 7}}));

  struct Fall {
    const char* schluessel;
    bool wahr, txt, zahl, wb;
  };
  // Each key read with every type; only its own type yields a value.
  const Fall faelle[] = {
      {"b", true, false, false, false},  {"t", false, true, false, false}, {"z", false, false, true, false},
      {"f", false, false, false, false}, {"d", false, false, false, true}, {"dx", false, false, false, false},
      {"n", false, false, false, false}, {"l", false, false, false, false}, {"fehlt", false, false, false, false},
  };
  for (const auto& f : faelle) {
    EXPECT_EQ(e.wahrheit(f.schluessel).has_value(), f.wahr) << f.schluessel;
    EXPECT_EQ(e.text(f.schluessel).has_value(), f.txt) << f.schluessel;
    EXPECT_EQ(e.zahl(f.schluessel).has_value(), f.zahl) << f.schluessel;
    EXPECT_EQ(e.woerterbuch(f.schluessel).has_value(), f.wb) << f.schluessel;
  }
}

// The path goes through folders that do not exist yet. The values are checked through a second
// object after the first is destroyed. A removed key stays gone, and the folder holds only the
// settings file, with no temporary leftovers.
TEST(DateiEinstellungen, SchreibenUeberlebtNeuesLadenUndLaesstKeineReste) {
  pruefung::TempOrdner tmp;
  const std::string pfad = tmp / "neu/velmora-fennrik/einstellungen.json";
  {
    DateiEinstellungen e(pfad);
    e.setze("kabel.id", "0f0e0d0c-0000-4000-8000-000000000001");
    e.setze("proxy.automatisch", false);
    e.setze("bericht.stand", Woerterbuch{{"mac-fennrik.log", 1234}});
    e.setze("zahl", 5);
    e.setze("weg", true);
    e.entferne("weg");
  }
  DateiEinstellungen wieder(pfad);
  EXPECT_EQ(wieder.text("kabel.id"), "0f0e0d0c-0000-4000-8000-000000000001");
  EXPECT_EQ(wieder.wahrheit("proxy.automatisch"), false);
  EXPECT_EQ(wieder.woerterbuch("bericht.stand"), (Woerterbuch{{"mac-fennrik.log", 1234}}));
  EXPECT_EQ(wieder.zahl("zahl"), 5);
  EXPECT_FALSE(wieder.hat("weg"));
  EXPECT_TRUE(nlohmann::json::parse(pruefung::lies(pfad)).is_object());
  int dateien = 0;
  for ([[maybe_unused]] const auto& d : fs::directory_iterator(fs::path(pfad).parent_path())) ++dateien;
  EXPECT_EQ(dateien, 1);
}

// Each broken file reads as empty settings. The folder then holds exactly one file: not at the
// original path, with the original bytes, and named in the notice. A later write creates a fresh
// file at the original path.
TEST(DateiEinstellungen, KaputteDateiWirdBeiseitegelegtNichtGeloescht) {
  struct Fall {
    const char* was;
    const char* inhalt;
  };
  const Fall faelle[] = {{"not JSON", "{kaputt"}, {"JSON but no object", "[1, 2]"}, {"empty file", ""}};
  for (const auto& fall : faelle) {
    pruefung::TempOrdner tmp;
    const std::string pfad = tmp / "einstellungen.json";
    pruefung::schreibe(pfad, fall.inhalt);
    DateiEinstellungen e(pfad);
    EXPECT_FALSE(e.hat("profil")) << fall.was;
    const auto h = e.hinweis();
    ASSERT_TRUE(h.has_value()) << fall.was;
    EXPECT_FALSE(e.hinweis().has_value()) << fall.was << ": the notice comes once";
    std::vector<std::string> beiseite;
    for (const auto& d : fs::directory_iterator(tmp.pfad())) beiseite.push_back(d.path().string());
    ASSERT_EQ(beiseite.size(), 1u) << fall.was;
    EXPECT_NE(beiseite[0], pfad) << fall.was;
    EXPECT_EQ(pruefung::lies(beiseite[0]), fall.inhalt) << fall.was;
    EXPECT_NE(h->find(beiseite[0]), std::string::npos) << *h;
    e.setze("profil", "vpn");
    EXPECT_EQ(DateiEinstellungen(pfad).text("profil"), "vpn") << fall.was;
  }
}

// Sets environment variables for one test and restores them afterwards.
class Umgebung {
 public:
  // The old value is recorded before each change, and a null `wert` unsets the variable.
  void setze(const char* name, const char* wert) {
    const char* alt = std::getenv(name);
    alte_.emplace_back(name, alt ? std::optional<std::string>(alt) : std::nullopt);
    if (wert) {
      ::setenv(name, wert, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restoring in reverse order lets the earliest recorded value win when a name was set more than
  // once.
  ~Umgebung() {
    for (auto it = alte_.rbegin(); it != alte_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> alte_;
};

// Traced: an unset XDG_CONFIG_HOME falls back to HOME/.config. A relative XDG_STATE_HOME is
// ignored and becomes HOME/.local/state. Absolute values are used as given, and every state file
// shares the one velmora-fennrik state folder.
TEST(Pfade, LinuxFolgtXdgSonstHeim) {
  Umgebung u;
  u.setze("HOME", "/home/reisende");
  u.setze("XDG_CONFIG_HOME", nullptr);
  u.setze("XDG_STATE_HOME", "relativ/gilt/nicht");
  EXPECT_EQ(pfade::einstellungenPfad(), "/home/reisende/.config/velmora-fennrik/einstellungen.json");
  EXPECT_EQ(pfade::protokollPfad(), "/home/reisende/.local/state/velmora-fennrik/VelmoraFennrik.log");
  u.setze("XDG_CONFIG_HOME", "/x/conf");
  u.setze("XDG_STATE_HOME", "/x/state");
  EXPECT_EQ(pfade::einstellungenPfad(), "/x/conf/velmora-fennrik/einstellungen.json");
  EXPECT_EQ(pfade::protokollPfad(), "/x/state/velmora-fennrik/VelmoraFennrik.log");
  EXPECT_EQ(pfade::volltunnelProtokollPfad(), "/x/state/velmora-fennrik/VelmoraVolltunnel.log");
  EXPECT_EQ(pfade::standPfad(), "/x/state/velmora-fennrik/stand.json");
  EXPECT_EQ(pfade::stoppPfad(), "/x/state/velmora-fennrik/volltunnel.stopp");
}

}  // namespace
}  // namespace velmora
