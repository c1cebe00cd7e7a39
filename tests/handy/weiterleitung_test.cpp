/*
 * Tests setting up and removing adb port forwards against a fake runner. FalschesAdb records each
 * command line joined with spaces and answers by the local port argument, succeeding by default.
 * The fixture resets the static Handy::gastPort before and after each test, because setup changes
 * it and the value carries over between calls. The tests check the exact commands, the fallback of
 * the guest port, the log line and the error detail.
 */
#include "weiterleitung.hpp"

#include <gtest/gtest.h>

#include <map>

#include "handy.hpp"

namespace velmora {
namespace {

// A fake adb: answers per local port, records every command line.
struct FalschesAdb {
  // Keyed by the local side of the forward, such as "tcp:8080".
  std::map<std::string, Ergebnis> antworten;  // "tcp:1080" / "tcp:8080" … -> result
  std::vector<std::string> aufrufe;

  Laeufer laeufer() {
    return [this](const std::string&, const std::vector<std::string>& a, double) {
      std::string zeile;
      for (const auto& w : a) zeile += (zeile.empty() ? "" : " ") + w;
      aufrufe.push_back(zeile);
      // In "-s R58X forward tcp:X tcp:Y" the fourth argument is the local port. In a removal it is
      // "--remove", which has no entry and so always succeeds.
      auto it = antworten.find(a.at(3));
      return it == antworten.end() ? Ergebnis{0, "", ""} : it->second;
    };
  }
};

// The "address in use" error: the only failure that moves the guest forward on to the next
// candidate port.
const Ergebnis belegt{1, "", "adb: error: cannot bind listener: Address already in use\n"};

class Weiterleitung : public ::testing::Test {
 protected:
  void SetUp() override { Handy::gastPort = 8080; }
  void TearDown() override { Handy::gastPort = 8080; }
  bool einrichten() {
    return richteWeiterleitungenEin("adb", "R58X", adb.laeufer(), [this](const std::string& z) { log.push_back(z); });
  }
  FalschesAdb adb;
  std::vector<std::string> log;
};

// Both ports free: proxy and guest each map to the same port number on the phone.
TEST_F(Weiterleitung, FreePortsTwoCommandsNoLogLine) {
  EXPECT_TRUE(einrichten());
  EXPECT_EQ(adb.aufrufe, (std::vector<std::string>{"-s R58X forward tcp:1080 tcp:1080",
                                                    "-s R58X forward tcp:8080 tcp:8080"}));
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(Handy::gastPort, 8080);
}

// The chosen fallback is kept in Handy::gastPort. The next setup tries 18080 directly, in two
// commands, and still logs the note because 8080 is not in use. The phone side always stays
// tcp:8080. When 18080 is also taken, the walk goes back to 8080 and logs it without the "(8080
// belegt)" note.
TEST_F(Weiterleitung, TakenGuestPortMovesToNextCandidateAndStays) {
  adb.antworten["tcp:8080"] = belegt;
  EXPECT_TRUE(einrichten());
  EXPECT_EQ(adb.aufrufe.size(), 4u);  // proxy, 8080 twice, 18080
  EXPECT_EQ(log, (std::vector<std::string>{"Gästeseite lokal auf Port 18080 (8080 belegt)"}));
  EXPECT_EQ(Handy::gastPort, 18080);

  adb.aufrufe.clear();
  log.clear();
  EXPECT_TRUE(einrichten());
  EXPECT_EQ(adb.aufrufe.back(), "-s R58X forward tcp:18080 tcp:8080");
  EXPECT_EQ(adb.aufrufe.size(), 2u);
  EXPECT_EQ(log, (std::vector<std::string>{"Gästeseite lokal auf Port 18080 (8080 belegt)"}));

  // 18080 taken now, 8080 free again: back to 8080, named without the note.
  adb.antworten.erase("tcp:8080");
  adb.antworten["tcp:18080"] = belegt;
  log.clear();
  EXPECT_TRUE(einrichten());
  EXPECT_EQ(log, (std::vector<std::string>{"Gästeseite lokal auf Port 8080"}));
  EXPECT_EQ(Handy::gastPort, 8080);
}

// Traced: with all five candidates taken there are 1 proxy + 2 on 8080 + 4 others = 7 commands.
// Any other guest error stops the walk after its first try. The detail is trimmed (" kaputt \n" →
// "kaputt") and taken from the proxy when both fail. The failing forwards are named in order, and
// exit code −1 counts as a failure too. On every failure gastPort stays 8080.
TEST_F(Weiterleitung, FailuresAreLoggedWithTheRightDetail) {
  struct Fall {
    const char* was;
    std::map<std::string, Ergebnis> antworten;
    std::size_t befehle;
    std::string zeile;
  } faelle[] = {
      {"proxy forward fails, device offline",
       {{"tcp:1080", {1, "", "adb: error: device offline\n"}}}, 2, "adb forward scheitert: 1080 -- adb: error: device offline"},
      {"guest fails for another reason: walk stops at once",
       {{"tcp:8080", {1, "", " kaputt \n"}}}, 2, "adb forward scheitert: Gästeseite -- kaputt"},
      {"every candidate taken",
       {{"tcp:8080", belegt}, {"tcp:18080", belegt}, {"tcp:18081", belegt}, {"tcp:18082", belegt}, {"tcp:28080", belegt}},
       7, "adb forward scheitert: Gästeseite -- adb: error: cannot bind listener: Address already in use"},
      {"both fail: detail from the proxy forward",
       {{"tcp:1080", {1, "", "eins"}}, {"tcp:8080", {1, "", "zwei"}}}, 2, "adb forward scheitert: 1080 Gästeseite -- eins"},
      {"adb cannot start", {{"tcp:1080", {-1, "", "No such file"}}, {"tcp:8080", {-1, "", "No such file"}}}, 2,
       "adb forward scheitert: 1080 Gästeseite -- No such file"},
  };
  for (auto& f : faelle) {
    Handy::gastPort = 8080;
    // A fresh fake per case clears both the answers and the recorded calls.
    adb = FalschesAdb{f.antworten, {}};
    log.clear();
    EXPECT_FALSE(einrichten()) << f.was;
    EXPECT_EQ(adb.aufrufe.size(), f.befehle) << f.was;
    EXPECT_EQ(log, std::vector<std::string>{f.zeile}) << f.was;
    EXPECT_EQ(Handy::gastPort, 8080) << f.was;
  }
}

// Removal takes the local guest port from Handy::gastPort, so it must match the port that was set
// up.
TEST_F(Weiterleitung, RemovalNamesTheCurrentGuestPort) {
  Handy::gastPort = 18081;
  entferneWeiterleitungen("adb", "R58X", adb.laeufer());
  EXPECT_EQ(adb.aufrufe, (std::vector<std::string>{"-s R58X forward --remove tcp:1080",
                                                    "-s R58X forward --remove tcp:18081"}));
}

}  // namespace
}  // namespace velmora
