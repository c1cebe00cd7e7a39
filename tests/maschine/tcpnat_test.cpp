/*
 * Drives TcpNat through the same sequence a device flow takes. Each packet goes through vomGeraet,
 * which may rewrite it in place and returns an Aktion saying whether to pass it on, drop it,
 * answer it or treat it as a new connection. A new SYN is held in an entry until verbunden yields
 * the rewritten SYN for the kernel, or abgelehnt yields a reset for the application. annehmen then
 * maps the injected SYN's private source back to its entry. beendet lets an entry linger, and
 * aufraeumen removes what has expired at the given time, so the tests move jetzt by hand.
 */
#include "tcpnat.hpp"

#include <gtest/gtest.h>

#include "testpakete.hpp"

namespace volltunnel::maschine {
namespace {

using namespace test;
using Art = Aktion::Art;

const Adresse lokal = ip(198, 18, 0, 1);
const Adresse fern = ip(203, 0, 113, 10);
constexpr std::uint16_t lauschPort = 41000;

class TcpNatTest : public ::testing::Test {
 protected:
  void SetUp() override { nat.setzeLauschPort(lauschPort); }

  static NatEinstellungen einstellungen() {
    NatEinstellungen e;
    e.portVon = 2000;
    e.portBis = 2002;
    e.privatAnzahl = 2;
    e.nachlauf = std::chrono::seconds(120);
    return e;
  }

  // vomGeraet rewrites d in place, so after Art::weiter the tests parse the same buffer again to
  // see the translated packet.
  Aktion durch(std::vector<std::uint8_t>& d) { return nat.vomGeraet(d, *zerlegen(d).paket, jetzt); }

  // A SYN from the application whose CONNECT succeeded: the rewritten SYN as the kernel gets it.
  Paket verbinde(std::uint16_t appPort) {
    // Fixed target fern:80 and sequence 5000; only the application port differs between calls, so
    // each call opens a new entry.
    auto syn = tcpPaket(lokal, appPort, fern, 80, flagge::syn, 5000);
    auto a = durch(syn);
    EXPECT_EQ(a.art, Art::neu);
    auto neu = nat.verbunden(a.id);
    EXPECT_TRUE(neu);
    return *zerlegen(*neu).paket;
  }

  // A fixed start the tests advance by hand, so lingering and expiry depend only on the seconds
  // added.
  Uhr::time_point jetzt = Uhr::time_point() + std::chrono::hours(1);
  TcpNat nat{einstellungen()};
};

TEST_F(TcpNatTest, SynIsHeldUntilTheConnectAnswersThenBothDirectionsAreTranslated) {
  auto syn = tcpPaket(lokal, 40000, fern, 80, flagge::syn, 5000);
  auto a = durch(syn);
  ASSERT_EQ(a.art, Art::neu);
  EXPECT_EQ(a.tupel, (Tupel{lokal, 40000, fern, 80}));
  EXPECT_EQ(durch(syn).art, Art::verwerfen) << "retransmitted SYN while the CONNECT runs";
  EXPECT_EQ(nat.aktive(), 1u);

  auto neu = nat.verbunden(a.id);
  ASSERT_TRUE(neu);
  EXPECT_TRUE(summenStimmen(*neu));
  auto p = *zerlegen(*neu).paket;
  EXPECT_EQ(p.quelle, ip(198, 18, 0, 2)) << "private source: the peer address, not the local one";
  EXPECT_EQ(p.quellPort, 2000);
  EXPECT_EQ(p.ziel, lokal);
  EXPECT_EQ(p.zielPort, lauschPort);
  EXPECT_EQ(p.seq, 5000u);
  EXPECT_FALSE(nat.verbunden(a.id)) << "the SYN is injected once";

  auto angenommen = nat.annehmen(p.quelle, p.quellPort);
  ASSERT_TRUE(angenommen);
  EXPECT_EQ(angenommen->tupel.ziel, fern);
  EXPECT_FALSE(nat.annehmen(p.quelle, p.quellPort)) << "one accept per entry";

  // The kernel's SYN-ACK goes from the listening port to the private endpoint and acknowledges
  // 5001, the injected SYN's sequence plus one.
  auto synAck = tcpPaket(lokal, lauschPort, p.quelle, p.quellPort, flagge::syn | flagge::ack, 9000, 5001);
  ASSERT_EQ(durch(synAck).art, Art::weiter);
  // After the rewrite it reads as fern:80 to lokal:40000, the application's original tuple in
  // reverse.
  auto zurueck = *zerlegen(synAck).paket;
  EXPECT_EQ(zurueck.quelle, fern);
  EXPECT_EQ(zurueck.quellPort, 80);
  EXPECT_EQ(zurueck.ziel, lokal);
  EXPECT_EQ(zurueck.zielPort, 40000);
  EXPECT_TRUE(summenStimmen(synAck));

  auto daten = tcpPaket(lokal, 40000, fern, 80, flagge::ack | flagge::psh, 5001, 9001, {'h', 'i'});
  ASSERT_EQ(durch(daten).art, Art::weiter);
  auto hin = *zerlegen(daten).paket;
  EXPECT_EQ(hin.quelle, p.quelle);
  EXPECT_EQ(hin.zielPort, lauschPort);
  EXPECT_TRUE(summenStimmen(daten));
}

TEST_F(TcpNatTest, RefusedConnectAnswersTheSynWithAReset) {
  auto syn = tcpPaket(lokal, 40001, fern, 81, flagge::syn, 777);
  auto a = durch(syn);
  auto r = nat.abgelehnt(a.id, jetzt);
  ASSERT_TRUE(r);
  std::vector<std::uint8_t> rv(r->begin(), r->end());
  auto p = *zerlegen(rv).paket;
  EXPECT_EQ(p.flaggen, flagge::rst | flagge::ack);
  // 778 is the SYN's sequence 777 plus one, since a SYN takes one sequence number.
  EXPECT_EQ(p.ack, 778u);
  EXPECT_EQ(p.quelle, fern);
  EXPECT_EQ(p.quellPort, 81);
  EXPECT_EQ(p.zielPort, 40001);
  EXPECT_FALSE(nat.verbunden(a.id)) << "a late success after the refusal injects nothing";
  EXPECT_EQ(nat.aktive(), 0u);
  EXPECT_EQ(durch(syn).art, Art::neu) << "the application's next SYN is a new attempt";
}

TEST_F(TcpNatTest, PacketsOfUnknownFlowsGetAResetTowardsTheirSender) {
  auto vomApp = tcpPaket(lokal, 40002, fern, 80, flagge::ack, 1, 99);
  auto a = durch(vomApp);
  ASSERT_EQ(a.art, Art::antworten);
  std::vector<std::uint8_t> r1(a.antwort.begin(), a.antwort.end());
  EXPECT_EQ(zerlegen(r1).paket->ziel, lokal);
  EXPECT_EQ(zerlegen(r1).paket->zielPort, 40002);

  auto vomKernel = tcpPaket(lokal, lauschPort, ip(198, 18, 0, 2), 2001, flagge::ack, 1, 99);
  auto b = durch(vomKernel);
  ASSERT_EQ(b.art, Art::antworten);
  std::vector<std::uint8_t> r2(b.antwort.begin(), b.antwort.end());
  auto p = *zerlegen(r2).paket;
  EXPECT_EQ(p.quelle, ip(198, 18, 0, 2));
  EXPECT_EQ(p.ziel, lokal);
  EXPECT_EQ(p.zielPort, lauschPort);

  // A stray RST is only dropped, not answered with another reset.
  auto rst = tcpPaket(lokal, 40003, fern, 80, flagge::rst);
  EXPECT_EQ(durch(rst).art, Art::verwerfen);
  auto synAck = tcpPaket(lokal, 40004, fern, 80, flagge::syn | flagge::ack);
  EXPECT_EQ(durch(synAck).art, Art::antworten) << "only a bare SYN opens a connection";
  EXPECT_EQ(nat.eintraege(), 0u);
}

TEST_F(TcpNatTest, PrivatePortsAreNotReusedWhileTheirEntryLingers) {
  // Three ports per address, two addresses.
  std::vector<Paket> p;
  for (std::uint16_t i = 0; i < 3; ++i) p.push_back(verbinde(static_cast<std::uint16_t>(41000 + i)));
  EXPECT_EQ(p[2].quellPort, 2002);
  auto id0 = nat.annehmen(p[0].quelle, p[0].quellPort)->id;
  // Ending the first connection removes it from the active count but keeps its entry for the
  // linger, hence 2 active and 3 entries.
  nat.beendet(id0, jetzt);
  EXPECT_EQ(nat.aktive(), 2u);
  EXPECT_EQ(nat.eintraege(), 3u);

  auto vierte = verbinde(41003);
  EXPECT_EQ(vierte.quelle, ip(198, 18, 0, 3)) << "the lingering port 2000 is not handed out again";
  EXPECT_EQ(vierte.quellPort, 2000);

  // A late packet of the finished connection still finds its way.
  auto spaet = tcpPaket(lokal, lauschPort, p[0].quelle, p[0].quellPort, flagge::ack | flagge::fin);
  EXPECT_EQ(durch(spaet).art, Art::weiter);

  // 121 seconds passes the 120-second linger: the finished entry goes while the fourth
  // connection's entry was added, so the count stays at 3.
  jetzt += std::chrono::seconds(121);
  nat.aufraeumen(jetzt);
  EXPECT_EQ(nat.eintraege(), 3u);
  auto fuenfte = verbinde(41004);
  EXPECT_EQ(fuenfte.quelle, ip(198, 18, 0, 2)) << "after the linger the first address is used again";
  EXPECT_EQ(fuenfte.quellPort, 2000);

  verbinde(41005);
  verbinde(41006);
  auto syn = tcpPaket(lokal, 41007, fern, 80, flagge::syn);
  auto voll = durch(syn);
  EXPECT_EQ(voll.art, Art::antworten) << "no port left: the application sees a refusal";
  EXPECT_EQ(voll.grund, "keine Ports frei");
}

TEST_F(TcpNatTest, NewSynOnAFinishedFourTupleOpensAFreshEntry) {
  auto erste = verbinde(42000);
  auto a = nat.annehmen(erste.quelle, erste.quellPort);
  nat.beendet(a->id, jetzt);
  // Same application port and target as the finished connection, yet it gets a different private
  // port because the old entry still lingers.
  auto zweite = verbinde(42000);
  EXPECT_NE(zweite.quellPort, erste.quellPort);
  EXPECT_EQ(nat.eintraege(), 2u);
  jetzt += std::chrono::seconds(121);
  nat.aufraeumen(jetzt);
  EXPECT_EQ(nat.eintraege(), 1u) << "the old entry goes, the new one stays";
  // Data on the four-tuple now maps to the fresh entry's private port.
  auto daten = tcpPaket(lokal, 42000, fern, 80, flagge::ack, 1, 1, {'x'});
  ASSERT_EQ(durch(daten).art, Art::weiter);
  EXPECT_EQ(zerlegen(daten).paket->quellPort, zweite.quellPort);
}

TEST_F(TcpNatTest, AcceptIsOnlyForInjectedSynsAndHeldSynsExpire) {
  auto syn = tcpPaket(lokal, 43000, fern, 80, flagge::syn);
  auto a = durch(syn);
  EXPECT_FALSE(nat.annehmen(ip(198, 18, 0, 2), 2000)) << "CONNECT not answered yet";
  EXPECT_FALSE(nat.annehmen(ip(198, 18, 0, 2), 2001)) << "a port nobody got";
  // 31 seconds without an answer to the CONNECT is enough for aufraeumen to drop the held entry.
  jetzt += std::chrono::seconds(31);
  nat.aufraeumen(jetzt);
  EXPECT_EQ(nat.eintraege(), 0u);
  EXPECT_FALSE(nat.verbunden(a.id));
}

TEST(TcpNatGrenzen, CapsConnectsInFlight) {
  NatEinstellungen e;
  // With at most two CONNECTs waiting, the third held SYN is dropped; the other settings keep
  // their defaults and time comes from the real clock.
  e.wartendeHoechstens = 2;
  TcpNat nat(e);
  nat.setzeLauschPort(lauschPort);
  auto jetzt = Uhr::now();
  for (std::uint16_t port = 1; port <= 3; ++port) {
    auto syn = tcpPaket(lokal, port, fern, 80, flagge::syn);
    auto a = nat.vomGeraet(syn, *zerlegen(syn).paket, jetzt);
    EXPECT_EQ(a.art, port <= 2 ? Art::neu : Art::verwerfen) << "SYN " << port;
  }
}

}  // namespace
}  // namespace volltunnel::maschine
