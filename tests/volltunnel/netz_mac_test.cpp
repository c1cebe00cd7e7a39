// The macOS commands of start-up and teardown, run against fake tools first in PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "befehle.hpp"
#include "helfer.hpp"
#include "netz/netz.hpp"
#include "routen.hpp"
#include "werkzeuge.hpp"

namespace volltunnel {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Output of route get on Wi-Fi, including the metrics table that follows the key lines and must
// not confuse the reader.
constexpr const char* routeGetWlan = R"(   route to: default
destination: default
       mask: default
    gateway: 192.168.178.1
  interface: en0
      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>
 recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire
       0         0         0         0         0         0      1500         0
)";

// The default route held by a VPN client's utun4.
constexpr const char* routeGetVpn = R"(   route to: default
destination: default
       mask: default
    gateway: 10.8.0.1
  interface: utun4
      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>
)";

// Two defaults, the VPN's first and Wi-Fi's on en0 second, so the physical path is found only by
// skipping the first.
constexpr const char* netstatMitVpn = R"(Routing tables

Internet:
Destination        Gateway            Flags               Netif Expire
default            10.8.0.1           UGScg               utun4
default            192.168.178.1      UGScIg                en0
10.8.0/24          10.8.0.1           UGSc                utun4
127                127.0.0.1          UCS                   lo0
)";

// The only default points at link#22 on utun4, so netstat offers no physical path.
constexpr const char* netstatNurVpn = R"(Routing tables

Internet:
Destination        Gateway            Flags               Netif Expire
default            link#22            UCSg                utun4
10.8.0/24          10.8.0.1           UGSc                utun4
)";

// One mode's scenario: answers for the fake tools, the interface the probe should receive, the
// exact changing calls of start-up and teardown, and one log line the start-up must print.
struct Ablauf {
  const char* was;
  bool nurVpn, vpnDurch;
  const char* routeGet;
  const char* netstat;
  const char* dnsVorher;
  // Expected argument of the probe callback. An empty string still means the callback was called,
  // with no interface.
  std::string erwartetePruefSchnittstelle;
  std::vector<std::string> start;      // changing calls of the start-up, in order
  std::vector<std::string> rueckbau;   // changing calls of the teardown, in order
  const char* logZeile;
};

// Lets gtest name a failing case by its description instead of dumping the struct's bytes.
void PrintTo(const Ablauf& a, std::ostream* os) { *os << a.was; }

class MacAblauf : public ::testing::TestWithParam<Ablauf> {};

TEST_P(MacAblauf, StartupAndTeardownRunExactlyTheseCommands) {
  const Ablauf& a = GetParam();
  // Only these four tools are faked; their recorded calls are what the expectations compare.
  test::Werkzeuge w({"route", "netstat", "ifconfig", "networksetup"});
  ::setenv("VELMORA_PRUEFADRESSE", "203.0.113.9", 1);
  w.antwort("route -n get default", a.routeGet);
  w.antwort("netstat -rn -f inet", a.netstat);
  w.antwort("networksetup -getdnsservers Wi-Fi", a.dnsVorher);
  auto mac = netz::macNetz();

  Optionen o;
  // The stop file lives in the fake tools' folder, so the teardown can be seen removing it.
  o.stopp = (w.ordner() / "volltunnel.stopp").string();
  o.dnsSetzen = true;
  o.nurVpn = a.nurVpn;
  o.vpnDurch = a.vpnDurch;
  // Stays as this marker if the probe callback never runs, which would then show up in the
  // comparison with the expected interface.
  std::string gepruefteSchnittstelle = "nicht aufgerufen";
  ::testing::internal::CaptureStderr();
  // The ifconfig call from the tunnel setup is the first entry in every case's expected start-up
  // list.
  for (const auto& b : mac->schnittstelleEinrichten("utun5", tunnelAdresse, tunnelGateway)) muss(b);
  // The callback records the interface it was given and returns an empty string, so the self-test
  // passes and e.grund is expected empty.
  Einrichtung e = netzEinrichten(o, *mac, [&](const std::string& s) {
    gepruefteSchnittstelle = s;
    return std::string();
  });
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(w.aenderungen(), ElementsAreArray(a.start));
  EXPECT_EQ(gepruefteSchnittstelle, a.erwartetePruefSchnittstelle);
  EXPECT_THAT(log, HasSubstr(a.logZeile));
  EXPECT_TRUE(e.grund.empty());

  // Forget the start-up calls, then write the running, stop and reason files, so the test can
  // check which of them the teardown removes.
  w.vergessen();
  std::ofstream(e.rueckbau.dateien.laeuft()) << "utun5\n\n";
  std::ofstream(e.rueckbau.dateien.stopp) << "";
  std::ofstream(e.rueckbau.dateien.fehler()) << "alter Grund";
  ::testing::internal::CaptureStderr();
  rueckbau(e.rueckbau, *mac);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(w.aenderungen(), ElementsAreArray(a.rueckbau));
  EXPECT_FALSE(std::filesystem::exists(e.rueckbau.dateien.laeuft()));
  EXPECT_FALSE(std::filesystem::exists(e.rueckbau.dateien.stopp));
  EXPECT_TRUE(std::filesystem::exists(e.rueckbau.dateien.fehler())) << "the teardown leaves the reason alone";
  // All counters are zero because no traffic ran; the line shows the teardown still prints its
  // full balance.
  EXPECT_THAT(log, HasSubstr("Rückbau fertig · Bilanz: tcp: 0 auf, 0 gescheitert, 0 offen · udp: 0 Brücken, "
                             "0 gescheitert, 0 offen, 0→ 0← Datagramme · dns: 0 ok, 0 gescheitert"));
  ::unsetenv("VELMORA_PRUEFADRESSE");
}

// Cases are named Fall0 to Fall4. In the nur-vpn case, the host route to the check address is
// added after DNS and deleted again within start-up, so the teardown only restores DNS. With no
// DNS servers before, the restore writes Empty.
INSTANTIATE_TEST_SUITE_P(
    Modi, MacAblauf,
    ::testing::Values(
        Ablauf{"overlay with Wi-Fi: two halves plus scoped copies; DNS restored word by word",
               false, false, routeGetWlan, netstatMitVpn, "192.0.2.53\n198.51.100.53\n", "en0",
               {"ifconfig utun5 198.18.0.1 198.18.0.2 up", "route -n add -net 0.0.0.0/1 198.18.0.2",
                "route -n add -net 128.0.0.0/1 198.18.0.2",
                "route -n add -net 0.0.0.0/1 -ifscope en0 192.168.178.1",
                "route -n add -net 128.0.0.0/1 -ifscope en0 192.168.178.1",
                "networksetup -setdnsservers Wi-Fi 127.0.0.1"},
               {"route -n delete -net 0.0.0.0/1 198.18.0.2", "route -n delete -net 128.0.0.0/1 198.18.0.2",
                "route -n delete -net 0.0.0.0/1 -ifscope en0 192.168.178.1",
                "route -n delete -net 128.0.0.0/1 -ifscope en0 192.168.178.1",
                "networksetup -setdnsservers Wi-Fi 192.0.2.53 198.51.100.53"},
               "Umgehung fuer gebundene Programme: 0/1 und 128/1 -ifscope en0 via 192.168.178.1"},
        Ablauf{"overlay with only a VPN default: no physical path, so no scoped copies",
               false, false, routeGetVpn, netstatNurVpn, "There aren't any DNS Servers set on Wi-Fi.\n", "",
               {"ifconfig utun5 198.18.0.1 198.18.0.2 up", "route -n add -net 0.0.0.0/1 198.18.0.2",
                "route -n add -net 128.0.0.0/1 198.18.0.2", "networksetup -setdnsservers Wi-Fi 127.0.0.1"},
               {"route -n delete -net 0.0.0.0/1 198.18.0.2", "route -n delete -net 128.0.0.0/1 198.18.0.2",
                "networksetup -setdnsservers Wi-Fi Empty"},
               "Routen gesetzt (via 198.18.0.2), DNS Wi-Fi bleibt \"\" (Weiterleiter 127.0.0.1:53 bereit)"},
        Ablauf{"vpn-durch replaces the default route and puts it back",
               false, true, routeGetWlan, netstatMitVpn, "192.0.2.53\n", "",
               {"ifconfig utun5 198.18.0.1 198.18.0.2 up", "route -n change default 198.18.0.2",
                "networksetup -setdnsservers Wi-Fi 127.0.0.1"},
               {"route -n change default 192.168.178.1", "networksetup -setdnsservers Wi-Fi 192.0.2.53"},
               "VPNs durch das Handy: Standardroute default → 198.18.0.2 (vorher 192.168.178.1 via en0)"},
        Ablauf{"vpn-durch while a VPN holds the default: physical path from netstat, nothing changed",
               false, true, routeGetVpn, netstatMitVpn, "192.0.2.53\n", "",
               {"ifconfig utun5 198.18.0.1 198.18.0.2 up", "networksetup -setdnsservers Wi-Fi 127.0.0.1"},
               {"networksetup -setdnsservers Wi-Fi 192.0.2.53"},
               "VPNs durch das Handy: utun4 hält die Standardroute, bleibt; Server-Routen setzt der Wächter"},
        Ablauf{"nur-vpn wins over vpn-durch: only the check address goes through, around the test",
               true, true, routeGetWlan, netstatMitVpn, "192.0.2.53\n", "",
               {"ifconfig utun5 198.18.0.1 198.18.0.2 up", "networksetup -setdnsservers Wi-Fi 127.0.0.1",
                "route -n add -host 203.0.113.9 198.18.0.2", "route -n delete -host 203.0.113.9 198.18.0.2"},
               {"networksetup -setdnsservers Wi-Fi 192.0.2.53"},
               "Nur VPNs durchs Handy: Standardroute bleibt 192.168.178.1 via en0; durch den Tunnel fahren nur "
               "VPN-Server und Ziele aus "}),
    [](const auto& info) { return "Fall" + std::to_string(info.index); });

// Runs in a child process for both nurVpn and vpnDurch with only a VPN default. The fatal hook's
// line must come first, then the message about no physical path, with exit status 1.
TEST(MacRouten, ModesThatNeedThePhysicalPathEndWithStatusOneWithoutTouchingRoutes) {
  for (bool nurVpn : {true, false}) {
    EXPECT_EXIT(
        {
          test::Werkzeuge w({"route", "netstat"});
          w.antwort("route -n get default", routeGetVpn);
          w.antwort("netstat -rn -f inet", netstatNurVpn);
          auto mac = netz::macNetz();
          beiFatal([] { std::fputs("Maschine gestoppt\n", stderr); });
          routenSetzen(nurVpn ? Modus::nurVpn : Modus::vpnDurch, standardWeg(*mac), "S", *mac);
        },
        ::testing::ExitedWithCode(1), "Maschine gestoppt\n.*kein physischer Weg \\(Gateway/Schnittstelle\\) gefunden");
  }
}

// The first required route fails with status 1. The fatal message must carry the command line, the
// exit status and the tool's stderr, in that order.
TEST(MacRouten, FailingRequiredRouteIsFatalWithCommandLine) {
  EXPECT_EXIT(
      {
        test::Werkzeuge w({"route"});
        w.antwort("route -n add -net 0.0.0.0/1 198.18.0.2", "", 1, "route: writing to routing socket: File exists\n");
        auto mac = netz::macNetz();
        routenSetzen(Modus::ueberlagerung, {}, "S", *mac);
      },
      ::testing::ExitedWithCode(1),
      "route -n add -net 0.0.0.0/1 198.18.0.2: exit status 1: route: writing to routing socket: File exists\n");
}

// A failing delete during teardown is only logged. Four calls are still recorded, so the steps
// after it ran.
TEST(MacRouten, FailingTeardownCommandIsLoggedAndTheNextStepRuns) {
  test::Werkzeuge w({"route"});
  w.antwort("route -n delete -net 0.0.0.0/1 198.18.0.2", "", 1, "route: writing to routing socket: not in table\n");
  auto mac = netz::macNetz();
  ::testing::internal::CaptureStderr();
  routenZurueck(Modus::ueberlagerung, false, {"192.168.178.1", "en0"}, *mac);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("route -n delete -net 0.0.0.0/1 198.18.0.2: exit status 1: route: writing to "
                             "routing socket: not in table\n"));
  EXPECT_EQ(w.aufrufe().size(), 4u);
}

// Wi-Fi, the sharing bridge and the fallback utun233 do not count as a VPN. Because every case
// gets a second interface line, a reader taking anything other than the first would answer
// "later".
TEST(MacRouten, VpnHaeltDefaultNamesOnlyForeignTunnels) {
  struct Fall {
    const char* was;
    const char* schnittstelle;
    const char* erwartet;
  } faelle[] = {
      {"Wi-Fi", "en0", ""},
      {"bridge of internet sharing", "bridge100", ""},
      {"our own fallback utun", "utun233", ""},
      {"a VPN client", "utun4", "utun4"},
      {"a VPN with its own interface name", "ipsec0", "ipsec0"},
  };
  for (const auto& f : faelle) {
    test::Werkzeuge w({"route"});
    w.antwort("route -n get default", std::string("  interface: ") + f.schnittstelle + "\n  interface: later\n");
    auto mac = netz::macNetz();
    EXPECT_EQ(vpnHaeltDefault(*mac), f.erwartet) << f.was;
  }
  // A failing route get yields an empty answer from both vpnHaeltDefault and standardGateway.
  test::Werkzeuge ohne({"route"});
  ohne.antwort("route -n get default", "route: writing to routing socket: not in table\n", 1);
  auto mac = netz::macNetz();
  EXPECT_EQ(vpnHaeltDefault(*mac), "") << "a failing command means no VPN";
  EXPECT_EQ(standardGateway(*mac), "");
}

// route get exits with 1 although its output is complete, so the path must come from netstat
// instead, where the first default on utun4 is skipped for en0.
TEST(MacRouten, StandardWegFallsBackToNetstatWhenRouteGetFails) {
  test::Werkzeuge w({"route", "netstat"});
  w.antwort("route -n get default", routeGetWlan, 1);
  w.antwort("netstat -rn -f inet", netstatMitVpn);
  auto mac = netz::macNetz();
  auto weg = standardWeg(*mac);
  EXPECT_EQ(weg.gateway, "192.168.178.1");
  EXPECT_EQ(weg.schnittstelle, "en0");
}

}  // namespace
}  // namespace volltunnel
