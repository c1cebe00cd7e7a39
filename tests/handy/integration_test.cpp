// The phone path end to end: the controller, the real adb with a server of its own, and the
// stand-in phone connected as an emulated device. Each test case runs in its own network
// namespace, so the fixed ports 1080, 8080 and 5037 are ours.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>

#include "handy.hpp"
#include "umgebung.hpp"

namespace velmora {
namespace {

using test::Aufbau;
using test::Telefon;
using test::adbText;

const Kabel::Phase kProxyFehler =
    Kabel::Phase::proxyFehler("Der Proxy des Handys antwortet nicht — Weitergabe wirklich an?");

class Telefonweg : public ::testing::Test, public Aufbau {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(test::kAdb)) GTEST_SKIP() << "adb is not installed";
    if (!std::filesystem::exists(test::kAttrappe)) GTEST_SKIP() << "the stand-in is not built";
  }
  // Points a forward of the phone's device at a port where the phone has nothing.
  void forwardTot(const std::string& serial, const std::string& lokal) {
    ASSERT_EQ(adbText({"-s", serial, "forward", lokal, "tcp:9"}), "");
  }
};

TEST_F(Telefonweg, PhasesFromNoAdbToRiding) {
  std::vector<Kabel::Phase> gesehen;
  auto schritt = [&] { gesehen.push_back(Aufbau::schritt()); };

  adbKandidaten = {ordner / "nirgends/adb"};
  schritt();  // keinAdb
  adbKandidaten = {test::kAdb};
  schritt();  // keinHandy: nothing connected yet

  {
    Telefon t(ordner.pfad(), 6101, {"--unautorisiert"});
    ASSERT_TRUE(t.verbinden("unauthorized"));
    schritt();  // nichtAutorisiert
  }
  {
    Telefon t(ordner.pfad(), 6102, {"--entscheidung", "offen"});
    ASSERT_TRUE(t.verbinden());
    schritt();  // wartetAufHandy, forwards in place
    ASSERT_TRUE(kabel->forwards);
    forwardTot(t.serial(), "tcp:" + std::to_string(Handy::gastPort.load()));
    schritt();  // weitergabeAus: the API does not answer through the guest port
    EXPECT_FALSE(kabel->forwards);
    schritt();  // forwards redone: wartetAufHandy again
    EXPECT_TRUE(kabel->forwards);
  }
  {
    Telefon t(ordner.pfad(), 6103, {"--entscheidung", "abgelehnt"});
    ASSERT_TRUE(t.verbinden());
    schritt();  // abgelehnt
  }
  Telefon t(ordner.pfad(), 6104, {"--entscheidung", "nach:1"});
  ASSERT_TRUE(t.verbinden());
  schritt();  // wartetAufHandy; the next registration is allowed
  forwardTot(t.serial(), "tcp:1080");
  schritt();  // pruefung, then the proxy error
  EXPECT_EQ(kabel->anzeige().austritt, "");
  ASSERT_EQ(adbText({"-s", t.serial(), "forward", "tcp:1080", "tcp:1080"}), "");
  schritt();  // proven: faehrt
  schritt();  // and stays

  const std::vector<Kabel::Phase> erwartet = {
      Kabel::Phase::keinAdb,        Kabel::Phase::keinHandy,      Kabel::Phase::nichtAutorisiert,
      Kabel::Phase::wartetAufHandy, Kabel::Phase::weitergabeAus,  Kabel::Phase::wartetAufHandy,
      Kabel::Phase::abgelehnt,      Kabel::Phase::wartetAufHandy, kProxyFehler,
      Kabel::Phase::faehrt,         Kabel::Phase::faehrt};
  EXPECT_EQ(gesehen, erwartet);
  EXPECT_EQ(kabel->anzeige().handy, "Samsung Galaxy S23");
  EXPECT_EQ(kabel->anzeige().austritt, test::kAustritt);
  EXPECT_EQ(kabel->anzeige().klasse.empty(), false);
  EXPECT_TRUE(geloggt("Beweis: draußen als " + test::kAustritt));
  // The proof step logged "Prüfe …" right before the error and before riding.
  auto l = log();
  auto fehler = std::find(l.begin(), l.end(), kProxyFehler.text());
  ASSERT_NE(fehler, l.end());
  EXPECT_EQ(*(fehler - 1), Kabel::Phase::pruefung.text());
  EXPECT_EQ(l.back(), Kabel::Phase::faehrt.text());

  auto stand = nlohmann::json::parse(pruefung::lies(ordner / "state/stand.json"));
  EXPECT_EQ(stand["faehrt"], true);
  EXPECT_EQ(stand["austritt"], test::kAustritt);
  EXPECT_EQ(stand["zustand"], "erlaubt");
  EXPECT_EQ(stand["kabel_gast"], "Testrechner");
  EXPECT_GT(stand["kabel_bytes"].get<std::int64_t>(), 0);  // the proof went through the phone's proxy

  // The phone goes away: the path is lost at the next step.
  t.nurProzessBeenden();
  Kabel::Phase nachher = Aufbau::schritt();
  EXPECT_TRUE(nachher == Kabel::Phase::keinHandy || nachher == Kabel::Phase::weitergabeAus) << nachher.text();
  EXPECT_FALSE(kabel->zuletztGueltig);
  EXPECT_EQ(kabel->anzeige().austritt, "");
  EXPECT_TRUE(kabel->anzeige().gleise.empty());
  for (int i = 0; i < 20 && Aufbau::schritt() != Kabel::Phase::keinHandy; ++i) {
  }
  EXPECT_EQ(kabel->anzeige().phase, Kabel::Phase::keinHandy);
  EXPECT_FALSE(kabel->serial);
}

// A local web server holds 8080: the guest page moves to 18080, and the clean-up removes
// exactly the forwards that were made.
TEST_F(Telefonweg, TakenGuestPortAndCleanUp) {
  int besetzer = ::socket(AF_INET, SOCK_STREAM, 0);
  int ja = 1;
  ::setsockopt(besetzer, SOL_SOCKET, SO_REUSEADDR, &ja, sizeof ja);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8080);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(besetzer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(besetzer, 4), 0);

  Telefon t(ordner.pfad(), 6105, {"--entscheidung", "erlaubt"});
  ASSERT_TRUE(t.verbinden());
  EXPECT_EQ(schritt(), Kabel::Phase::faehrt);
  EXPECT_EQ(Handy::gastPort, 18080);
  EXPECT_TRUE(geloggt("Gästeseite lokal auf Port 18080 (8080 belegt)"));

  const std::string liste = adbText({"forward", "--list"});
  EXPECT_NE(liste.find(t.serial() + " tcp:1080 tcp:1080"), std::string::npos) << liste;
  EXPECT_NE(liste.find(t.serial() + " tcp:18080 tcp:8080"), std::string::npos) << liste;
  EXPECT_TRUE(kabel->aufraeumen());
  EXPECT_EQ(text::ohneWeissraum(adbText({"forward", "--list"})), "");
  ::close(besetzer);
}

}  // namespace
}  // namespace velmora
