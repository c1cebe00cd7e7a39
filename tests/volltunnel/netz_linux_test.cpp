// The Linux backend: iproute2 commands doing the job of the macOS ones, against a fake `ip`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "befehle.hpp"
#include "helfer.hpp"
#include "netz/netz.hpp"
#include "routen.hpp"
#include "werkzeuge.hpp"

namespace volltunnel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Carries proto, onlink, the state word linkdown and a trailing space, so the tests below can show
// which words survive when the route is put back.
constexpr const char* ipDefault = "default via 10.0.2.1 dev en0 proto static metric 100 onlink linkdown \n";

// On Linux the overlay mode adds only the two halves, with no per-interface copies, and the log
// line explains how sockets bound to en0 still get out.
TEST(LinuxNetz, OverlayNeedsNoScopedCopiesAndSaysSo) {
  test::Werkzeuge w({"ip", "resolvectl"});
  w.antwort("ip -4 route show default", ipDefault);
  auto lx = netz::linuxNetz();
  Optionen o;
  o.stopp = (w.ordner() / "S").string();
  o.dienst = "en0";
  ::testing::internal::CaptureStderr();
  // The tunnel interface is set up before netzEinrichten, so its address and link commands come
  // first in the recorded changes.
  for (const auto& b : lx->schnittstelleEinrichten("utun233", tunnelAdresse, tunnelGateway)) muss(b);
  // The probe callback still receives en0 and returns an empty string, which the setup treats as a
  // passed probe in this test.
  Einrichtung e = netzEinrichten(o, *lx, [](const std::string& s) {
    EXPECT_EQ(s, "en0") << "the bound probe still runs in the overlay mode";
    return std::string();
  });
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(w.aenderungen(), ElementsAre("ip addr add 198.18.0.1 peer 198.18.0.2 dev utun233",
                                           "ip link set dev utun233 up", "ip route add 0.0.0.0/1 via 198.18.0.2",
                                           "ip route add 128.0.0.0/1 via 198.18.0.2"));
  EXPECT_THAT(log, HasSubstr("Umgehung fuer gebundene Programme: an en0 gebundene Sockets umgehen 0/1 und 128/1"));
  // Clears the recorded calls, so the next expectation sees only the teardown. The teardown
  // deletes the two halves in the order they were added.
  w.vergessen();
  ::testing::internal::CaptureStderr();
  rueckbau(e.rueckbau, *lx);
  ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(w.aenderungen(),
              ElementsAre("ip route del 0.0.0.0/1 via 198.18.0.2", "ip route del 128.0.0.0/1 via 198.18.0.2"));
}

// The default route is replaced in place and later restored from the path saved by standardWeg.
TEST(LinuxNetz, ReplacedDefaultRouteComesBackWithItsOwnSettings) {
  test::Werkzeuge w({"ip"});
  w.antwort("ip -4 route show default", ipDefault);
  auto lx = netz::linuxNetz();
  ::testing::internal::CaptureStderr();
  netz::Weg weg = standardWeg(*lx);
  // routenSetzen reports whether it changed anything; that flag goes to routenZurueck together
  // with the saved path.
  bool geaendert = routenSetzen(Modus::vpnDurch, weg, "S", *lx);
  routenZurueck(Modus::vpnDurch, geaendert, weg, *lx);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(geaendert);
  // Same metric, so the route is replaced in place rather than shadowed; back with all its
  // settings but without the state word "linkdown".
  EXPECT_THAT(w.aenderungen(),
              ElementsAre("ip route replace default via 198.18.0.2 metric 100",
                          "ip route replace default via 10.0.2.1 dev en0 proto static metric 100 onlink"));
}

// wg0 holds the default with metric 50 and no via. standardWeg still finds the physical path on
// wlp3s0, vpnHaeltDefault names wg0, and standardGateway is expected to be empty in this state.
TEST(LinuxNetz, PathAndVpnDetectionFromIpRoute) {
  test::Werkzeuge w({"ip"});
  w.antwort("ip -4 route show default",
            "default dev wg0 scope link metric 50\ndefault via 192.168.1.1 dev wlp3s0 proto dhcp metric 600\n");
  auto lx = netz::linuxNetz();
  auto weg = standardWeg(*lx);
  EXPECT_EQ(weg.gateway, "192.168.1.1");
  EXPECT_EQ(weg.schnittstelle, "wlp3s0");
  EXPECT_EQ(vpnHaeltDefault(*lx), "wg0");
  EXPECT_EQ(standardGateway(*lx), "");
}

TEST(LinuxNetz, HostRoutesAndTheirLookup) {
  test::Werkzeuge w({"ip"});
  // The answer has no /32 and ends in a space, yet the route read back has the bare address as its
  // destination.
  w.antwort("ip -4 route show 203.0.113.5/32", "203.0.113.5 via 198.18.0.2 dev utun233 \n");
  auto lx = netz::linuxNetz();
  auto route = lx->hostRouteLesen("203.0.113.5");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->ziel, "203.0.113.5");
  EXPECT_EQ(route->gateway, "198.18.0.2");
  // Setting the route is a single command that adds the /32 suffix and names the gateway with via.
  auto setzen = lx->hostRouteSetzen("203.0.113.5", "198.18.0.2");
  ASSERT_EQ(setzen.size(), 1u);
  EXPECT_THAT(setzen[0].argumente, ElementsAre("route", "add", "203.0.113.5/32", "via", "198.18.0.2"));
}

}  // namespace
}  // namespace volltunnel
