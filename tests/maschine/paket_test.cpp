/*
 * Unit tests for the packet code: checksum folding, in-place rewriting of TCP addresses and ports,
 * the parser's rejection reasons, the RST answers, UDP replies and their fragments, and the SOCKS5
 * UDP header. Packets are built with the testpakete helpers, changed by hand at fixed offsets and
 * then fed back through zerlegen. Most tests check a result by parsing it again rather than by
 * comparing bytes. The random cases use fixed seeds, so a failing case number can be reproduced.
 */
#include "paket.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "testpakete.hpp"

namespace volltunnel::maschine {
namespace {

using namespace test;

// Addresses shared by the cases below: the application side of the tunnel and the remote target.
const Adresse app = ip(198, 18, 0, 1);
const Adresse fern = ip(203, 0, 113, 10);

TEST(Pruefsumme, KnownIpv4HeaderSumsToTheTextbookValue) {
  std::vector<std::uint8_t> kopf{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                 0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  // falten returns the complemented folded sum (a valid header folds to 0, as the fragment test
  // relies on), so here it must equal the header's known checksum.
  EXPECT_EQ(falten(summe(kopf)), 0xb861);
}

// The incremental update must give exactly what a full recomputation gives, for any payload
// length (odd ones included) and any old and new addresses and ports.
TEST(Pruefsumme, IncrementalRewriteMatchesFullRecomputation) {
  // Fixed seed: the same 500 packets on every run.
  std::mt19937 zufall(7);
  for (int fall = 0; fall < 500; ++fall) {
    std::vector<std::uint8_t> nutz(zufall() % 1500);
    for (auto& b : nutz) b = static_cast<std::uint8_t>(zufall());
    auto d = tcpPaket(zufall(), static_cast<std::uint16_t>(zufall()), zufall(), static_cast<std::uint16_t>(zufall()),
                      flagge::ack, zufall(), zufall(), nutz);
    auto p = zerlegen(d).paket;
    ASSERT_TRUE(p);
    // All four fields get fresh random values; the result is valid only if the IP and TCP sums are
    // both adjusted.
    tcpUmschreiben(d, *p, zufall(), static_cast<std::uint16_t>(zufall()), zufall(),
                   static_cast<std::uint16_t>(zufall()));
    ASSERT_TRUE(zerlegen(d).paket) << "IP header checksum broken in case " << fall;
    ASSERT_TRUE(summenStimmen(d)) << "TCP checksum broken in case " << fall;
  }
}

// With checksum offload the field holds the folded pseudo-header sum, not inverted: a rewrite
// must leave exactly the open sum of the new addresses, and completing it must give a valid one.
TEST(Pruefsumme, OpenOffloadSumFollowsTheAddressesAndCompletes) {
  std::mt19937 zufall(3);
  for (int fall = 0; fall < 200; ++fall) {
    std::vector<std::uint8_t> nutz(zufall() % 3000);
    for (auto& b : nutz) b = static_cast<std::uint8_t>(zufall());
    Adresse q = zufall(), z = zufall();
    auto d = tcpPaket(q, 1, z, 2, flagge::ack, 1, 1, nutz);
    auto offen = [&](Adresse a, Adresse b) {
      // TCP segment length for the pseudo-header: the packet minus the 20-byte IP header that
      // tcpPaket writes.
      std::size_t laenge = d.size() - 20;
      // Pseudo-header sum: both addresses as 16-bit halves, the protocol number and the segment
      // length.
      std::uint32_t s = (a >> 16) + (a & 0xFFFF) + (b >> 16) + (b & 0xFFFF) + protokollTcp +
                        static_cast<std::uint32_t>(laenge);
      // falten complements, so complementing again leaves the plain folded sum that offload
      // expects in the field.
      return static_cast<std::uint16_t>(~falten(s));
    };
    // Offset 36 is the TCP checksum field: 20 bytes of IP header plus 16 into the TCP header.
    setze16(d, 36, offen(q, z));
    // Parsed with true, the offload case, since the field now holds an open sum rather than a
    // valid checksum.
    auto p = zerlegen(d, true).paket;
    ASSERT_TRUE(p);
    Adresse q2 = zufall(), z2 = zufall();
    tcpUmschreiben(d, *p, q2, static_cast<std::uint16_t>(zufall()), z2, static_cast<std::uint16_t>(zufall()));
    ASSERT_EQ(lies16(d, 36), offen(q2, z2)) << "case " << fall;
    auto p2 = zerlegen(d, true).paket;
    // Completing must turn the open sum into a full checksum over the payload.
    tcpSummeAbschliessen(d, *p2);
    ASSERT_TRUE(summenStimmen(d)) << "case " << fall;
  }
}

// One malformed case: a change to a valid packet, whether to start from a UDP packet, and the
// exact reason zerlegen must report.
struct Kaputt {
  const char* was;
  std::function<void(std::vector<std::uint8_t>&)> aendern;
  bool udp;
  std::string_view grund;
};

TEST(Zerlegen, RejectsMalformedAndUnwantedPackets) {
  const std::vector<Kaputt> faelle = {
      {"empty buffer", [](auto& d) { d.clear(); }, false, "leer"},
      {"IPv6", [](auto& d) { d[0] = 0x60; }, false, "IPv6"},
      {"version 5", [](auto& d) { d[0] = 0x55; }, false, "keine IP-Version 4"},
      {"shorter than an IPv4 header", [](auto& d) { d.resize(19); }, false, "zu kurz"},
      {"header length 16", [](auto& d) { d[0] = 0x44; ipSummeNeu(d); }, false, "IP-Kopflänge"},
      {"header length past the buffer", [](auto& d) { d.resize(24); d[0] = 0x4F; }, false, "IP-Kopflänge"},
      {"total length past the buffer", [](auto& d) { setze16(d, 2, static_cast<std::uint16_t>(d.size() + 1)); ipSummeNeu(d); }, false, "IP-Länge"},
      {"total length below the header", [](auto& d) { setze16(d, 2, 19); ipSummeNeu(d); }, false, "IP-Länge"},
      {"wrong header checksum", [](auto& d) { d[10] ^= 1; }, false, "IP-Prüfsumme"},
      {"first fragment (more fragments)", [](auto& d) { setze16(d, 6, 0x2000); ipSummeNeu(d); }, true, "Fragment"},
      {"later fragment (offset)", [](auto& d) { setze16(d, 6, 0x0010); ipSummeNeu(d); }, true, "Fragment"},
      {"ICMP", [](auto& d) { d[9] = 1; ipSummeNeu(d); }, false, "ICMP"},
      {"GRE", [](auto& d) { d[9] = 47; ipSummeNeu(d); }, false, "Protokoll"},
      {"TCP cut to 19 bytes", [](auto& d) { d.resize(39); setze16(d, 2, 39); ipSummeNeu(d); }, false, "TCP zu kurz"},
      {"TCP data offset 4", [](auto& d) { d[32] = 0x40; }, false, "TCP-Kopflänge"},
      {"TCP data offset past the packet", [](auto& d) { d[32] = 0xF0; }, false, "TCP-Kopflänge"},
      {"UDP cut to 7 bytes", [](auto& d) { d.resize(27); setze16(d, 2, 27); ipSummeNeu(d); }, true, "UDP zu kurz"},
      {"UDP length 7", [](auto& d) { setze16(d, 24, 7); }, true, "UDP-Länge"},
      {"UDP length past the packet", [](auto& d) { setze16(d, 24, 200); }, true, "UDP-Länge"},
      {"wrong UDP checksum", [](auto& d) { d[30] ^= 0xFF; }, true, "UDP-Prüfsumme"},
  };
  for (const auto& f : faelle) {
    // Base packets: a UDP datagram with a 5-byte payload or a bare SYN. The offsets in the cases
    // follow from this: 32 is the TCP data-offset byte, 24 the UDP length and 30 a payload byte
    // covered by the UDP checksum.
    auto d = f.udp ? udpPaket(app, 5000, fern, 53, {1, 2, 3, 4, 5}) : tcpPaket(app, 5000, fern, 80, flagge::syn);
    f.aendern(d);
    auto z = zerlegen(d);
    EXPECT_FALSE(z.paket) << f.was;
    // The reason must match exactly, which pins down the order of the checks; for example, the
    // 24-byte buffer with header length 60 fails on the header length before any checksum is read.
    EXPECT_EQ(z.grund, f.grund) << f.was;
  }
}

TEST(Zerlegen, ReadsTcpWithOptionsAndUdpWithoutChecksum) {
  // The 8 option bytes make a 28-byte TCP header, so the payload starts at 20 + 28 = 48.
  auto d = tcpPaket(app, 40000, fern, 443, flagge::psh | flagge::ack, 7, 9, {'a', 'b', 'c'},
                    {2, 4, 0x05, 0x78, 1, 1, 1, 0});
  d.push_back(0xEE);  // bytes past the total length are not part of the packet
  auto p = zerlegen(d).paket;
  ASSERT_TRUE(p);
  EXPECT_EQ(p->quelle, app);
  EXPECT_EQ(p->ziel, fern);
  EXPECT_EQ(p->quellPort, 40000);
  EXPECT_EQ(p->zielPort, 443);
  EXPECT_EQ(p->seq, 7u);
  EXPECT_EQ(p->ack, 9u);
  EXPECT_EQ(p->nutzAnfang, 48u);
  EXPECT_EQ(p->nutzLaenge, 3u);
  // The length comes from the total-length field, so the appended byte is excluded.
  EXPECT_EQ(p->laenge, d.size() - 1);

  // The last argument false builds the datagram without a checksum, which the parser must still
  // accept.
  auto u = zerlegen(udpPaket(app, 5353, fern, 53, {9, 8, 7}, false)).paket;
  ASSERT_TRUE(u);
  EXPECT_EQ(u->protokoll, protokollUdp);
  EXPECT_EQ(u->nutzLaenge, 3u);
}

// Expected values traced: a SYN at seq 1000 is acknowledged as 1001. A segment carrying ack 777
// gets a bare RST with seq 777. A FIN at seq 50 with 3 bytes is acknowledged as 50 + 3 + 1 = 54.
TEST(Rst, AnswersFollowTheResetRules) {
  struct Fall {
    const char* was;
    std::uint8_t flaggen;
    std::size_t nutz;
    std::uint32_t seq, ack;
    std::uint8_t rstFlaggen;
    std::uint32_t rstSeq, rstAck;
  };
  const Fall faelle[] = {
      {"SYN: acknowledges the SYN", flagge::syn, 0, 1000, 0, flagge::rst | flagge::ack, 0, 1001},
      {"segment with ACK: takes its ack as sequence", flagge::ack | flagge::psh, 5, 1000, 777, flagge::rst, 777, 0},
      {"FIN without ACK: acknowledges data and FIN", flagge::fin, 3, 50, 0, flagge::rst | flagge::ack, 0, 54},
  };
  for (const auto& f : faelle) {
    auto d = tcpPaket(app, 4000, fern, 80, f.flaggen, f.seq, f.ack, std::vector<std::uint8_t>(f.nutz, 'x'));
    // The parse result is dereferenced unchecked, since each built packet is valid.
    auto r = rstAntwort(*zerlegen(d).paket);
    ASSERT_TRUE(r) << f.was;
    std::vector<std::uint8_t> rv(r->begin(), r->end());
    auto p = zerlegen(rv).paket;
    ASSERT_TRUE(p) << f.was;
    EXPECT_TRUE(summenStimmen(rv)) << f.was;
    EXPECT_EQ(p->quelle, fern) << f.was;
    EXPECT_EQ(p->quellPort, 80) << f.was;
    EXPECT_EQ(p->ziel, app) << f.was;
    EXPECT_EQ(p->zielPort, 4000) << f.was;
    EXPECT_EQ(p->flaggen, f.rstFlaggen) << f.was;
    EXPECT_EQ(p->seq, f.rstSeq) << f.was;
    EXPECT_EQ(p->ack, f.rstAck) << f.was;
  }
  // An incoming RST gets no answer.
  EXPECT_FALSE(rstAntwort(*zerlegen(tcpPaket(app, 1, fern, 2, flagge::rst | flagge::ack)).paket))
      << "a reset is never answered";
}

TEST(UdpPakete, ComputedZeroChecksumGoesOutAsAllOnes) {
  // Choose the last payload word so that the checksum comes out as 0.
  std::vector<std::uint8_t> nutz{'d', 'n', 's', '!', 0, 0};
  // With the last payload word zero, the stored checksum s is the complement of the sum over
  // everything else.
  auto probe = udpPakete(fern, 53, app, 5000, nutz, 1400, 1);
  ASSERT_EQ(probe.size(), 1u);
  // Offset 26 is the UDP checksum field: 20 bytes of IP header plus 6.
  std::uint16_t s = lies16(probe[0], 26);
  nutz[4] = static_cast<std::uint8_t>(s >> 8);
  nutz[5] = static_cast<std::uint8_t>(s);
  // Putting s into that word adds sum plus its complement, 0xFFFF, so the computed checksum
  // becomes 0. UDP sends that as 0xFFFF, because 0 in the field means no checksum.
  auto pakete = udpPakete(fern, 53, app, 5000, nutz, 1400, 1);
  ASSERT_EQ(pakete.size(), 1u);
  EXPECT_EQ(lies16(pakete[0], 26), 0xFFFF);
  auto p = zerlegen(pakete[0]);
  ASSERT_TRUE(p.paket) << p.grund;  // the receiver's check accepts 0xFFFF
  EXPECT_EQ(p.paket->nutzLaenge, nutz.size());
}

TEST(UdpPakete, LargeReplyIsSplitIntoFragmentsThatReassemble) {
  std::vector<std::uint8_t> nutz(3000);
  for (std::size_t i = 0; i < nutz.size(); ++i) nutz[i] = static_cast<std::uint8_t>(i * 7);
  // 3000 payload bytes plus the 8-byte UDP header make 3008. At most 1380 data bytes fit under the
  // 1400 MTU, and a non-last fragment must carry a multiple of 8 (1376), so three fragments are
  // needed.
  auto pakete = udpPakete(fern, 53, app, 5000, nutz, 1400, 42);
  ASSERT_EQ(pakete.size(), 3u);
  std::vector<std::uint8_t> segment;
  for (std::size_t i = 0; i < pakete.size(); ++i) {
    const auto& f = pakete[i];
    EXPECT_LE(f.size(), 1400u);
    EXPECT_EQ(falten(summe(std::span(f.data(), 20))), 0) << "header checksum of fragment " << i;
    // Every fragment carries the identification passed in (42).
    EXPECT_EQ(lies16(f, 4), 42);
    // Flags and offset word: 0x2000 is more-fragments, and the low 13 bits are the offset in
    // 8-byte units.
    std::uint16_t feld = lies16(f, 6);
    EXPECT_EQ((feld & 0x2000) != 0, i + 1 < pakete.size()) << "more-fragments flag of fragment " << i;
    EXPECT_EQ(static_cast<std::size_t>(feld & 0x1FFF) * 8, segment.size()) << "offset of fragment " << i;
    EXPECT_EQ(lies16(f, 2), f.size());
    segment.insert(segment.end(), f.begin() + 20, f.end());
  }
  ASSERT_EQ(segment.size(), 8 + nutz.size());
  // The rebuilt segment, UDP header included, must check out against the pseudo-header.
  EXPECT_EQ(l4Pruefsumme(fern, app, protokollUdp, segment), 0);
  EXPECT_TRUE(std::equal(nutz.begin(), nutz.end(), segment.begin() + 8));
  // 65535 - 20 - 8 = 65507 payload bytes is the most one IPv4 packet holds; this is one more.
  EXPECT_TRUE(udpPakete(fern, 53, app, 5000, std::vector<std::uint8_t>(65535 - 27), 1400, 1).empty())
      << "a datagram that no IPv4 packet can hold is dropped";
}

TEST(SocksUdp, TakesOnlyUnfragmentedIpv4Datagrams) {
  struct Fall {
    const char* was;
    std::vector<std::uint8_t> daten;
    bool gut;
  };
  // Header layout: two reserved bytes, a fragment number, an address type (1 for IPv4), the
  // address, then a two-byte port.
  const Fall faelle[] = {
      {"IPv4 with data", {0, 0, 0, 1, 203, 0, 113, 10, 0, 53, 'x'}, true},
      {"IPv4, empty datagram", {0, 0, 0, 1, 203, 0, 113, 10, 0, 53}, true},
      {"header cut short", {0, 0, 0, 1, 203, 0, 113, 10, 0}, false},
      {"fragment number 1", {0, 0, 1, 1, 203, 0, 113, 10, 0, 53, 'x'}, false},
      {"reserved bytes set", {0, 1, 0, 1, 203, 0, 113, 10, 0, 53, 'x'}, false},
      {"domain name", {0, 0, 0, 3, 3, 'a', 'b', 'c', 0, 53, 'x'}, false},
      {"IPv6", {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}, false},
  };
  for (const auto& f : faelle) {
    auto d = socksUdpZerlegen(f.daten);
    EXPECT_EQ(d.has_value(), f.gut) << f.was;
  }
  // Round trip: a header from socksUdpKopf plus one byte parses back to the same target, port and
  // payload.
  auto k = socksUdpKopf(fern, 53);
  std::vector<std::uint8_t> kv(k.begin(), k.end());
  kv.push_back('y');
  auto d = socksUdpZerlegen(kv);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->quelle, fern);
  EXPECT_EQ(d->port, 53);
  EXPECT_EQ(d->nutzdaten.size(), 1u);
}

}  // namespace
}  // namespace volltunnel::maschine
