// The Linux backend against the real kernel: each case runs in a network namespace of its own
// with a veth "en0" carrying a default route and a persistent tun "utun233". After the teardown
// the routing table must be exactly what it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "befehle.hpp"
#include "helfer.hpp"
#include "netz/netz.hpp"
#include "routen.hpp"

namespace volltunnel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string routen() { return ausfuehren("ip", {"-4", "route", "show", "table", "main"}).standardAusgabe; }

class LinuxImNamensraum : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !std::getenv("VELMORA_IM_EIGENEN_NETZ")) GTEST_SKIP() << "needs root in its own namespace";
    for (const auto& b : std::vector<Befehl>{
             {"ip", {"link", "add", "en0", "type", "veth", "peer", "name", "en0gegen"}},
             {"ip", {"addr", "add", "10.0.2.15/24", "dev", "en0"}},
             {"ip", {"link", "set", "en0", "up"}},
             {"ip", {"link", "set", "en0gegen", "up"}},
             {"ip", {"route", "add", "default", "via", "10.0.2.1", "dev", "en0", "proto", "static", "metric", "100"}},
             {"ip", {"tuntap", "add", "dev", "utun233", "mode", "tun"}}}) {
      Lauf l = ausfuehren(b);
      ASSERT_TRUE(l.ok()) << fehlerZeile(b, l);
    }
    ::setenv("VELMORA_PRUEFADRESSE", "203.0.113.9", 1);
    netz_ = netz::linuxNetz();
    for (const auto& b : netz_->schnittstelleEinrichten("utun233", tunnelAdresse, tunnelGateway)) muss(b);
    vorher_ = routen();
  }
  void TearDown() override { ::unsetenv("VELMORA_PRUEFADRESSE"); }

  // Start-up and teardown of one mode; returns the table as the self-test saw it.
  std::string durchlauf(bool nurVpn, bool vpnDurch, std::string* pruefSchnittstelle = nullptr) {
    Optionen o;
    o.stopp = "/nirgends/volltunnel.stopp";
    o.dienst = "en0";
    o.nurVpn = nurVpn;
    o.vpnDurch = vpnDurch;
    std::string waehrend;
    ::testing::internal::CaptureStderr();
    Einrichtung e = netzEinrichten(o, *netz_, [&](const std::string& s) {
      waehrend = routen();
      if (pruefSchnittstelle) *pruefSchnittstelle = s;
      return std::string();
    });
    rueckbau(e.rueckbau, *netz_);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(routen(), vorher_) << "the table after the teardown";
    return waehrend;
  }

  std::unique_ptr<netz::Netz> netz_;
  std::string vorher_;
};

TEST_F(LinuxImNamensraum, OverlayAddsBothHalvesAndBoundSocketsStillLeaveThroughEn0) {
  std::string schnittstelle;
  std::string waehrend = durchlauf(false, false, &schnittstelle);
  EXPECT_THAT(waehrend, HasSubstr("0.0.0.0/1 via 198.18.0.2 dev utun233"));
  EXPECT_THAT(waehrend, HasSubstr("128.0.0.0/1 via 198.18.0.2 dev utun233"));
  EXPECT_THAT(waehrend, HasSubstr("default via 10.0.2.1 dev en0"));
  EXPECT_EQ(schnittstelle, "en0");
  // What the overlay relies on here instead of scoped copies: a lookup bound to en0 skips them.
  for (const auto& b : netz_->netzRouteSetzen("0.0.0.0/1", tunnelGateway)) muss(b);
  for (const auto& b : netz_->netzRouteSetzen("128.0.0.0/1", tunnelGateway)) muss(b);
  EXPECT_THAT(ausfuehren("ip", {"route", "get", "203.0.113.9"}).standardAusgabe, HasSubstr("dev utun233"));
  EXPECT_THAT(ausfuehren("ip", {"route", "get", "203.0.113.9", "oif", "en0"}).standardAusgabe,
              HasSubstr("via 10.0.2.1 dev en0"));
}

TEST_F(LinuxImNamensraum, VpnDurchReplacesTheDefaultRouteAndPutsItBackExactly) {
  std::string waehrend = durchlauf(false, true);
  EXPECT_THAT(waehrend, HasSubstr("default via 198.18.0.2 dev utun233 metric 100"));
  EXPECT_THAT(waehrend, Not(HasSubstr("default via 10.0.2.1"))) << "replaced, not shadowed";
}

TEST_F(LinuxImNamensraum, NurVpnRoutesOnlyTheCheckAddressAroundTheSelfTest) {
  std::string waehrend = durchlauf(true, true);
  EXPECT_THAT(waehrend, HasSubstr("203.0.113.9 via 198.18.0.2 dev utun233"));
  EXPECT_THAT(waehrend, HasSubstr("default via 10.0.2.1 dev en0"));
  EXPECT_THAT(waehrend, Not(HasSubstr("0.0.0.0/1")));
}

}  // namespace
}  // namespace volltunnel
