// The lab itself: its paths and servers answer as the helper's tests rely on, and it goes away
// completely, also after a crashed server or a failed start.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>

#include "labor_hilfe.hpp"

namespace labortest {
namespace {

namespace fs = std::filesystem;

class LaborTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "das Labor braucht root";
    if (auto fehler = labor.auf()) FAIL() << *fehler;
  }
  Labor labor;
};

// One lab serves all three checks: bringing a lab up costs more than the checks themselves.
TEST_F(LaborTest, WegeUndDiensteAntwortenWieVorgesehen) {
  {
    SCOPED_TRACE("der direkte Weg und der Weg durchs Handy sind am Server unterscheidbar");
    const std::string web = "http://" + labor.wert("WEB") + "/";
    EXPECT_EQ(labor.curl(web), labor.wert("MAC"));
    EXPECT_EQ(labor.curl(web, {"--interface", "en0"}), labor.wert("MAC"));
    EXPECT_EQ(labor.curl(web, {"--socks5", labor.wert("PROXY")}), labor.wert("HANDY"));
    // Names given to the proxy are resolved on the phone's side of the lab.
    EXPECT_EQ(labor.curl("http://" + labor.wert("TESTNAME") + "/", {"--socks5-hostname", labor.wert("PROXY")}),
              labor.wert("HANDY"));
  }
  {
    SCOPED_TRACE("die Prüfadresse spricht HTTPS mit der Labor-CA");
    const std::string ca = labor.wert("CA");
    const std::string trace = labor.curl("https://" + labor.wert("PRUEF") + "/cdn-cgi/trace", {"--cacert", ca});
    EXPECT_NE(trace.find("ip=" + labor.wert("MAC")), std::string::npos) << trace;
    // The name resolves through mac's system resolver, and the certificate holds for it too.
    EXPECT_NE(labor.curl("https://" + labor.wert("PRUEFNAME") + "/cdn-cgi/trace", {"--cacert", ca}).find("ip="),
              std::string::npos);
    EXPECT_EQ(labor.curl("https://" + labor.wert("PRUEF") + "/anderswo", {"--cacert", ca, "-o", "/dev/null", "-w",
                                                                          "%{http_code}"}),
              "404");
    // Without the lab CA the certificate is not trusted.
    EXPECT_EQ(labor.curl("https://" + labor.wert("PRUEF") + "/cdn-cgi/trace").rfind("curl 60", 0), 0u);
  }
  {
    SCOPED_TRACE("DNS über UDP und TCP, mit der Adresse des Fragenden");
    struct Fall {
      const char* was;
      std::vector<std::string> dig;
      std::string erwartet;
    };
    const std::string dns = "@" + labor.wert("DNS");
    const std::string web = labor.wert("WEB");
    const std::vector<Fall> faelle{
        {"A über UDP", {"+notcp", dns, labor.wert("WERNAME")}, labor.wert("MAC")},
        {"A über TCP", {"+tcp", dns, labor.wert("WERNAME")}, labor.wert("MAC")},
        {"TXT", {dns, labor.wert("WERNAME"), "TXT"}, "\"" + labor.wert("MAC") + "\""},
        {"Testname", {dns, labor.wert("TESTNAME")}, web.substr(0, web.find(':'))},
        {"Prüfname an der Prüfadresse über TCP", {"+tcp", "@" + labor.wert("PRUEF"), labor.wert("PRUEFNAME")},
         labor.wert("PRUEF")},
        {"unbekannter Name", {dns, "nirgends.velmora.test"}, ""},
    };
    for (const auto& f : faelle) {
      std::vector<std::string> aufruf{"dig", "+short", "+time=2", "+tries=1"};
      aufruf.insert(aufruf.end(), f.dig.begin(), f.dig.end());
      EXPECT_EQ(getrimmt(labor.in("mac", aufruf).ausgabe), f.erwartet) << f.was;
    }
  }
}

TEST_F(LaborTest, AbRaeumtAllesWegAuchNachAbgestuerztemServer) {
  // A server that died leaves its namespace behind; ab must still take everything away.
  const fs::path lauf = labor.wert("LAUF");
  const pid_t server = std::stoi(dateiLesen(lauf / "netz.pid"));
  ASSERT_EQ(kill(server, SIGKILL), 0);
  ASSERT_TRUE(fs::exists(lauf));
  labor.ab();
  for (auto n : {"mac", "handy", "netz"}) {
    EXPECT_FALSE(fs::exists("/run/netns/" + labor.ns(n))) << n;
    EXPECT_FALSE(fs::exists("/etc/netns/" + labor.ns(n))) << n;
  }
  EXPECT_FALSE(fs::exists(lauf));
}

TEST_F(LaborTest, AufIstWiederholbarUndScheiternLaesstNichtsZurueck) {
  ASSERT_EQ(labor.auf(), std::nullopt);  // a second time over a standing lab
  EXPECT_EQ(labor.curl("http://" + labor.wert("WEB") + "/", {"--socks5", labor.wert("PROXY")}), labor.wert("HANDY"));
  const auto server = ausfuehren({"ip", "netns", "pids", labor.ns("netz")});
  EXPECT_EQ(std::count(server.ausgabe.begin(), server.ausgabe.end(), '\n'), 2) << server.ausgabe;  // web+dns, iperf3

  // Without its programs the lab cannot start; what was built up to then goes again.
  const auto lauf = ausfuehren({quellen() + "/scripts/lab", "auf"}, 60s,
                               {"VELMORA_LAB=" + labor.praefix(), "VELMORA_BIN=/nirgends"});
  EXPECT_NE(lauf.status, 0);
  for (auto n : {"mac", "handy", "netz"}) EXPECT_FALSE(fs::exists("/run/netns/" + labor.ns(n))) << n;
  EXPECT_FALSE(fs::exists(labor.wert("LAUF")));
}

}  // namespace
}  // namespace labortest
