// Everything the engine reads from the device or from a UDP relay, through the parser and the
// translation table: the first byte picks the path, the rest is the packet. The table is kept
// across inputs so later packets meet entries that earlier ones created.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "paket.hpp"
#include "tcpnat.hpp"

using namespace volltunnel::maschine;

namespace {

TcpNat& tabelle() {
  static TcpNat nat = [] {
    NatEinstellungen e;
    e.portVon = 60000;  // few ports: exhaustion and the next address are reached quickly
    e.privatAnzahl = 2;
    e.eintraegeHoechstens = 4096;
    TcpNat n(e);
    n.setzeLauschPort(41000);
    return n;
  }();
  return nat;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  if (groesse == 0) return 0;
  static auto jetzt = Uhr::time_point();
  jetzt += std::chrono::seconds(1);
  std::uint8_t wahl = daten[0];
  std::vector<std::uint8_t> paket(daten + 1, daten + groesse);

  if (wahl & 1) {
    // A datagram from the relay becomes packets towards the application.
    auto d = socksUdpZerlegen(paket);
    if (!d) return 0;
    std::size_t mtu = 576 + (wahl >> 1);
    auto pakete = udpPakete(d->quelle, d->port, 0xC6120001, 5000, d->nutzdaten, mtu, wahl);
    for (auto& p : pakete)
      if (p.size() > mtu) __builtin_trap();
    // An unfragmented reply must pass our own parser, checksum included.
    if (pakete.size() == 1 && !zerlegen(pakete[0]).paket) __builtin_trap();
    return 0;
  }
  auto z = zerlegen(paket);
  if (!z.paket) return 0;
  if (z.paket->nutzAnfang + z.paket->nutzLaenge > paket.size()) __builtin_trap();
  if (z.paket->protokoll != protokollTcp) return 0;
  auto& nat = tabelle();
  auto a = nat.vomGeraet(paket, *z.paket, jetzt);
  if (a.art == Aktion::Art::weiter && !zerlegen(paket).paket) __builtin_trap();  // rewriting keeps it valid
  if (a.art == Aktion::Art::neu) {
    switch (wahl >> 1 & 3) {
      case 0: nat.verbunden(a.id); break;
      case 1: nat.abgelehnt(a.id, jetzt); break;
      case 2: nat.beendet(a.id, jetzt); break;
      default: break;
    }
  }
  if ((wahl & 0xF0) == 0xF0) nat.aufraeumen(jetzt + std::chrono::minutes(5));
  return 0;
}
