// Parsing recorded outputs of route, netstat, ip, networksetup and resolvectl.
#include <gtest/gtest.h>

#include "netz/auslesen.hpp"

namespace volltunnel::netz {
namespace {

// Counts interfaces whose names start with en or bridge as physical, so utun4, utun233 and wg0 are
// rejected. That rejection is what lets the readers below skip VPN defaults.
bool physisch(std::string_view n) { return n.starts_with("en") || n.starts_with("bridge"); }

// The output has two gateway lines. wegAusRouteGet is expected to keep the later one (.254), while
// routeGetWert with true as its third argument returns the first one (.1).
TEST(Auslesen, RouteGetDefaultLaterLineWinsForThePath) {
  std::string ausgabe = "   route to: default\ndestination: default\n    gateway: 192.168.178.1\n"
                        "  interface: en0\n    gateway: 192.168.178.254\n";
  Weg weg = wegAusRouteGet(ausgabe);
  EXPECT_EQ(weg.gateway, "192.168.178.254");
  EXPECT_EQ(weg.schnittstelle, "en0");
  EXPECT_EQ(routeGetWert(ausgabe, "gateway:", true), "192.168.178.1") << "the first line for the gateway reader";
}

// Each case expects the first default line that has enough fields, an IPv4 gateway and an
// interface accepted by physisch. Lines that fail any of these are skipped, and with none left
// both fields stay empty.
TEST(Auslesen, NetstatTakesFirstDefaultWithIpGatewayAndPhysicalInterface) {
  struct Fall {
    const char* was;
    const char* ausgabe;
    const char* gateway;
    const char* schnittstelle;
  } faelle[] = {
      {"VPN line skipped, Wi-Fi found",
       "Destination Gateway Flags Netif Expire\ndefault 10.8.0.1 UGScg utun4\ndefault 192.168.178.1 UGScIg en0\n",
       "192.168.178.1", "en0"},
      {"link gateway is no address", "default link#22 UCSg en0\ndefault 172.20.10.1 UGSc bridge100\n", "172.20.10.1",
       "bridge100"},
      {"only a VPN default", "default link#22 UCSg utun4\n10.8.0/24 10.8.0.1 UGSc utun4\n", "", ""},
      {"too few fields", "default 192.168.178.1 UGSc\n", "", ""},
      {"a scoped IPv6 gateway is no address", "default fe80::1%en0 UGcg en0\n", "", ""},
      {"empty", "", "", ""},
  };
  for (const auto& f : faelle) {
    // The physical test is handed to the reader as a predicate, so this file decides which
    // interface names count, not the parser.
    Weg weg = wegAusNetstat(f.ausgabe, physisch);
    EXPECT_EQ(weg.gateway, f.gateway) << f.was;
    EXPECT_EQ(weg.schnittstelle, f.schnittstelle) << f.was;
  }
}

// The second line has neither via nor dev, and the third puts the word inet before its address.
// The expectations show the reader still yields three routes, takes the destination after
// unreachable, and skips inet when reading via.
TEST(Auslesen, IpRouteLines) {
  auto routen = ipRoutenLesen(
      "default via 10.0.2.1 dev en0 proto dhcp src 10.0.2.15 metric 100 \n"
      "unreachable 192.0.2.0/24 metric 5\n"
      "default via inet 192.0.2.1 dev eth1\n");
  ASSERT_EQ(routen.size(), 3u);
  EXPECT_EQ(routen[0].ziel, "default");
  EXPECT_EQ(routen[0].via, "10.0.2.1");
  EXPECT_EQ(routen[0].dev, "en0");
  EXPECT_EQ(routen[0].metrik, "100");
  EXPECT_EQ(routen[1].ziel, "192.0.2.0/24");
  EXPECT_EQ(routen[2].via, "192.0.2.1");
  // The first default has no via and goes through utun233, which physisch rejects, so the path
  // comes from the second line.
  Weg weg = wegAusIpRoute("default dev utun233 scope link\ndefault via 10.0.2.1 dev en0\n", physisch);
  EXPECT_EQ(weg.gateway, "10.0.2.1");
  EXPECT_EQ(weg.schnittstelle, "en0");
}

// networksetup's sentence for no servers yields an empty string. Addresses on separate lines, or
// after resolvectl's Link prefix, are joined with single spaces.
TEST(Auslesen, DnsServers) {
  EXPECT_EQ(dnsAusNetworksetup("There aren't any DNS Servers set on Wi-Fi.\n"), "");
  EXPECT_EQ(dnsAusNetworksetup("192.0.2.53\n2001:db8::53\n"), "192.0.2.53 2001:db8::53");
  EXPECT_EQ(dnsAusResolvectl("Link 2 (en0): 192.0.2.53 2001:db8::53\n"), "192.0.2.53 2001:db8::53");
  EXPECT_EQ(dnsAusResolvectl("Link 2 (en0):\n"), "");
}

}  // namespace
}  // namespace volltunnel::netz
