// The helper's command line: both forms, Booleans, bad values, and what the program does with them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "befehle.hpp"
#include "optionen.hpp"

namespace volltunnel {
namespace {

using ::testing::HasSubstr;

TEST(Optionen, DefaultsWithoutArguments) {
  auto e = optionenLesen({});
  ASSERT_TRUE(e.optionen);
  const Optionen& o = *e.optionen;
  EXPECT_EQ(o.proxy, "127.0.0.1:1080");
  EXPECT_EQ(o.stopp, "");
  EXPECT_EQ(o.dienst, "Wi-Fi");
  EXPECT_EQ(o.mtu, 1400);
  EXPECT_FALSE(o.dnsSetzen);
  EXPECT_EQ(o.wache, 0);
  EXPECT_FALSE(o.nurVpn);
  EXPECT_FALSE(o.vpnDurch);
}

// Options take one or two dashes, and a value either after = or as the next word; Booleans stand
// alone or take =false. The word rest ends parsing, so the trailing -mtu kein is never read and
// causes no error.
TEST(Optionen, BothFormsAndBooleans) {
  auto e = optionenLesen({"-proxy", "127.0.0.1:1090", "-stopp=/tmp/a b/S", "--dienst", "USB 10/100/1000 LAN",
                          "-mtu=1280", "-dns-setzen", "-wache", "4711", "-nur-vpn=false", "-vpn-durch",
                          "rest", "-mtu", "kein"});
  ASSERT_TRUE(e.optionen) << e.fehler;
  const Optionen& o = *e.optionen;
  EXPECT_EQ(o.proxy, "127.0.0.1:1090");
  EXPECT_EQ(o.stopp, "/tmp/a b/S");
  EXPECT_EQ(o.dienst, "USB 10/100/1000 LAN");
  EXPECT_EQ(o.mtu, 1280);
  EXPECT_TRUE(o.dnsSetzen);
  EXPECT_EQ(o.wache, 4711);
  EXPECT_FALSE(o.nurVpn);
  EXPECT_TRUE(o.vpnDurch) << "parsing stops at the first word that is no option";
}

TEST(Optionen, BadLinesAreRefused) {
  struct Fall {
    const char* was;
    std::vector<std::string> argumente;
  } faelle[] = {
      {"unknown option", {"-tunnel"}},
      {"number that does not parse", {"-mtu", "14oo"}},
      {"number out of range", {"-wache=99999999999999999999"}},
      {"value missing at the end", {"-stopp"}},
      {"Boolean with a non-Boolean value", {"-dns-setzen=ja"}},
      {"three dashes", {"---proxy", "x"}},
  };
  // Each refused line gives no options and a non-empty error text.
  for (const auto& f : faelle) {
    auto e = optionenLesen(f.argumente);
    EXPECT_FALSE(e.optionen) << f.was;
    EXPECT_FALSE(e.fehler.empty()) << f.was;
  }
  // true is not taken as the value of -nur-vpn but is the first non-option word, so the unknown
  // -gibtsnicht after it is never examined.
  auto e = optionenLesen({"-nur-vpn", "true", "-gibtsnicht"});
  ASSERT_TRUE(e.optionen) << "a Boolean never takes the next word, which then ends the options";
  EXPECT_TRUE(e.optionen->nurVpn);
}

TEST(Optionen, UsageListsEveryOptionWithDefaultAndHelp) {
  std::string text = aufrufText("velmora-volltunnel");
  for (const char* teil :
       {"-proxy", "SOCKS5-Proxy des Handys", "\"127.0.0.1:1080\"", "-stopp",
        "Stopp-Datei: erscheint sie, baut der Helfer zurück und endet", "-dienst",
        "Netzwerkdienst für die DNS-Umstellung (networksetup)", "\"Wi-Fi\"", "-mtu", "MTU der utun", "1400",
        "-dns-setzen", "System-DNS auf den eigenen Weiterleiter stellen (bricht en0-gebundene Programme wie tailscaled)",
        "-wache", "PID des Fennriks: ist er weg, baut der Helfer selbst zurück (wache)", "-nur-vpn",
        "Nur VPNs durchs Handy: Standardroute bleibt, nur VPN-Server (Waechter) und Ziele aus <stopp>.ziele fahren "
        "durch den Tunnel -- der Rest direkt",
        "-vpn-durch",
        "VPNs durch das Handy: Standardroute ersetzen statt ueberlagern -- gebundene Programme (tailscaled, "
        "VPN-Clients) fahren dann mit"})
    EXPECT_THAT(text, HasSubstr(teil));
}

TEST(Optionen, ProgramEndsWithStatusTwoAndUsageOnStandardError) {
  // The bad -mtu makes parsing fail before the nonexistent stop path could matter.
  Lauf l = ausfuehren(VELMORA_BIN_DIR "/velmora-volltunnel", {"-mtu", "viel", "-stopp", "/nirgends/S"});
  // Status 2 with nothing on standard output; the usage text goes to standard error, which only
  // ausgabe holds.
  EXPECT_EQ(l.status, 2);
  EXPECT_EQ(l.standardAusgabe, "");
  EXPECT_THAT(l.ausgabe, HasSubstr("-mtu"));
  EXPECT_THAT(l.ausgabe, HasSubstr("SOCKS5-Proxy des Handys"));
}

}  // namespace
}  // namespace volltunnel
