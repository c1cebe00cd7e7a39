// IPv4 packets as the device hands them over: a strict parser for the TCP and UDP packets the
// engine handles, internet checksums (full and incremental), and the few packets the engine
// builds itself (TCP resets, UDP replies, the SOCKS5 UDP header).
// Everything read from the device is untrusted; the parser never reads past the buffer.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace volltunnel::maschine {

// IPv4 address in host byte order.
using Adresse = std::uint32_t;

constexpr std::uint8_t protokollTcp = 6;
constexpr std::uint8_t protokollUdp = 17;

namespace flagge {
constexpr std::uint8_t fin = 0x01;
constexpr std::uint8_t syn = 0x02;
constexpr std::uint8_t rst = 0x04;
constexpr std::uint8_t psh = 0x08;
constexpr std::uint8_t ack = 0x10;
}  // namespace flagge

// A parsed TCP or UDP packet over IPv4. Offsets point into the buffer that was parsed.
struct Paket {
  Adresse quelle = 0;
  Adresse ziel = 0;
  std::uint8_t protokoll = 0;
  std::size_t ipKopf = 0;   // IPv4 header length in bytes
  std::size_t laenge = 0;   // total length from the header (the buffer may be longer)
  std::uint16_t quellPort = 0;
  std::uint16_t zielPort = 0;
  // TCP
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flaggen = 0;
  // payload: TCP segment data or UDP datagram data
  std::size_t nutzAnfang = 0;
  std::size_t nutzLaenge = 0;
  // Checksum offload: the TCP/UDP checksum field holds only the folded pseudo-header sum; the
  // kernel completes it (or needs none, for local delivery).
  bool summeOffen = false;

  bool hat(std::uint8_t f) const { return (flaggen & f) != 0; }
};

// Why a packet was not taken; a fixed text for counters and debug lines.
struct Zerlegt {
  std::optional<Paket> paket;
  std::string_view grund;  // empty when paket is set
};

// Parses one packet. Takes only unfragmented IPv4 carrying TCP or UDP with consistent lengths
// and a correct IPv4 header checksum (and a correct UDP checksum when one is given and complete).
Zerlegt zerlegen(std::span<const std::uint8_t> daten, bool summeOffen = false);

// One's-complement sum of 16-bit big-endian words, not yet folded or inverted.
std::uint32_t summe(std::span<const std::uint8_t> daten, std::uint32_t start = 0);
// Folds and inverts: the checksum field value.
std::uint16_t falten(std::uint32_t summe);
// Checksum of a TCP or UDP segment including the pseudo header (checksum field as it is).
std::uint16_t l4Pruefsumme(Adresse quelle, Adresse ziel, std::uint8_t protokoll,
                           std::span<const std::uint8_t> segment);
// Incremental update when a 16-bit word changes from `alt` to `neu` (HC' = ~(~HC + ~m + m')).
std::uint16_t pruefsummeAnpassen(std::uint16_t pruefsumme, std::uint16_t alt, std::uint16_t neu);

// Rewrites addresses and ports of a parsed TCP packet in place and updates both checksums
// incrementally, so the cost does not depend on the payload. An open (offloaded) checksum
// covers only the pseudo header: only the address change goes into it.
void tcpUmschreiben(std::span<std::uint8_t> daten, const Paket& p, Adresse quelle,
                    std::uint16_t quellPort, Adresse ziel, std::uint16_t zielPort);

// Replaces an open (offloaded) TCP checksum by the complete one.
void tcpSummeAbschliessen(std::span<std::uint8_t> daten, Paket& p);

// The reset that answers a TCP packet, sent from its destination back to its source. None for a
// packet that is itself a reset (a reset is never answered).
using TcpRst = std::array<std::uint8_t, 40>;
std::optional<TcpRst> rstAntwort(const Paket& p);

// IPv4/UDP packets carrying `nutzdaten` from quelle to ziel. A packet longer than `mtu` is split
// into IPv4 fragments (the receiving kernel reassembles them). A computed UDP checksum of 0 is
// sent as 0xFFFF, since 0 would mean "no checksum".
std::vector<std::vector<std::uint8_t>> udpPakete(Adresse quelle, std::uint16_t quellPort, Adresse ziel,
                                                 std::uint16_t zielPort,
                                                 std::span<const std::uint8_t> nutzdaten,
                                                 std::size_t mtu, std::uint16_t kennung);

// The 10-byte header of a SOCKS5 UDP datagram with an IPv4 address.
std::array<std::uint8_t, 10> socksUdpKopf(Adresse ziel, std::uint16_t port);

// A SOCKS5 UDP datagram from the relay: only unfragmented ones with an IPv4 source are taken,
// since the reply must become an IPv4 packet.
struct SocksUdp {
  Adresse quelle = 0;
  std::uint16_t port = 0;
  std::span<const std::uint8_t> nutzdaten;
};
std::optional<SocksUdp> socksUdpZerlegen(std::span<const std::uint8_t> daten);

// Dotted text of an address, for log lines.
std::string adresseText(Adresse a);

}  // namespace volltunnel::maschine
