// The controller's connection steps against a fake adb and a fake phone API. Runs in a
// network namespace of its own: nothing answers on 127.0.0.1:1080 there, so the proof of
// the path fails in a known way.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../kern/hilfen.hpp"
#include "handy.hpp"
#include "kabel.hpp"
#include "testumgebung.hpp"
#include "testserver.hpp"
#include "text.hpp"

namespace velmora {
namespace {

using pruefung::lies;
using pruefung::schreibe;
using test::HttpPeer;

// Prints the device list from a file, records every call, fails forwards on request.
constexpr const char* kFalschesAdb = R"(
d=$(dirname "$0")
echo "$@" >> "$d/aufrufe"
case "$1" in
  devices) cat "$d/geraete" 2>/dev/null; exit 0;;
  -s) if [ -f "$d/forward-fehler" ]; then cat "$d/forward-fehler" >&2; exit 1; fi; exit 0;;
esac
exit 1)";

// A 200 answer carrying the given zustand, a pending request, and one guest entry for
// kabel:Testrechner with 5000 bytes up. This is where the "5 kB" and kabel_bytes = 5000 checks
// come from.
std::string antwort(const std::string& zustand) {
  return HttpPeer::ok(R"({"app":"velmora","proxy_port":1080,"kabel":{"anfrage":{"id":"i","name":"Mac"}},)"
                      R"("zustand":")" + zustand + R"(","status":{"guests":[{"IP":"kabel:Testrechner","BytesUp":5000,"BytesDown":0}]}})");
}

// Each test gets a fresh folder, settings, main loop and controller. The adb candidates are a
// missing path, then the fake script, so adb is found only once adbAnlegen has written it.
class KabelSchritte : public ::testing::Test {
 protected:
  KabelSchritte() {
    ::setenv("VELMORA_AUSTRITTS_URL", "http://127.0.0.1:9/", 1);
    KabelUmgebung u = test::testUmgebung(einstellungen, schleife, ordner);
    u.adbKandidaten = [this] { return std::vector<std::string>{ordner / "leer/adb", adbPfad}; };
    kabel = std::make_unique<Kabel>(u);
    Handy::gastPort = 8080;
  }
  // Resets the shared static gastPort only after the controller is destroyed.
  ~KabelSchritte() override {
    kabel.reset();
    Handy::gastPort = 8080;
  }
  void adbAnlegen() { pruefung::skript(adbPfad, kFalschesAdb); }
  void geraete(const std::string& zeilen) { schreibe(ordner / "geraete", "List of devices attached\n" + zeilen); }
  // Runs one step synchronously on the controller's queue, then drains the main loop so posted
  // display updates land before the phase is read.
  Kabel::Phase schritt() {
    kabel->q.sync([this] { kabel->schritt(); });
    schleife.abarbeiten();
    return kabel->anzeige().phase;
  }
  // Counts recorded calls containing " forward tcp:", one per forward the fake adb was asked for.
  int forwardBefehle() {
    int n = 0;
    for (const auto& z : text::teile(lies(ordner / "aufrufe"), "\n")) n += z.find(" forward tcp:") != std::string::npos;
    return n;
  }
  std::vector<std::string> logZeilen() {
    std::vector<std::string> z;
    for (const auto& zeile : text::teile(lies(ordner / "log/VelmoraFennrik.log"), "\n")) {
      // Lines of 21 characters or fewer are skipped.
      if (zeile.size() > 21) z.push_back(zeile.substr(21));  // without "dd.MM.yyyy HH:mm:ss  "
    }
    return z;
  }

  pruefung::TempOrdner ordner;
  std::string adbPfad = ordner / "adb";
  SpeicherEinstellungen einstellungen;
  Hauptschleife schleife;
  std::unique_ptr<Kabel> kabel;
};

// Once found, the adb path is kept even after its file is removed.
TEST_F(KabelSchritte, AdbIsLookedForUntilFoundThenKept) {
  EXPECT_EQ(schritt(), Kabel::Phase::keinAdb);
  adbAnlegen();
  geraete("");
  EXPECT_EQ(schritt(), Kabel::Phase::keinHandy);
  EXPECT_EQ(kabel->adb, adbPfad);
  std::filesystem::remove(adbPfad);
  EXPECT_EQ(schritt(), Kabel::Phase::keinHandy);  // kept: the list is simply empty now
  EXPECT_EQ(kabel->adb, adbPfad);
}

// An unauthorized device gives no serial. With two ready devices the first listed, R58X, is
// chosen.
TEST_F(KabelSchritte, DeviceChoiceNamingAndForwardsOnce) {
  adbAnlegen();
  geraete("U1 unauthorized usb:1\n");
  EXPECT_EQ(schritt(), Kabel::Phase::nichtAutorisiert);
  EXPECT_FALSE(kabel->serial);

  HttpPeer telefon(antwort("offen"));
  Handy::gastPort = telefon.port();
  geraete("U1 unauthorized usb:1\nR58X device model:SM_S911B\nZWEI device model:Pixel_7\n");
  EXPECT_EQ(schritt(), Kabel::Phase::wartetAufHandy);
  EXPECT_EQ(kabel->serial, "R58X");
  EXPECT_EQ(kabel->anzeige().handy, "Samsung Galaxy S23");
  EXPECT_EQ(kabel->anzeige().menge, "5 kB");
  EXPECT_EQ(schritt(), Kabel::Phase::wartetAufHandy);
  EXPECT_EQ(forwardBefehle(), 2);  // proxy and guest, once for both steps

  // Another phone: forwards again, named by its serial when it has no model.
  geraete("NEU device usb:2\n");
  schritt();
  EXPECT_EQ(kabel->anzeige().handy, "NEU");
  // A new serial sets up both forwards again: 2 + 2 = 4.
  EXPECT_EQ(forwardBefehle(), 4);

  auto stand = nlohmann::json::parse(lies(ordner / "state/stand.json"));
  EXPECT_EQ(stand["handy"], "NEU");
  EXPECT_EQ(stand["zustand"], "offen");
  EXPECT_EQ(stand["kabel_anfrage"], "Mac");
  EXPECT_EQ(stand["kabel_bytes"], 5000);
  EXPECT_EQ(stand["phase"], "Warte auf das Ja am Handy …");
}

// While the refusing peer answers, the phase stays abgelehnt and the forwards stay up. The peer
// closes when its scope ends.
TEST_F(KabelSchritte, RefusalAndSilentPhone) {
  adbAnlegen();
  geraete("R58X device\n");
  {
    HttpPeer telefon(antwort("abgelehnt"));
    Handy::gastPort = telefon.port();
    EXPECT_EQ(schritt(), Kabel::Phase::abgelehnt);
    EXPECT_EQ(schritt(), Kabel::Phase::abgelehnt);
    EXPECT_TRUE(kabel->forwards);
  }
  // Nobody answers on the guest port any more: sharing is off, forwards are redone.
  EXPECT_EQ(schritt(), Kabel::Phase::weitergabeAus);
  EXPECT_FALSE(kabel->forwards);
  EXPECT_EQ(forwardBefehle(), 2);
  schritt();
  // The next step redoes the two forwards, raising the count from two to four.
  EXPECT_EQ(forwardBefehle(), 4);
  auto stand = nlohmann::json::parse(lies(ordner / "state/stand.json"));
  EXPECT_FALSE(stand.contains("zustand"));  // no answer in this step
}

// With nothing on port 1080, each step logs the proof line and then the error, so the last four
// log lines alternate. No exit address is kept.
TEST_F(KabelSchritte, DeadProxyAlternatesBetweenProofAndError) {
  adbAnlegen();
  geraete("R58X device\n");
  HttpPeer telefon(antwort("erlaubt"));
  Handy::gastPort = telefon.port();
  const auto fehler = Kabel::Phase::proxyFehler("Der Proxy des Handys antwortet nicht — Weitergabe wirklich an?");
  EXPECT_EQ(schritt(), fehler);
  EXPECT_EQ(schritt(), fehler);
  EXPECT_FALSE(kabel->zuletztGueltig);
  EXPECT_EQ(kabel->anzeige().austritt, "");
  auto log = logZeilen();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end()),
            (std::vector<std::string>{"Prüfe den Weg durch das Handy …", fehler.text(),
                                      "Prüfe den Weg durch das Handy …", fehler.text()}));
}

// A failing forward is logged with adb's stderr text but does not stop the step. The phone still
// answers, so the phase follows its zustand.
TEST_F(KabelSchritte, ForwardFailureIsLoggedAndTheStepGoesOn) {
  adbAnlegen();
  geraete("R58X device\n");
  schreibe(ordner / "forward-fehler", "adb: error: device offline\n");
  HttpPeer telefon(antwort("offen"));
  Handy::gastPort = telefon.port();
  EXPECT_EQ(schritt(), Kabel::Phase::wartetAufHandy);  // the phone still answered
  EXPECT_FALSE(kabel->forwards);
  auto log = logZeilen();
  EXPECT_NE(std::find(log.begin(), log.end(), "adb forward scheitert: 1080 Gästeseite -- adb: error: device offline"),
            log.end());
}

}  // namespace
}  // namespace velmora
