/*
 * Tests the Kabel controller through the KabelTest fixture: phase texts and equality, the id at
 * first start, settings defaults, the short label, the per-tick task table, and the step, loss,
 * helper-watch and clean-up paths. Work that belongs on the controller's queue goes through aufQ,
 * which blocks until the block has run. Changes reach anzeige() only after haupt.abarbeiten()
 * drains the main loop, so tests call the two in that order. Log lines are compared without their
 * date via logTexte().
 */
#include "kabel.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "handy.hpp"
#include "kabel_fixture.hpp"

namespace velmora {
namespace {

using pruefung::KabelTest;
using Phase = Kabel::Phase;

TEST(KabelPhase, TexteMitTypografischenZeichen) {
  const std::pair<Phase, std::string> faelle[] = {
      {Phase::proxyFehler("Der Proxy des Handys antwortet nicht — Weitergabe wirklich an?"),
       "Der Proxy des Handys antwortet nicht \u2014 Weitergabe wirklich an?"},
      {Phase::start, "Starte \u2026"},
      {Phase::keinAdb,
       "adb nicht gefunden \u2014 Android-Platform-Tools installieren (brew install --cask android-platform-tools)"},
      {Phase::keinHandy, "Kein Handy am Kabel \u2014 USB-Debugging an?"},
      {Phase::nichtAutorisiert, "Am Handy \u201eUSB-Debugging zulassen\u201c best\u00e4tigen"},
      {Phase::weitergabeAus, "In Velmora: 2. oder 1. Klasse, Weitergabe an, Losfahren"},
      {Phase::wartetAufHandy, "Warte auf das Ja am Handy \u2026"},
      {Phase::abgelehnt, "Am Handy abgelehnt"},
      {Phase::pruefung, "Pr\u00fcfe den Weg durch das Handy \u2026"},
      {Phase::faehrt, "F\u00e4hrt mit"},
  };
  for (const auto& [phase, text] : faelle) EXPECT_EQ(phase.text(), text);
}

// Only for proxyFehler does the text count. Two proxyFehler with different texts differ, and an
// empty-text proxyFehler still differs from start, so the kind is compared as well.
TEST(KabelPhase, GleichheitBeachtetDenTextNurBeimProxyFehler) {
  EXPECT_EQ(Phase::proxyFehler("a"), Phase::proxyFehler("a"));
  EXPECT_NE(Phase::proxyFehler("a"), Phase::proxyFehler("b"));
  EXPECT_NE(Phase::proxyFehler(""), Phase::start);
  EXPECT_EQ(Phase::faehrt, Phase::faehrt);
  EXPECT_NE(Phase::faehrt, Phase::pruefung);
}

// The id is a lowercase UUID in 8-4-4-4-12 hex groups. A second controller must read it back
// rather than make a new one.
TEST_F(KabelTest, ErsterStartSpeichertKleingeschriebeneUuidDieDanachBleibt) {
  std::string erste;
  {
    auto k = baue();
    erste = k->id;
    EXPECT_TRUE(std::regex_match(erste, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
        << erste;
    EXPECT_EQ(k->name, "Testrechner");
  }
  // Nothing but the new id is written at creation.
  const auto gespeichert = nlohmann::json::parse(pruefung::lies(einstellungenPfad()));
  // Construction writes only kabel.id; the name and the profile defaults are not stored.
  EXPECT_EQ(gespeichert, nlohmann::json({{"kabel.id", erste}}));
  // A new settings object rereads the file, so the next controller's id can only come from disk.
  neueEinstellungen();
  EXPECT_EQ(baue()->id, erste);
}

TEST_F(KabelTest, OhneRechnernamenHeisstErMac) {
  auto u = umgebung();
  u.rechnerName = "";
  EXPECT_EQ(Kabel(u).name, "Mac");
}

// Each case seeds its own settings file and checks both the display and the internal copies. The
// travel edition defaults to reise and the corporate edition to vpn. Only the exact lowercase vpn
// turns on volltunnel, vpnDurch and nurVPN; VPN is shown as stored but acts like reise. A wrongly
// typed value, such as the text false for proxy.automatisch, is ignored. Stored booleans override
// the profile, and an integer 1 counts as true.
TEST_F(KabelTest, EinstellungenMitStandardwertenJeNachProfil) {
  using W = Einstellungen::Wert;
  struct Fall {
    const char* was;
    bool b2b;
    std::vector<std::pair<std::string, W>> gespeichert;
    std::string profil;
    bool proxyAutomatisch, volltunnel, vpnDurch, nurVPN, experte;
  };
  const Fall faelle[] = {
      {"travel edition, nothing stored", false, {}, "reise", true, false, false, false, false},
      {"corporate edition, nothing stored", true, {}, "vpn", true, true, true, true, false},
      {"travel edition with vpn stored", false, {{"profil", W{std::string("vpn")}}}, "vpn", true, true, true, true, false},
      {"profile in other letter case counts as reise", false, {{"profil", W{std::string("VPN")}}}, "VPN", true, false,
       false, false, false},
      {"corporate edition with reise stored", true, {{"profil", W{std::string("reise")}}}, "reise", true, false, false,
       false, false},
      {"proxy.automatisch as text takes the default", false, {{"proxy.automatisch", W{std::string("false")}}}, "reise",
       true, false, false, false, false},
      {"proxy.automatisch stored false", false, {{"proxy.automatisch", W{false}}}, "reise", false, false, false, false,
       false},
      {"stored Bools win over the profile", true,
       {{"volltunnel", W{false}}, {"vpnDurch", W{std::int64_t{1}}}, {"experte", W{true}}}, "vpn", true, false, true,
       true, true},
  };
  for (const auto& fall : faelle) {
    // Each case writes to its own file, named after the case, so no stored key carries over to the
    // next case.
    einstellungen = std::make_unique<DateiEinstellungen>(tmp / (std::string("e-") + fall.was));
    for (const auto& [k, w] : fall.gespeichert) {
      // std::visit calls setze with the type the variant actually holds: text, bool or integer.
      std::visit([&, &k = k](const auto& v) { einstellungen->setze(k, v); }, w);
    }
    auto kabel = baue(fall.b2b);
    const auto& a = kabel->anzeige();
    EXPECT_EQ(a.profil, fall.profil) << fall.was;
    EXPECT_EQ(a.proxyAutomatisch, fall.proxyAutomatisch) << fall.was;
    EXPECT_EQ(a.volltunnelAn, fall.volltunnel) << fall.was;
    EXPECT_EQ(a.vpnDurch, fall.vpnDurch) << fall.was;
    EXPECT_EQ(a.nurVPN, fall.nurVPN) << fall.was;
    EXPECT_EQ(a.experte, fall.experte) << fall.was;
    EXPECT_EQ(kabel->volltunnelAnIntern, fall.volltunnel) << fall.was;
    EXPECT_EQ(kabel->vpnDurchIntern, fall.vpnDurch) << fall.was;
    EXPECT_EQ(kabel->nurVPNIntern, fall.nurVPN) << fall.was;
    EXPECT_EQ(kabel->experteIntern, fall.experte) << fall.was;
  }
}

// The JSON is cut off mid-object, so parsing fails and the travel defaults apply. Exactly one log
// line is written, so construction itself logs nothing else.
TEST_F(KabelTest, KaputteEinstellungenGebenStandardwerteUndEineLogzeile) {
  pruefung::schreibe(einstellungenPfad(), "{\"profil\": \"vpn\",");
  neueEinstellungen();
  auto k = baue();
  EXPECT_EQ(k->anzeige().profil, "reise");
  const auto log = logTexte();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("Einstellungen unlesbar"), std::string::npos) << log[0];
}

// ---- Label -------------------------------------------------------------------------------

TEST_F(KabelTest, KurzRotiertDurchDieKurztexte) {
  auto k = baue();
  k->aendere([](Kabel::Anzeige& a) {
    a.phase = Phase::faehrt;
    a.klasse = "2. Klasse";
    a.menge = "5 MB · 120 kB/s";
    a.gleise = {"WLAN · 23 ms", "Mobilfunk · weg"};
  });
  // Each refresh increments rotation first, then takes index rotation % 3: 7 gives 120 kB/s, 8 the
  // rails text, 9 gives 2., and 10 gives 120 kB/s again. That leaves rotation at 10.
  k->rotation = 6;
  std::vector<std::string> gesehen;
  for (int i = 0; i < 4; ++i) {
    k->etikettAuffrischen();
    gesehen.push_back(k->anzeige().kurz);
  }
  // Rotation 7 after the first increment: index 1 of ["2.", "120 kB/s", "W· M✕"].
  EXPECT_EQ(gesehen, (std::vector<std::string>{"120 kB/s", "W· M✕", "2.", "120 kB/s"}));
  EXPECT_EQ(k->rotation, 10);
  EXPECT_EQ(k->anzeige().symbol, "cable.connector");
}

// Outside faehrt, the short text is cleared even when data is set, and the old value alt never
// survives a refresh. Short texts are cut by characters, so Ü counts once. In the corporate
// edition, a riding tunnel shows VPN gesichert only when vpnsGesichert is non-empty, and kein VPN
// otherwise.
TEST_F(KabelTest, EtikettJeNachPhaseEditionUndTunnel) {
  struct Fall {
    const char* was;
    bool b2b;
    Phase phase;
    std::string klasse, menge;
    std::vector<std::string> gleise;
    bool tunnel;
    std::vector<std::string> gesichert;
    std::string symbol, kurz;  // kurz after one refresh from rotation 0 (index 1 % n)
  };
  const Fall faelle[] = {
      {"not riding: nothing short, whatever is set", false, Phase::pruefung, "2. Klasse", "5 MB · 1 kB/s", {"WLAN · 3 ms"},
       true, {}, "cable.connector.slash", ""},
      {"riding without anything to show", false, Phase::faehrt, "", "", {}, false, {}, "cable.connector", ""},
      {"menge without a dot adds nothing", false, Phase::faehrt, "1. Klasse", "5 MB", {}, false, {}, "cable.connector",
       "1."},
      {"characters, not bytes", false, Phase::faehrt, "Ünterwegs", "", {}, false, {}, "cable.connector", "Ün"},
      {"one-word line", false, Phase::faehrt, "", "", {"Mobilfunk", "WLAN 5G x"}, false, {}, "cable.connector", "M W5G"},
      {"travel edition with the tunnel", false, Phase::faehrt, "", "", {"WLAN · 9 ms"}, true, {}, "tram.tunnel.fill",
       "Volltunnel"},
      {"corporate edition, tunnel, VPN secured", true, Phase::faehrt, "", "", {}, true, {"Firma"}, "lock.shield.fill",
       "VPN gesichert"},
      {"corporate edition, tunnel, no VPN", true, Phase::faehrt, "", "", {}, true, {}, "shield", "kein VPN"},
      {"corporate edition without the tunnel", true, Phase::faehrt, "", "", {}, false, {"Firma"}, "shield.slash", ""},
      {"corporate edition not riding", true, Phase::keinHandy, "", "", {}, true, {"Firma"}, "shield.slash", ""},
  };
  for (const auto& f : faelle) {
    auto k = baue(f.b2b);
    k->aendere([&](Kabel::Anzeige& a) {
      a.phase = f.phase;
      a.klasse = f.klasse;
      a.menge = f.menge;
      a.gleise = f.gleise;
      a.volltunnelLaeuft = f.tunnel;
      a.vpnsGesichert = f.gesichert;
      a.kurz = "alt";
    });
    // One refresh from rotation 0 picks index 1 % n, so a single short text is shown as it is.
    k->etikettAuffrischen();
    EXPECT_EQ(k->anzeige().symbol, f.symbol) << f.was;
    EXPECT_EQ(k->anzeige().kurz, f.kurz) << f.was;
  }
}

// ---- The step ----------------------------------------------------------------------------

TEST(KabelFaellig, PeriodischeAufgabenJeTakt) {
  using F = Kabel::Faellig;
  // The four expected flags are upload, connections, VPN survey and browser scan, as the case
  // names show. Upload needs an answer on ticks 100 and 200. The browser scan comes on ticks 1 and
  // 11. The VPN survey needs the corporate flag or expert mode, plus an even tick. Connections
  // need both expert mode and proxy.
  struct Fall {
    const char* was;
    std::int64_t tick;
    bool antwort, vpn, experte, proxy;
    F erwartet;
  };
  const Fall faelle[] = {
      {"tick 100 with an answer uploads", 100, true, false, false, false, {true, false, false, false}},
      {"tick 100 without an answer does not", 100, false, false, false, false, {}},
      {"tick 200 is the next chance", 200, true, false, false, false, {true, false, false, false}},
      {"tick 1: browser scan at once", 1, false, false, false, false, {false, false, false, true}},
      {"tick 11: browser scan again", 11, false, false, false, false, {false, false, false, true}},
      {"travel edition without expert: no VPN survey", 4, false, false, false, false, {}},
      {"corporate edition: VPN survey on even ticks", 4, false, true, false, false, {false, false, true, false}},
      {"corporate edition, odd tick", 3, false, true, false, false, {}},
      {"expert mode: VPN survey too", 2, false, false, true, false, {false, false, true, false}},
      {"connections need expert and proxy", 5, false, false, true, true, {false, true, false, false}},
      {"connections without proxy: none", 5, false, false, true, false, {}},
      {"connections without expert: none", 15, false, false, false, true, {}},
  };
  for (const auto& f : faelle) {
    EXPECT_EQ(Kabel::faellig(f.tick, f.antwort, f.vpn, f.experte, f.proxy), f.erwartet) << f.was;
  }
}

// With no adb candidate, the step settles on keinAdb. The display still shows start until the main
// loop is drained. After that, a single phase change and a single log line are seen, while the
// queue-side tick counts both steps.
TEST_F(KabelTest, SchrittOhneAdbZeigtKeinAdbUndLogtEinmal) {
  auto k = baue();
  int phasenWechsel = 0;
  k->beobachte([&](const Kabel::Anzeige& alt, const Kabel::Anzeige& neu) {
    if (!(alt.phase == neu.phase)) ++phasenWechsel;
  });
  aufQ(*k, [&] { k->schritt(); });
  aufQ(*k, [&] { k->schritt(); });
  EXPECT_EQ(k->anzeige().phase, Phase::start) << "published only on the main thread";
  haupt.abarbeiten();
  EXPECT_EQ(k->anzeige().phase, Phase::keinAdb);
  EXPECT_EQ(phasenWechsel, 1);
  EXPECT_EQ(logTexte(), std::vector<std::string>{Phase::keinAdb.text()});
  aufQ(*k, [&] {
    EXPECT_EQ(k->tick, 2);
    EXPECT_EQ(k->phaseIntern, Phase::keinAdb);
  });
}

// Setting the phase already shown neither notifies nor logs again: three calls give one
// notification. The pruefung, proxyFehler, pruefung sequence is logged in full because each text
// differs from the line before.
TEST_F(KabelTest, SetzeMitDerGezeigtenPhaseAendertNichtsUndLogtHoechstensEinmal) {
  auto k = baue();
  int meldungen = 0;
  k->beobachte([&](const Kabel::Anzeige&, const Kabel::Anzeige&) { ++meldungen; });
  aufQ(*k, [&] {
    k->setze(Phase::wartetAufHandy);
    k->setze(Phase::wartetAufHandy);
  });
  haupt.abarbeiten();
  aufQ(*k, [&] { k->setze(Phase::wartetAufHandy); });
  haupt.abarbeiten();
  EXPECT_EQ(meldungen, 1);
  aufQ(*k, [&] {
    k->setze(Phase::pruefung);
    k->setze(Phase::proxyFehler("Der Proxy des Handys antwortet nicht — Weitergabe wirklich an?"));
    k->setze(Phase::pruefung);
  });
  haupt.abarbeiten();
  EXPECT_EQ(k->anzeige().phase, Phase::pruefung);
  EXPECT_EQ(logTexte(), (std::vector<std::string>{"Warte auf das Ja am Handy …", "Prüfe den Weg durch das Handy …",
                                                  "Der Proxy des Handys antwortet nicht — Weitergabe wirklich an?",
                                                  "Prüfe den Weg durch das Handy …"}));
}

// verloren clears zuletztGueltig and austrittIntern on the queue at once. The displayed austritt,
// klasse, rettung and gleise are cleared only after the drain. Phase, notlage, menge and handy
// stay as they were.
TEST_F(KabelTest, VerlorenLeertDenWegUndLaesstDenRestStehen) {
  auto k = baue();
  k->aendere([](Kabel::Anzeige& a) {
    a.phase = Phase::faehrt;
    a.austritt = "203.0.113.7";
    a.klasse = "1. Klasse";
    a.rettung = "3 Rettungen";
    a.gleise = {"WLAN · 3 ms"};
    a.notlage = true;
    a.menge = "5 MB";
    a.handy = "Pixel 8";
  });
  aufQ(*k, [&] {
    k->zuletztGueltig = true;
    k->austrittIntern = "203.0.113.7";
    k->verloren();
    EXPECT_FALSE(k->zuletztGueltig);
    EXPECT_EQ(k->austrittIntern, "");
  });
  haupt.abarbeiten();
  const auto& a = k->anzeige();
  EXPECT_EQ(a.austritt, "");
  EXPECT_EQ(a.klasse, "");
  EXPECT_EQ(a.rettung, "");
  EXPECT_TRUE(a.gleise.empty());
  EXPECT_TRUE(a.notlage);
  EXPECT_EQ(a.menge, "5 MB");
  EXPECT_EQ(a.handy, "Pixel 8");
  EXPECT_EQ(a.phase, Phase::faehrt);
}

// With laeuft set but no running mark, helferWache treats the helper as gone. It logs this, shows
// a message, clears laeuft and the display flags, and stores volltunnel false. A missing error
// file or a blank one gives the default text. Otherwise the trimmed reason follows a dash in the
// log and a colon in the message.
TEST_F(KabelTest, HelferDerSichZurueckgebautHatSchaltetDenVolltunnelAus) {
  struct Fall {
    const char* was;
    std::optional<std::string> fehlerDatei;
    std::string log, meldung;
  };
  const Fall faelle[] = {
      {"no error file", std::nullopt, "Volltunnel: Helfer hat sich zurückgebaut",
       "Volltunnel hat sich zurückgebaut (kein Netz durch den Tunnel)"},
      {"empty error file", std::string(" \n"), "Volltunnel: Helfer hat sich zurückgebaut",
       "Volltunnel hat sich zurückgebaut (kein Netz durch den Tunnel)"},
      {"reason given", std::string("\nSelbsttest: kein Netz durch den Tunnel\n"),
       "Volltunnel: Helfer hat sich zurückgebaut — Selbsttest: kein Netz durch den Tunnel",
       "Volltunnel hat sich zurückgebaut: Selbsttest: kein Netz durch den Tunnel"},
  };
  for (const auto& f : faelle) {
    // A fresh folder per case keeps the settings empty, so the corporate default turns the full
    // tunnel on every time.
    pruefung::TempOrdner eigen;
    einstellungen = std::make_unique<DateiEinstellungen>(eigen / "e.json");
    auto k = baue(true);  // the full tunnel is on by default
    if (f.fehlerDatei) pruefung::schreibe(k->volltunnel.fehlerPfad(), *f.fehlerDatei);
    k->aendere([](Kabel::Anzeige& a) { a.volltunnelLaeuft = true; });
    k->volltunnel.laeuft = true;
    aufQ(*k, [&] { k->helferWache(); });
    haupt.abarbeiten();
    const auto log = logTexte();
    EXPECT_NE(std::find(log.begin(), log.end(), f.log), log.end()) << f.was;
    EXPECT_EQ(k->anzeige().meldung, f.meldung) << f.was;
    EXPECT_FALSE(k->anzeige().volltunnelAn) << f.was;
    EXPECT_FALSE(k->anzeige().volltunnelLaeuft) << f.was;
    EXPECT_FALSE(k->volltunnel.laeuft) << f.was;
    EXPECT_EQ(einstellungen->wahrheit("volltunnel"), false) << f.was << ": this switch-off is stored";
    // The log sits in the shared folder, so it and the error file are removed before the next
    // case.
    std::filesystem::remove(tmp / "state/VelmoraFennrik.log");
    std::filesystem::remove(k->volltunnel.fehlerPfad());
  }
}

// With the running mark present, the watch leaves laeuft and volltunnelAn set and shows no
// message.
TEST_F(KabelTest, LaufenderHelferMitMarkeBleibtUnberuehrt) {
  auto k = baue(true);
  pruefung::schreibe(k->volltunnel.laeuftPfad(), "tun0\n");
  k->volltunnel.laeuft = true;
  aufQ(*k, [&] { k->helferWache(); });
  haupt.abarbeiten();
  EXPECT_TRUE(k->volltunnel.laeuft);
  EXPECT_TRUE(k->anzeige().volltunnelAn);
  EXPECT_EQ(k->anzeige().meldung, "");
}

// ---- Clean-up ------------------------------------------------------------------------------

TEST_F(KabelTest, AufraeumenEntferntBeideWeiterleitungenMitDemGastPort) {
  // A fake adb script appends its arguments to a file. Clean-up calls adb only once both the adb
  // path and the serial are known. It then removes the tcp:1080 forward and the one for the
  // current guest port.
  auto k = baue();
  const std::string aufrufe = tmp / "adb.aufrufe";
  const std::string adb = pruefung::skript(tmp / "bin/adb", "echo \"$@\" >> '" + aufrufe + "'");
  ASSERT_TRUE(k->aufraeumen());
  EXPECT_FALSE(std::filesystem::exists(aufrufe)) << "no phone seen, no adb command";

  aufQ(*k, [&] { k->adb = adb; });
  ASSERT_TRUE(k->aufraeumen());
  EXPECT_FALSE(std::filesystem::exists(aufrufe)) << "adb known but no serial";

  // gastPort is a shared atomic. exchange sets 18081 and keeps the old value, which is restored
  // right after, so other tests still read the starting port.
  const int vorher = Handy::gastPort.exchange(18081);
  aufQ(*k, [&] { k->serial = "R5CT10ABC"; });
  ASSERT_TRUE(k->aufraeumen());
  Handy::gastPort = vorher;
  EXPECT_EQ(pruefung::lies(aufrufe),
            "-s R5CT10ABC forward --remove tcp:1080\n-s R5CT10ABC forward --remove tcp:18081\n");
}

// When called from a block on the work queue, aufraeumen returns false.
TEST_F(KabelTest, AufraeumenVonDerArbeitsschlangeWirdVerweigert) {
  auto k = baue();
  bool ergebnis = true;
  aufQ(*k, [&] { ergebnis = k->aufraeumen(); });
  EXPECT_FALSE(ergebnis);
}

TEST_F(KabelTest, AufraeumenStopptEinenLaufendenHelfer) {
  auto k = baue();
  pruefung::schreibe(k->volltunnel.laeuftPfad(), "tun0\n");
  k->volltunnel.laeuft = true;
  // The stand-in helper goes as soon as its stop file appears.
  std::thread helfer([&] {
    // Polls up to 1000 times at 5 ms, about five seconds, then removes the mark anyway, so join
    // cannot hang.
    for (int i = 0; i < 1000 && !std::filesystem::exists(k->volltunnel.stoppPfad()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::filesystem::remove(k->volltunnel.laeuftPfad());
  });
  ASSERT_TRUE(k->aufraeumen());
  helfer.join();
  EXPECT_FALSE(k->volltunnel.laeuft);
  EXPECT_EQ(logTexte(), std::vector<std::string>{"Volltunnel beendet, Routen und DNS zurückgebaut"});
}

// main queues a block for the main loop. Once the controller is destroyed, draining the loop must
// not run it.
TEST_F(KabelTest, MainNachDemEndeDesReglersLaeuftNichtMehr) {
  bool lief = false;
  {
    auto k = baue();
    aufQ(*k, [&] { k->main([&] { lief = true; }); });
  }
  haupt.abarbeiten();
  EXPECT_FALSE(lief);
}

}  // namespace
}  // namespace velmora
