// The full-tunnel helper end to end: started as root in the lab's mac namespace, with the
// stand-in phone in handy and the servers in netz. The tests behave like a user: curl and dig
// in mac, and the servers tell whether traffic came through the phone or past it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "labor_hilfe.hpp"

namespace labortest {
namespace {

namespace fs = std::filesystem;
using Uhr = std::chrono::steady_clock;

class VolltunnelLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "das Labor braucht root";
    if (auto fehler = labor.auf()) FAIL() << *fehler;
    vorher = labor.routen();
    web = "http://" + labor.wert("WEB") + "/";
  }

  // Starts the helper and waits until it runs; fails the test with its log otherwise.
  void fahren(Helfer& helfer, std::vector<std::string> optionen, std::vector<std::string> umgebung = {}) {
    ASSERT_TRUE(helfer.starten(std::move(optionen), std::move(umgebung)));
    ASSERT_TRUE(helfer.warteAufLauf(60s)) << helfer.protokoll();
  }

  // After the end: the routing table exactly as before, no marker files.
  void erwarteAufgeraeumt(const Helfer& helfer) {
    EXPECT_EQ(labor.routen(), vorher);
    EXPECT_FALSE(fs::exists(helfer.datei(".laeuft")));
    EXPECT_FALSE(fs::exists(helfer.stopp()));
  }

  std::string standardroute() const { return labor.in("mac", {"ip", "-4", "route", "show", "default"}).ausgabe; }
  std::string dig(std::vector<std::string> argumente) const {
    argumente.insert(argumente.begin(), {"dig", "+short", "+time=3", "+tries=2"});
    return getrimmt(labor.in("mac", argumente).ausgabe);
  }

  Labor labor;
  std::string vorher, web;
};

TEST_F(VolltunnelLab, UeberlagerungFaehrtDurchsHandyUndEndetAufDieStoppdatei) {
  const std::string standard = standardroute();
  Helfer helfer(labor);
  std::ofstream(helfer.stopp()) << "von früher";  // a stop request left over must not end the new run
  fahren(helfer, {});
  EXPECT_NE(helfer.protokoll().find("Selbstprüfung bestanden, Volltunnel aktiv"), std::string::npos);

  const std::string laeuft = dateiLesen(helfer.datei(".laeuft"));
  const std::string name = laeuft.substr(0, laeuft.find('\n'));
  EXPECT_EQ(std::count(laeuft.begin(), laeuft.end(), '\n'), 2) << laeuft;
  EXPECT_NE(labor.in("mac", {"ip", "-d", "link", "show", "dev", name}).ausgabe.find("tun"), std::string::npos)
      << "S.laeuft nennt keine TUN-Schnittstelle: " << laeuft;

  EXPECT_EQ(labor.curl(web), labor.wert("HANDY"));
  EXPECT_EQ(labor.curl(web, {"--interface", "en0"}), labor.wert("MAC")) << "gebundene Programme fahren direkt";
  EXPECT_EQ(standardroute(), standard) << "overlaid, not replaced";

  std::ofstream(helfer.stopp()).flush();
  const auto beginn = Uhr::now();
  EXPECT_EQ(helfer.warteAufEnde(10s), 0) << helfer.protokoll();
  const auto dauer = std::chrono::duration_cast<std::chrono::milliseconds>(Uhr::now() - beginn);
  RecordProperty("stopp_ms", static_cast<int>(dauer.count()));
  EXPECT_LT(dauer, 4s) << "the stop file is looked at every second";
  erwarteAufgeraeumt(helfer);
  EXPECT_NE(helfer.protokoll().find("Stopp-Datei da"), std::string::npos);
}

TEST_F(VolltunnelLab, UdpUndNamenGehenDurchDenTunnelUndEinSignalBeendet) {
  Helfer helfer(labor);
  fahren(helfer, {});
  EXPECT_EQ(dig({"+notcp", "@" + labor.wert("DNS"), labor.wert("WERNAME")}), labor.wert("HANDY"));
  // The system resolver asks the lab's DNS server over UDP, so this also goes through the bridge.
  const std::string webAdresse = labor.wert("WEB").substr(0, labor.wert("WEB").find(':'));
  EXPECT_EQ(getrimmt(labor.in("mac", {"getent", "ahostsv4", labor.wert("TESTNAME")}).ausgabe).substr(0, webAdresse.size()),
            webAdresse);
  // The helper's own forwarder asks over TCP through the phone.
  EXPECT_EQ(dig({"+notcp", "@127.0.0.1", labor.wert("WERNAME")}), labor.wert("HANDY"));

  helfer.signal(SIGHUP);
  EXPECT_EQ(helfer.warteAufEnde(10s), 0) << helfer.protokoll();
  EXPECT_NE(helfer.protokoll().find("Signal hangup"), std::string::npos) << helfer.protokoll();
  erwarteAufgeraeumt(helfer);
}

TEST_F(VolltunnelLab, VpnDurchLenktDieStandardrouteInDenTunnelUndStelltSieWiederHer) {
  Helfer helfer(labor);
  fahren(helfer, {"-vpn-durch"});
  EXPECT_NE(standardroute().find("via 198.18.0.2"), std::string::npos) << standardroute();
  EXPECT_EQ(labor.curl(web), labor.wert("HANDY"));

  helfer.signal(SIGTERM);
  EXPECT_EQ(helfer.warteAufEnde(10s), 0) << helfer.protokoll();
  erwarteAufgeraeumt(helfer);
}

TEST_F(VolltunnelLab, NurVpnLaesstDieStandardrouteUndFuehrtNurZieleDurch) {
  const std::string webAdresse = labor.wert("WEB").substr(0, labor.wert("WEB").find(':'));
  const std::string standard = standardroute();
  Helfer helfer(labor);
  std::ofstream(helfer.datei(".ziele")) << webAdresse << "\n";
  fahren(helfer, {"-nur-vpn"});
  EXPECT_EQ(standardroute(), standard);

  // The watcher sets the host routes of its targets within a few of its rounds.
  const auto ende = Uhr::now() + 15s;
  while (Uhr::now() < ende &&
         labor.in("mac", {"ip", "-4", "route", "show", webAdresse}).ausgabe.find("198.18.0.2") == std::string::npos)
    std::this_thread::sleep_for(200ms);
  EXPECT_EQ(labor.curl(web), labor.wert("HANDY")) << labor.in("mac", {"ip", "route"}).ausgabe;
  EXPECT_EQ(dig({"+tcp", "@" + labor.wert("DNS"), labor.wert("WERNAME")}), labor.wert("MAC"))
      << "was not a target: goes direct";

  helfer.signal(SIGINT);
  EXPECT_EQ(helfer.warteAufEnde(10s), 0) << helfer.protokoll();
  erwarteAufgeraeumt(helfer);
  EXPECT_FALSE(fs::exists(helfer.datei(".vpns.json")));
}

TEST_F(VolltunnelLab, GescheiterteSelbstpruefungHinterlaesstGrundUndRaeumtAuf) {
  // Nothing listens at this address: the phone's proxy refuses every connection to it.
  const std::string tot = labor.wert("TOT");
  Helfer helfer(labor);
  ASSERT_TRUE(helfer.starten({}, {"VELMORA_PRUEFADRESSE=" + tot}));
  EXPECT_EQ(helfer.warteAufEnde(90s), 2) << helfer.protokoll();
  const std::string grund = dateiLesen(helfer.datei(".fehler"));
  EXPECT_EQ(grund.rfind("kein Netz durch den Tunnel (" + tot + "): ", 0), 0u) << grund;
  EXPECT_NE(helfer.protokoll().find("Selbstprüfung gescheitert: " + grund + " -- baue zurück"), std::string::npos)
      << helfer.protokoll();
  erwarteAufgeraeumt(helfer);
}

TEST_F(VolltunnelLab, ZweitausendKurzeVerbindungenHinterlassenNichts) {
  Helfer helfer(labor);
  fahren(helfer, {});
  const std::string last = programme() + "/velmora-labor";
  ASSERT_EQ(labor.in("mac", {last, "last", labor.wert("WEB"), "1"}).status, 0);
  std::this_thread::sleep_for(500ms);
  const int vorher = helfer.offeneDeskriptoren();

  const auto lauf = labor.in("mac", {last, "last", labor.wert("WEB"), "2000", "--erwarte", labor.wert("HANDY")}, 300s);
  EXPECT_EQ(lauf.status, 0) << lauf.ausgabe;
  EXPECT_NE(lauf.ausgabe.find("ok=2000 "), std::string::npos) << lauf.ausgabe;

  // Both ends close at once, but the helper may see the last closes a moment later.
  const auto ende = Uhr::now() + 15s;
  while (Uhr::now() < ende && helfer.offeneDeskriptoren() > vorher) std::this_thread::sleep_for(100ms);
  EXPECT_LE(helfer.offeneDeskriptoren(), vorher);

  std::ofstream(helfer.stopp()).flush();
  ASSERT_EQ(helfer.warteAufEnde(10s), 0) << helfer.protokoll();
  std::smatch bilanz;
  const std::string protokoll = helfer.protokoll();
  ASSERT_TRUE(std::regex_search(protokoll, bilanz, std::regex(R"(tcp: (\d+) auf, (\d+) gescheitert, (\d+) offen)")))
      << protokoll;
  EXPECT_GE(std::stoi(bilanz[1]), 2001);
  EXPECT_EQ(bilanz[2], "0");
  EXPECT_EQ(bilanz[3], "0");
  erwarteAufgeraeumt(helfer);
}

TEST_F(VolltunnelLab, OhneRootEndetDerHelferMitStatusEinsBevorEtwasEntsteht) {
  char muster[] = "/tmp/velmora-labtest-XXXXXX";
  const fs::path ordner = mkdtemp(muster);
  fs::permissions(ordner, fs::perms::all);
  const fs::path stopp = ordner / "volltunnel.stopp";
  std::ofstream(stopp) << "bleibt";
  const auto lauf = labor.in("mac", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     programme() + "/velmora-volltunnel", "-stopp", stopp.string()});
  EXPECT_EQ(lauf.status, 1) << lauf.ausgabe;
  EXPECT_TRUE(std::regex_search(
      lauf.ausgabe, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} braucht root \(utun, Routen\)\n$)")))
      << lauf.ausgabe;
  EXPECT_TRUE(fs::exists(stopp)) << "the stop file must not be touched before the root check";
  EXPECT_EQ(labor.routen(), vorher);
  fs::remove_all(ordner);
}

}  // namespace
}  // namespace labortest
