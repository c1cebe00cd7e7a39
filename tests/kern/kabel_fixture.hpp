// A controller of its own for each test: settings in a temporary file, a main loop that
// the test drains by hand, paths in a temporary folder, no adb anywhere unless given.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "hilfen.hpp"
#include "kabel.hpp"

namespace velmora::pruefung {

class KabelTest : public ::testing::Test {
 protected:
  KabelUmgebung umgebung(bool b2b = false) {
    KabelUmgebung u;
    u.einstellungen = einstellungen.get();
    u.hauptfaden = &haupt;
    u.heim = tmp.pfad();
    u.protokollPfad = tmp / "state/VelmoraFennrik.log";
    u.standPfad = tmp / "state/stand.json";
    u.stoppPfad = tmp / "state/volltunnel.stopp";
    u.volltunnelProtokollPfad = tmp / "state/VelmoraVolltunnel.log";
    u.ressourcen = tmp / "ressourcen";
    u.bundleB2B = b2b;
    u.rechnerName = "Testrechner";
    u.adbKandidaten = [] { return std::vector<std::string>{}; };
    u.standPort = 0;
    return u;
  }

  std::unique_ptr<Kabel> baue(bool b2b = false) { return std::make_unique<Kabel>(umgebung(b2b)); }

  // Runs the block on the controller's work queue and waits for it.
  static void aufQ(Kabel& k, const std::function<void()>& block) { ASSERT_TRUE(k.q.sync(block)); }

  // The texts of the log lines, without their date.
  std::vector<std::string> logTexte() const {
    std::vector<std::string> aus;
    std::istringstream ein(lies(tmp / "state/VelmoraFennrik.log"));
    for (std::string z; std::getline(ein, z);) aus.push_back(z.size() > 21 ? z.substr(21) : z);
    return aus;
  }

  void neueEinstellungen() { einstellungen = std::make_unique<DateiEinstellungen>(einstellungenPfad()); }
  std::string einstellungenPfad() const { return tmp / "config/einstellungen.json"; }

  TempOrdner tmp;
  std::unique_ptr<DateiEinstellungen> einstellungen = std::make_unique<DateiEinstellungen>(tmp / "config/einstellungen.json");
  Hauptschleife haupt;
};

}  // namespace velmora::pruefung
