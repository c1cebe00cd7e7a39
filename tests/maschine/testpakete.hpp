// Builds well-formed IPv4 packets for the tests (correct lengths and checksums), so each case
// can break exactly one thing.
#pragma once
#include <cstdint>
#include <vector>

#include "paket.hpp"

namespace volltunnel::maschine::test {

// Packs the four octets into one value, first octet in the top byte: ip(198, 18, 0, 1) is
// 0xC6120001.
inline Adresse ip(int a, int b, int c, int d) {
  return static_cast<Adresse>(a) << 24 | static_cast<Adresse>(b) << 16 | static_cast<Adresse>(c) << 8 |
         static_cast<Adresse>(d);
}

// Writes w big-endian at offset i; lies16 reads it back the same way.
inline void setze16(std::vector<std::uint8_t>& d, std::size_t i, std::uint16_t w) {
  d[i] = static_cast<std::uint8_t>(w >> 8);
  d[i + 1] = static_cast<std::uint8_t>(w);
}
inline std::uint16_t lies16(const std::vector<std::uint8_t>& d, std::size_t i) {
  return static_cast<std::uint16_t>(d[i] << 8 | d[i + 1]);
}
// High half first, so 0x01020304 lands as bytes 1, 2, 3, 4.
inline void setze32(std::vector<std::uint8_t>& d, std::size_t i, std::uint32_t w) {
  setze16(d, i, static_cast<std::uint16_t>(w >> 16));
  setze16(d, i + 2, static_cast<std::uint16_t>(w));
}

// Recomputes the IPv4 header checksum after a test changed the header.
inline void ipSummeNeu(std::vector<std::uint8_t>& d) {
  // Header length is the low nibble of byte 0 in 32-bit words: 0x45 gives 20 bytes.
  std::size_t kopf = static_cast<std::size_t>(d[0] & 0x0F) * 4;
  // The checksum field must be zero while summing, or the old value would enter the new sum.
  setze16(d, 10, 0);
  setze16(d, 10, falten(summe(std::span(d.data(), kopf))));
}

inline std::vector<std::uint8_t> ipPaket(Adresse q, Adresse z, std::uint8_t protokoll,
                                         const std::vector<std::uint8_t>& l4) {
  // A 20-byte header without options; flags and fragment offset stay zero.
  std::vector<std::uint8_t> d(20 + l4.size());
  d[0] = 0x45;
  setze16(d, 2, static_cast<std::uint16_t>(d.size()));
  setze16(d, 4, 0x1234);
  d[8] = 64;
  d[9] = protokoll;
  setze32(d, 12, q);
  setze32(d, 16, z);
  std::copy(l4.begin(), l4.end(), d.begin() + 20);
  // Computed last, after every header field is set.
  ipSummeNeu(d);
  return d;
}

inline std::vector<std::uint8_t> tcpPaket(Adresse q, std::uint16_t qp, Adresse z, std::uint16_t zp,
                                          std::uint8_t flaggen, std::uint32_t seq = 1000, std::uint32_t ack = 0,
                                          std::vector<std::uint8_t> nutz = {},
                                          std::vector<std::uint8_t> optionen = {}) {
  std::vector<std::uint8_t> t(20 + optionen.size());
  setze16(t, 0, qp);
  setze16(t, 2, zp);
  setze32(t, 4, seq);
  setze32(t, 8, ack);
  // Data offset in 32-bit words in the upper nibble: no options gives 5 << 4 = 0x50; the division
  // truncates, so options need a multiple of 4 bytes for the offset to be exact.
  t[12] = static_cast<std::uint8_t>((20 + optionen.size()) / 4 << 4);
  t[13] = flaggen;
  setze16(t, 14, 65535);
  std::copy(optionen.begin(), optionen.end(), t.begin() + 20);
  t.insert(t.end(), nutz.begin(), nutz.end());
  // The checksum field is still zero here and the payload is already appended, so the sum covers
  // header, options and data.
  setze16(t, 16, l4Pruefsumme(q, z, protokollTcp, t));
  return ipPaket(q, z, protokollTcp, t);
}

inline std::vector<std::uint8_t> udpPaket(Adresse q, std::uint16_t qp, Adresse z, std::uint16_t zp,
                                          std::vector<std::uint8_t> nutz, bool mitSumme = true) {
  std::vector<std::uint8_t> u(8);
  setze16(u, 0, qp);
  setze16(u, 2, zp);
  setze16(u, 4, static_cast<std::uint16_t>(8 + nutz.size()));
  u.insert(u.end(), nutz.begin(), nutz.end());
  // Without a checksum the field stays 0; a computed 0 is sent as 0xFFFF because 0 in UDP means no
  // checksum.
  if (mitSumme) {
    std::uint16_t s = l4Pruefsumme(q, z, protokollUdp, u);
    setze16(u, 6, s == 0 ? 0xFFFF : s);
  }
  return ipPaket(q, z, protokollUdp, u);
}

// Both checksums of a parsed TCP packet verify.
inline bool summenStimmen(const std::vector<std::uint8_t>& d) {
  auto z = zerlegen(d);
  if (!z.paket) return false;
  // Transport segment from the end of the IP header up to the stated total length; summed with its
  // stored checksum it gives 0 when it is correct.
  auto l4 = std::span(d.data() + z.paket->ipKopf, z.paket->laenge - z.paket->ipKopf);
  return l4Pruefsumme(z.paket->quelle, z.paket->ziel, z.paket->protokoll, l4) == 0;
}

}  // namespace volltunnel::maschine::test
