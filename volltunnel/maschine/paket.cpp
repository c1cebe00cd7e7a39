/*
 * Parses and builds IPv4 packets for the engine. zerlegen checks a raw device buffer and records
 * header offsets in a Paket; tcpUmschreiben and tcpSummeAbschliessen then edit that buffer in
 * place, while rstAntwort and udpPakete build new packets through ipKopfSchreiben. Every checksum
 * goes through summe (one's-complement accumulation) and falten (fold and invert), so a header
 * whose checksum field is correct gives 0 after falten. Fields are read and written big-endian by
 * offset with no bounds checks of their own: callers bound each offset first.
 */
#include "paket.hpp"

#include <algorithm>

namespace volltunnel::maschine {
namespace {

// Big-endian read; the caller guarantees that i + 1 (for lies32, i + 3) lies inside d.
std::uint16_t lies16(std::span<const std::uint8_t> d, std::size_t i) {
  return static_cast<std::uint16_t>(d[i] << 8 | d[i + 1]);
}
std::uint32_t lies32(std::span<const std::uint8_t> d, std::size_t i) {
  return static_cast<std::uint32_t>(d[i]) << 24 | static_cast<std::uint32_t>(d[i + 1]) << 16 |
         static_cast<std::uint32_t>(d[i + 2]) << 8 | d[i + 3];
}
void schreib16(std::span<std::uint8_t> d, std::size_t i, std::uint16_t w) {
  d[i] = static_cast<std::uint8_t>(w >> 8);
  d[i + 1] = static_cast<std::uint8_t>(w);
}
void schreib32(std::span<std::uint8_t> d, std::size_t i, std::uint32_t w) {
  schreib16(d, i, static_cast<std::uint16_t>(w >> 16));
  schreib16(d, i + 2, static_cast<std::uint16_t>(w));
}

// Pseudo-header sum, not folded; laenge is the TCP/UDP segment length (header plus data), and
// summe folds any carry later.
std::uint32_t pseudoSumme(Adresse quelle, Adresse ziel, std::uint8_t protokoll, std::size_t laenge) {
  return (quelle >> 16) + (quelle & 0xFFFF) + (ziel >> 16) + (ziel & 0xFFFF) + protokoll +
         static_cast<std::uint32_t>(laenge);
}

// Writes a 20-byte IPv4 header without options.
void ipKopfSchreiben(std::span<std::uint8_t> d, std::size_t gesamt, std::uint16_t kennung,
                     std::uint16_t fragmentFeld, std::uint8_t protokoll, Adresse quelle, Adresse ziel) {
  d[0] = 0x45;
  d[1] = 0;
  schreib16(d, 2, static_cast<std::uint16_t>(gesamt));
  schreib16(d, 4, kennung);
  schreib16(d, 6, fragmentFeld);
  d[8] = 64;
  d[9] = protokoll;
  // The checksum field must be zero while the header is summed, else its old value would enter the
  // new checksum.
  schreib16(d, 10, 0);
  schreib32(d, 12, quelle);
  schreib32(d, 16, ziel);
  schreib16(d, 10, falten(summe(d.first(20))));
}

}  // namespace

std::uint32_t summe(std::span<const std::uint8_t> daten, std::uint32_t start) {
  std::uint64_t s = start;
  std::size_t i = 0;
  // Pairs of bytes form big-endian words; the 64-bit accumulator keeps every carry until the
  // end-around fold below.
  for (; i + 1 < daten.size(); i += 2) s += static_cast<std::uint32_t>(daten[i] << 8 | daten[i + 1]);
  // An odd trailing byte counts as a word with a zero low byte.
  if (i < daten.size()) s += static_cast<std::uint32_t>(daten[i] << 8);
  while (s >> 32) s = (s & 0xFFFFFFFF) + (s >> 32);
  return static_cast<std::uint32_t>(s);
}

// Folding adds the carries back in: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF, inverted 0x0000, which is
// what a header summed together with its correct checksum yields.
std::uint16_t falten(std::uint32_t s) {
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(~s);
}

std::uint16_t l4Pruefsumme(Adresse quelle, Adresse ziel, std::uint8_t protokoll,
                           std::span<const std::uint8_t> segment) {
  // With the checksum field left as it is, a correct segment gives 0, which is how zerlegen checks
  // UDP.
  return falten(summe(segment, pseudoSumme(quelle, ziel, protokoll, segment.size())));
}

std::uint16_t pruefsummeAnpassen(std::uint16_t pruefsumme, std::uint16_t alt, std::uint16_t neu) {
  // The three 16-bit terms fit in 32 bits. Example: checksum 0x1234, word from 0x0001 to 0x0002:
  // 0xEDCB + 0xFFFE + 0x0002 = 0x1EDCB, folded 0xEDCC, inverted 0x1233, one less as expected.
  std::uint32_t s = static_cast<std::uint16_t>(~pruefsumme) + static_cast<std::uint32_t>(static_cast<std::uint16_t>(~alt)) + neu;
  return falten(s);
}

Zerlegt zerlegen(std::span<const std::uint8_t> d, bool summeOffen) {
  if (d.empty()) return {std::nullopt, "leer"};
  // The version nibble is checked before the length, so a short IPv6 packet still gets its own
  // reason.
  if ((d[0] >> 4) == 6) return {std::nullopt, "IPv6"};
  if ((d[0] >> 4) != 4) return {std::nullopt, "keine IP-Version 4"};
  if (d.size() < 20) return {std::nullopt, "zu kurz"};
  Paket p;
  p.summeOffen = summeOffen;
  p.ipKopf = static_cast<std::size_t>(d[0] & 0x0F) * 4;
  // The total length may be below d.size() (trailing padding); from here on, lengths come from the
  // headers, not the buffer.
  p.laenge = lies16(d, 2);
  if (p.ipKopf < 20 || p.ipKopf > d.size()) return {std::nullopt, "IP-Kopflänge"};
  if (p.laenge < p.ipKopf || p.laenge > d.size()) return {std::nullopt, "IP-Länge"};
  // Summed over the whole header including its checksum field, a correct header folds to 0.
  if (falten(summe(d.first(p.ipKopf))) != 0) return {std::nullopt, "IP-Prüfsumme"};
  // Fragments are dropped: the kernel fragments only datagrams larger than the tunnel's MTU,
  // which TCP (MSS) and the usual UDP users (DNS, QUIC, VPNs) avoid.
  if ((lies16(d, 6) & 0x3FFF) != 0) return {std::nullopt, "Fragment"};
  p.protokoll = d[9];
  p.quelle = lies32(d, 12);
  p.ziel = lies32(d, 16);
  // l4 ends at the IP total length, so padding after the packet is never taken as TCP or UDP data.
  auto l4 = d.subspan(p.ipKopf, p.laenge - p.ipKopf);
  if (p.protokoll == protokollTcp) {
    if (l4.size() < 20) return {std::nullopt, "TCP zu kurz"};
    // Data offset in 32-bit words, from the upper nibble of byte 12: 0x80 means 32 bytes, options
    // included.
    std::size_t tcpKopf = static_cast<std::size_t>(l4[12] >> 4) * 4;
    if (tcpKopf < 20 || tcpKopf > l4.size()) return {std::nullopt, "TCP-Kopflänge"};
    p.quellPort = lies16(l4, 0);
    p.zielPort = lies16(l4, 2);
    p.seq = lies32(l4, 4);
    p.ack = lies32(l4, 8);
    p.flaggen = l4[13];
    p.nutzAnfang = p.ipKopf + tcpKopf;
    p.nutzLaenge = l4.size() - tcpKopf;
    return {p, {}};
  }
  if (p.protokoll == protokollUdp) {
    if (l4.size() < 8) return {std::nullopt, "UDP zu kurz"};
    std::size_t udpLaenge = lies16(l4, 4);
    // The UDP length bounds the payload, not the IP length. A zero checksum field means the sender
    // gave none, and an open field holds only a partial sum, so neither is verified.
    if (udpLaenge < 8 || udpLaenge > l4.size()) return {std::nullopt, "UDP-Länge"};
    if (!summeOffen && lies16(l4, 6) != 0 && l4Pruefsumme(p.quelle, p.ziel, protokollUdp, l4.first(udpLaenge)) != 0)
      return {std::nullopt, "UDP-Prüfsumme"};
    p.quellPort = lies16(l4, 0);
    p.zielPort = lies16(l4, 2);
    p.nutzAnfang = p.ipKopf + 8;
    p.nutzLaenge = udpLaenge - 8;
    return {p, {}};
  }
  if (p.protokoll == 1) return {std::nullopt, "ICMP"};
  return {std::nullopt, "Protokoll"};
}

void tcpUmschreiben(std::span<std::uint8_t> d, const Paket& p, Adresse quelle, std::uint16_t quellPort,
                    Adresse ziel, std::uint16_t zielPort) {
  std::uint16_t ipSumme = lies16(d, 10);
  std::size_t t = p.ipKopf;
  std::uint16_t tcpSumme = lies16(d, t + 16);
  // Changes one 16-bit word and adjusts the sums for it; an unchanged word is skipped and leaves
  // the sums untouched.
  auto wort = [&](std::size_t i, std::uint16_t neu, bool imPseudokopf) {
    std::uint16_t alt = lies16(d, i);
    if (alt == neu) return;
    // Only the address words lie in the IP header; the ports are TCP words.
    if (imPseudokopf) ipSumme = pruefsummeAnpassen(ipSumme, alt, neu);
    if (!p.summeOffen) {
      // A complete TCP checksum covers the addresses (through the pseudo header) and the ports
      // alike.
      tcpSumme = pruefsummeAnpassen(tcpSumme, alt, neu);
    } else if (imPseudokopf) {
      // The open sum is not inverted: update it as the inverse of a complete one.
      tcpSumme = static_cast<std::uint16_t>(~pruefsummeAnpassen(static_cast<std::uint16_t>(~tcpSumme), alt, neu));
    }
    schreib16(d, i, neu);
  };
  wort(12, static_cast<std::uint16_t>(quelle >> 16), true);
  wort(14, static_cast<std::uint16_t>(quelle), true);
  wort(16, static_cast<std::uint16_t>(ziel >> 16), true);
  wort(18, static_cast<std::uint16_t>(ziel), true);
  wort(t, quellPort, false);
  wort(t + 2, zielPort, false);
  // The sums are written only after all words, each update having started from the value read at
  // the top.
  schreib16(d, 10, ipSumme);
  schreib16(d, t + 16, tcpSumme);
}

void tcpSummeAbschliessen(std::span<std::uint8_t> d, Paket& p) {
  if (!p.summeOffen) return;
  auto segment = d.subspan(p.ipKopf, p.laenge - p.ipKopf);
  // Zeroing the field first keeps the partial sum out of the full computation, and the call then
  // marks the packet complete, so a second call changes nothing.
  schreib16(segment, 16, 0);
  schreib16(segment, 16, l4Pruefsumme(p.quelle, p.ziel, protokollTcp, segment));
  p.summeOffen = false;
}

std::optional<TcpRst> rstAntwort(const Paket& p) {
  if (p.hat(flagge::rst)) return std::nullopt;
  TcpRst r{};
  std::span<std::uint8_t> d(r);
  // A 20-byte IP header (identification 0, don't-fragment set) and a 20-byte TCP header; the
  // window and the other fields stay zero from the array's initialisation.
  ipKopfSchreiben(d, r.size(), 0, 0x4000, protokollTcp, p.ziel, p.quelle);
  auto t = d.subspan(20);
  schreib16(t, 0, p.zielPort);
  schreib16(t, 2, p.quellPort);
  // A packet with ACK gets a plain RST whose sequence number is the acknowledgment it carried.
  if (p.hat(flagge::ack)) {
    schreib32(t, 4, p.ack);
    t[13] = flagge::rst;
  } else {
    // Otherwise the reset acknowledges everything the packet occupied: a SYN with seq 1000 and no
    // data gets ack 1001.
    std::uint32_t laenge = static_cast<std::uint32_t>(p.nutzLaenge) + (p.hat(flagge::syn) ? 1 : 0) +
                           (p.hat(flagge::fin) ? 1 : 0);
    schreib32(t, 8, p.seq + laenge);
    t[13] = flagge::rst | flagge::ack;
  }
  t[12] = 5 << 4;
  // The checksum field is still zero here, as l4Pruefsumme needs.
  schreib16(t, 16, l4Pruefsumme(p.ziel, p.quelle, protokollTcp, t));
  return r;
}

std::vector<std::vector<std::uint8_t>> udpPakete(Adresse quelle, std::uint16_t quellPort, Adresse ziel,
                                                 std::uint16_t zielPort, std::span<const std::uint8_t> nutzdaten,
                                                 std::size_t mtu, std::uint16_t kennung) {
  // An IP total length over 65535 cannot be expressed, so nothing is built.
  if (8 + nutzdaten.size() + 20 > 0xFFFF) return {};
  std::vector<std::uint8_t> segment(8 + nutzdaten.size());
  std::span<std::uint8_t> s(segment);
  schreib16(s, 0, quellPort);
  schreib16(s, 2, zielPort);
  schreib16(s, 4, static_cast<std::uint16_t>(segment.size()));
  std::copy(nutzdaten.begin(), nutzdaten.end(), segment.begin() + 8);
  std::uint16_t pruef = l4Pruefsumme(quelle, ziel, protokollUdp, s);
  schreib16(s, 6, pruef == 0 ? 0xFFFF : pruef);

  std::vector<std::vector<std::uint8_t>> pakete;
  // Fragment payloads are multiples of 8 bytes, except the last.
  std::size_t stueck = mtu > 28 ? ((mtu - 20) / 8) * 8 : 8;
  // MTU 1400 gives (1380 / 8) * 8 = 1376 bytes per fragment; a segment that fits with its IP
  // header is sent whole.
  if (segment.size() + 20 <= mtu) stueck = segment.size();
  // A 3008-byte segment at MTU 1400 gives fragments of 1376, 1376 and 256 bytes at offsets 0, 172
  // and 344 (8-byte units), with more-fragments set on the first two.
  for (std::size_t ab = 0; ab < segment.size() || pakete.empty(); ab += stueck) {
    std::size_t n = std::min(stueck, segment.size() - ab);
    bool weitere = ab + n < segment.size();
    std::vector<std::uint8_t> paket(20 + n);
    std::uint16_t feld = static_cast<std::uint16_t>((weitere ? 0x2000 : 0) | (ab / 8));
    // Every fragment carries the same kennung for reassembly. Only the first holds the UDP header,
    // whose checksum covers the whole datagram.
    ipKopfSchreiben(paket, paket.size(), kennung, feld, protokollUdp, quelle, ziel);
    std::copy_n(segment.begin() + static_cast<std::ptrdiff_t>(ab), n, paket.begin() + 20);
    pakete.push_back(std::move(paket));
  }
  return pakete;
}

std::array<std::uint8_t, 10> socksUdpKopf(Adresse ziel, std::uint16_t port) {
  std::array<std::uint8_t, 10> k{0, 0, 0, 1};
  schreib32(k, 4, ziel);
  schreib16(k, 8, port);
  return k;
}

std::optional<SocksUdp> socksUdpZerlegen(std::span<const std::uint8_t> d) {
  // Only fragment number 0 and address type 1 (IPv4) are accepted.
  if (d.size() < 10 || d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 1) return std::nullopt;
  // nutzdaten views into d and stays valid only as long as d does.
  return SocksUdp{lies32(d, 4), lies16(d, 8), d.subspan(10)};
}

std::string adresseText(Adresse a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

}  // namespace volltunnel::maschine
