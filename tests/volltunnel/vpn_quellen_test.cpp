// The readers of the VPN tools' output, against recorded output and garbage.
#include <gtest/gtest.h>

#include <random>

#include "vpnquellen.hpp"
#include "vpnstand.hpp"

using namespace volltunnel;
using Liste = std::vector<std::string>;

// Only lines of interface, key and an IPv4 address with port are kept, in input order. An IPv6
// endpoint, (none), a missing port or a line of other shape is dropped; the interface may carry
// any name.
TEST(VpnQuellen, WireGuardTakesIPv4EndpointsOnly) {
  const char* ausgabe =
      "wg0\tAbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/abcde=\t203.0.113.5:51820\n"
      "wg0\tQQCdEfGhIjKlMnOpQrStUvWxYz0123456789+/abcde=\t[2001:db8::1]:51820\n"
      "wg1\tZZCdEfGhIjKlMnOpQrStUvWxYz0123456789+/abcde=\t(none)\n"
      "wg2\tkey\t198.51.100.9\n"           // no port
      "wg3 key 192.0.2.1:1 zu viel\n"      // four fields
      "firma\tkey\t192.0.2.7:443\n";
  auto e = wireguardEndpunkte(ausgabe);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].schnittstelle, "wg0");
  EXPECT_EQ(e[0].adresse, "203.0.113.5");
  EXPECT_EQ(e[1].schnittstelle, "firma");
  EXPECT_EQ(e[1].adresse, "192.0.2.7");
}

TEST(VpnQuellen, OpenvpnPeersFromLsof) {
  const char* ausgabe =
      "COMMAND   PID USER   FD   TYPE             DEVICE SIZE/OFF NODE NAME\n"
      "openvpn  4711 root    6u  IPv4 0x1f2e3d4c5b6a7988      0t0  UDP 192.168.1.20:51000->203.0.113.5:1194\n"
      "openvpn  4711 root    7u  IPv4 0x1f2e3d4c5b6a7989      0t0  TCP 192.168.1.20:51001->198.51.100.7:443 (ESTABLISHED)\n"
      "openvpn  4711 root    8u  IPv4 0x1f2e3d4c5b6a7990      0t0  UDP 192.168.1.20:51002->203.0.113.5:1194\n"
      "OpenVPN  4712 root    9u  IPv4 0x1f2e3d4c5b6a7991      0t0  TCP 127.0.0.1:51003->127.0.0.1:7505 (ESTABLISHED)\n"
      "openvpn  4712 root   10u  IPv4 0x1f2e3d4c5b6a7992      0t0  UDP 10.0.0.2:1->169.254.1.1:1194\n"
      "openvpn  4712 root   11u  IPv6 0x1f2e3d4c5b6a7993      0t0  UDP [fd00::2]:1->[2001:db8::5]:1194\n"
      "openvpn  4712 root   12u  IPv4 0x1f2e3d4c5b6a7994      0t0  UDP *:1194\n"
      "curl     4713 anna   13u  IPv4 0x1f2e3d4c5b6a7995      0t0  TCP 192.168.1.20:5->192.0.2.1:443 (ESTABLISHED)\n"
      "openvpn 1 2 3 4 5 6 ->192.0.2.44:1\n";  // only eight fields
  EXPECT_EQ(openvpnGegenstellen(ausgabe), (Liste{"203.0.113.5", "198.51.100.7"}));
}

// Host routes, by /32 or the H flag, count only with the G flag, a public destination and an
// address as gateway. Routes via the tunnel's own gateway stay in and routes via another utun do
// not; bridge100 is treated like en0, and duplicates are kept in order.
TEST(VpnQuellen, HostRoutesFromNetstat) {
  const char* ausgabe =
      "Routing tables\n\nInternet:\n"
      "Destination        Gateway            Flags        Netif Expire\n"
      "default            192.168.1.1        UGScg          en0\n"
      "default            link#18            UCSIg        utun4\n"
      "127                127.0.0.1          UCS            lo0\n"
      "203.0.113.5/32     192.168.1.1        UGSc           en0\n"   // VPN client's server route
      "198.51.100.7       192.168.1.1        UGHS           en0\n"   // host route by flags
      "192.0.2.9          198.18.0.2         UGHS         utun9\n"   // already in the tunnel
      "192.0.2.10         192.168.1.1        UHS            en0\n"   // no G
      "192.0.2.11/32      192.168.1.1        US             en0\n"   // /32 without G
      "10.1.2.3/32        192.168.1.1        UGSc           en0\n"   // private
      "100.64.1.1/32      192.168.1.1        UGSc           en0\n"   // shared space
      "192.0.2.12         link#4             UGHS           en0\n"   // gateway no address
      "192.0.2.13         10.8.0.1           UGHS         utun4\n"   // inside another tunnel
      "192.0.2.14         10.9.0.1           UGHS      bridge100\n"
      "203.0.113.5/32     192.168.1.1        UGSc           en0\n";  // duplicates are kept
  EXPECT_EQ(vpnEndpunkteAusRouten(ausgabe, "198.18.0.2"),
            (Liste{"203.0.113.5", "198.51.100.7", "192.0.2.9", "192.0.2.14", "203.0.113.5"}));
}

// The predicate decides which devices are physical. A host route via such a device or via the
// tunnel gateway counts; one through tun0, without a via, for a /24, for a private address or a
// blackhole does not.
TEST(VpnQuellen, HostRoutesFromIpRoute) {
  const char* ausgabe =
      "default via 192.168.1.1 dev wlp2s0 proto dhcp metric 600\n"
      "203.0.113.5 via 192.168.1.1 dev wlp2s0 proto static\n"
      "198.51.100.7/32 via 192.168.1.1 dev eth0\n"
      "192.0.2.9 via 198.18.0.2 dev velmora0\n"
      "192.0.2.13 via 10.8.0.1 dev tun0\n"
      "192.0.2.14 dev eth0 scope link\n"
      "192.0.2.0/24 via 192.168.1.1 dev eth0\n"
      "10.1.2.3 via 192.168.1.1 dev eth0\n"
      "blackhole 192.0.2.15\n";
  auto physisch = [](std::string_view s) { return s.starts_with("eth") || s.starts_with("wl"); };
  EXPECT_EQ(vpnEndpunkteAusIpRoute(ausgabe, "198.18.0.2", physisch), (Liste{"203.0.113.5", "198.51.100.7", "192.0.2.9"}));
}

TEST(VpnQuellen, RouteInPlace) {
  const char* mac =
      "   route to: 203.0.113.5\ndestination: 203.0.113.5\n    gateway: 198.18.0.2\n  interface: utun5\n";
  const char* macUeberlagert =
      "   route to: 203.0.113.5\ndestination: 0.0.0.0\n       mask: 128.0.0.0\n    gateway: 198.18.0.2\n";
  EXPECT_TRUE(routeLiegtMac(mac, "203.0.113.5", "198.18.0.2"));
  EXPECT_FALSE(routeLiegtMac(macUeberlagert, "203.0.113.5", "198.18.0.2"));
  EXPECT_FALSE(routeLiegtMac("", "203.0.113.5", "198.18.0.2"));
  // On Linux a line of the address via the tunnel gateway is needed.
  EXPECT_TRUE(routeLiegtLinux("203.0.113.5 via 198.18.0.2 dev tun0\n", "203.0.113.5", "198.18.0.2"));
  EXPECT_FALSE(routeLiegtLinux("203.0.113.5 via 192.168.1.1 dev eth0\n", "203.0.113.5", "198.18.0.2"));
  EXPECT_FALSE(routeLiegtLinux("", "203.0.113.5", "198.18.0.2"));
}

// Only enabled, connected services with a 36-character id are kept. The description is the rest of
// the line with trailing spaces cut, so inner spacing stays as the tool printed it.
TEST(VpnQuellen, ScutilConnectedServicesAndServers) {
  const char* liste =
      "Available network connection services in the current set (*=enabled):\n"
      "* (Connected)      7F1B4A4C-1D2E-4F3A-9B8C-0123456789AB IPSec              \"Firma VPN\"            [IPSec]\n"
      "* (Disconnected)   8F1B4A4C-1D2E-4F3A-9B8C-0123456789AB PPP                \"Alt\"                  [PPP/L2TP]\n"
      "  (Connected)      kurz IPSec \"kaputt\"\n"
      "* (Connected)      9F1B4A4C-1D2E-4F3A-9B8C-0123456789ABCD \"zu lang\"\n"
      "* (Connected)      AF1B4A4C-1D2E-4F3A-9B8C-0123456789AB   com.example.vpn \"Zweit\" [VPN/Client]   \n";
  auto d = scutilDienste(liste);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].kennung, "7F1B4A4C-1D2E-4F3A-9B8C-0123456789AB");
  EXPECT_EQ(d[0].beschreibung, "IPSec              \"Firma VPN\"            [IPSec]");
  EXPECT_EQ(d[1].beschreibung, "com.example.vpn \"Zweit\" [VPN/Client]");

  const char* zeige =
      "Connected\n"
      "Extended Status <dictionary> {\n"
      "  IPSec : <dictionary> {\n"
      "    RemoteAddress : vpn.example.test\n"
      "    XAuthName : anna\n"
      "  }\n"
      "  PPP : <dictionary> {\n"
      "    CommRemoteAddress : 203.0.113.8\n"
      "  }\n"
      "  ServerAddress:198.51.100.2 und mehr\n"
      "  NotRemoteAddress : 192.0.2.1\n"
      "}\n";
  // Values come from the RemoteAddress, CommRemoteAddress and ServerAddress keys, with or without
  // spaces around the colon, and only the first word is taken. A key that merely ends in
  // RemoteAddress, and other keys such as XAuthName, give nothing.
  EXPECT_EQ(scutilServer(zeige), (Liste{"vpn.example.test", "203.0.113.8", "198.51.100.2"}));
}

TEST(VpnQuellen, NetworkManagerVpns) {
  const char* aktiv =
      "5d7f0c3a-1111-2222-3333-444455556666:802-11-wireless:Hotel WLAN\n"
      "6d7f0c3a-1111-2222-3333-444455556666:vpn:Firma\\: Berlin\n"
      "7d7f0c3a-1111-2222-3333-444455556666:wireguard:wg0\n";
  // Terse lines are id, type and name separated by colons, with a colon inside a field escaped by
  // a backslash. Only type vpn is kept, and the escape is removed from the name.
  auto d = nmcliDienste(aktiv);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].kennung, "6d7f0c3a-1111-2222-3333-444455556666");
  EXPECT_EQ(d[0].beschreibung, "Firma: Berlin");
  // Server values come from remote, gateway and IPSec gateway. An escaped comma separates several
  // remotes, ports are cut off, and a URL is reduced to its host.
  EXPECT_EQ(nmcliServer("remote = vpn.example.test:1194\\, 203.0.113.9:443, connection-type = tls, ca = /etc/ca.pem\n"),
            (Liste{"vpn.example.test", "203.0.113.9"}));
  EXPECT_EQ(nmcliServer("gateway = https://gw.example.test/gruppe, cookie-flags = 2"), (Liste{"gw.example.test"}));
  EXPECT_EQ(nmcliServer("IPSec gateway = 198.51.100.3, Xauth username = anna"), (Liste{"198.51.100.3"}));
}

TEST(VpnQuellen, TargetsFileKeepsIPv4AddressesOnly) {
  std::string text =
      "# Firmen-Server\n"
      "  203.0.113.5  \n"
      "\n"
      "intranet.example.test\n"
      "2001:db8::1\n"
      "198.51.100.7 # Kommentar dahinter\n"
      "203.0.113.5\n"
      "010.1.1.1x\n"
      "192.0.2.1\r\n";
  // The explicit length of 18 keeps the NUL and the bytes after it in the string.
  text += std::string("192.0.2.2\0garbage\n", 18);
  EXPECT_EQ(zieleAusText(text), (Liste{"203.0.113.5", "192.0.2.1"}));
}

TEST(VpnQuellen, PublicAddresses) {
  struct Fall { const char* was; const char* adresse; bool oeffentlich; };
  const Fall faelle[] = {
      {"documentation net", "203.0.113.5", true},  {"loopback", "127.0.0.1", false},
      {"link-local", "169.254.3.4", false},          {"private 10/8", "10.0.0.1", false},
      {"private 172.16/12", "172.31.255.1", false},  {"just outside 172.16/12", "172.32.0.1", true},
      {"private 192.168/16", "192.168.9.9", false},  {"shared 100.64/10", "100.127.0.1", false},
      {"just outside 100.64/10", "100.128.0.1", true}, {"benchmark 198.18/15", "198.19.1.1", false},
      {"this network", "0.1.2.3", false},            {"multicast", "239.1.1.1", false},
      {"IPv6", "2001:db8::1", false},                {"name", "example.test", false},
  };
  // Boundary cases: 172.16/12 ends at 172.31 and 100.64/10 at 100.127, so the next address outside
  // each is public, and 198.19 still lies in 198.18/15; a name and an IPv6 address count as not
  // public.
  for (const auto& f : faelle) EXPECT_EQ(oeffentlich(f.adresse), f.oeffentlich) << f.was;
}

TEST(VpnQuellen, GarbageNeverCrashesAnyReader) {
  // The fixed seed 7 makes every round reproducible; the test only requires that no reader
  // crashes.
  std::mt19937 zufall(7);
  for (int runde = 0; runde < 200; ++runde) {
    std::string muell(static_cast<std::size_t>(zufall() % 4096), '\0');
    // About one character in four comes from the separators the readers split on; the rest are
    // random bytes, so lines and fields get cut at odd places.
    for (auto& c : muell) c = static_cast<char>(zufall() % 4 == 0 ? "\n\t :->[]/()#"[zufall() % 12] : zufall());
    wireguardEndpunkte(muell);
    openvpnGegenstellen(muell);
    vpnEndpunkteAusRouten(muell, "198.18.0.2");
    vpnEndpunkteAusIpRoute(muell, "198.18.0.2", [](std::string_view) { return true; });
    scutilDienste(muell);
    scutilServer(muell);
    nmcliDienste(muell);
    nmcliServer(muell);
    zieleAusText(muell);
  }
  // One long line: no recursion per character.
  std::string lang = "* (Connected) " + std::string(36, 'A') + " " + std::string(4 << 20, 'x');
  // 36 'A's pass as a service id and the 4 MiB remainder as the description, giving exactly one
  // service.
  EXPECT_EQ(scutilDienste(lang).size(), 1u);
  EXPECT_EQ(scutilServer("RemoteAddress : " + std::string(4 << 20, 'y')).size(), 1u);
}

TEST(VpnStand, ExactJsonFormSortedByLabelThenAddress) {
  setenv("TZ", "UTC0", 1);
  tzset();
  std::vector<VpnStand> e = {{"WireGuard wg0", "203.0.113.5"}, {"OpenVPN", "198.51.100.7"}, {"OpenVPN", "198.51.100.10"},
                             {"Ziel", "192.0.2.1"}};
  EXPECT_EQ(vpnStandJson(e, 0),
            "{\"vpns\":[{\"dienst\":\"OpenVPN\",\"server\":\"198.51.100.10\"},{\"dienst\":\"OpenVPN\",\"server\":"
            "\"198.51.100.7\"},{\"dienst\":\"WireGuard wg0\",\"server\":\"203.0.113.5\"},{\"dienst\":\"Ziel\","
            "\"server\":\"192.0.2.1\"}],\"zeit\":\"1970-01-01T00:00:00Z\"}");
  EXPECT_EQ(vpnStandJson({}, 0), "{\"vpns\":[],\"zeit\":\"1970-01-01T00:00:00Z\"}");
  // A label with broken UTF-8 from a tool still gives a readable file.
  auto kaputt = vpnStandJson({{"Firma \xff\"VPN\"", "192.0.2.1"}}, 0);
  // The invalid byte 0xff becomes the UTF-8 replacement character EF BF BD, and the quotes in the
  // label are escaped.
  EXPECT_NE(kaputt.find("Firma \xef\xbf\xbd\\\"VPN\\\""), std::string::npos) << kaputt;
}

TEST(VpnStand, LocalTimeWithNumericOffset) {
  struct Fall { const char* tz; std::time_t zeit; const char* erwartet; };
  const Fall faelle[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1775199907, "2026-04-03T09:05:07+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1765792800, "2025-12-15T11:00:00+01:00"},
      {"IST-5:30", 0, "1970-01-01T05:30:00+05:30"},
      {"EST5", 0, "1969-12-31T19:00:00-05:00"},
      {"UTC0", 1775199907, "2026-04-03T07:05:07Z"},
  };
  // rfc3339 writes local time from TZ with a numeric offset: the CET rule gives +02:00 in April
  // and +01:00 in December, a half-hour zone gives +05:30, a zone west of UTC takes a minus sign,
  // and UTC itself is written Z.
  for (const auto& f : faelle) {
    setenv("TZ", f.tz, 1);
    tzset();
    EXPECT_EQ(rfc3339(f.zeit), f.erwartet) << f.tz;
  }
  // TZ is unset and re-read so later tests see the default zone.
  unsetenv("TZ");
  tzset();
}
