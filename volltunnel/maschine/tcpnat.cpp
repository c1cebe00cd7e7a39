/*
 * Keeps the TCP translation table. vomGeraet passes a device packet to vomKernel if it runs from
 * the listening socket to a private address, and to vonApp otherwise; a new SYN creates an entry
 * in state wartet. The engine then moves it on: verbunden or abgelehnt once the CONNECT is
 * answered, annehmen once the listening socket accepts, beendet when it is over. aufraeumen drops
 * expired entries. Each entry is found in eintraege_ by id, in vorwaerts_ by its tuple and in
 * rueckwaerts_ by its private address and port; wartende_ counts the entries in wartet.
 */
#include "tcpnat.hpp"

namespace volltunnel::maschine {

std::size_t TcpNat::TupelHash::operator()(const Tupel& t) const noexcept {
  std::uint64_t a = static_cast<std::uint64_t>(t.app) << 32 | t.ziel;
  std::uint64_t b = static_cast<std::uint64_t>(t.appPort) << 16 | t.zielPort;
  return std::hash<std::uint64_t>{}(a * 0x9E3779B97F4A7C15ULL ^ b);
}

// One round-robin cursor per private address, each starting at portVon.
TcpNat::TcpNat(NatEinstellungen e) : e_(e), naechsterPort_(e.privatAnzahl, e.portVon) {}

bool TcpNat::istPrivat(Adresse a) const { return a - e_.privatErste < e_.privatAnzahl; }

std::size_t TcpNat::aktive() const {
  std::size_t n = 0;
  for (const auto& [id, e] : eintraege_) n += e.zustand != Zustand::beendet;
  return n;
}

Aktion TcpNat::vomGeraet(std::span<std::uint8_t> daten, const Paket& p, Uhr::time_point jetzt) {
  // Only packets from L:l to a private address come from the kernel; while lauschPort_ is 0, no
  // packet is taken as such.
  if (p.quelle == e_.lokal && p.quellPort == lauschPort_ && lauschPort_ != 0 && istPrivat(p.ziel))
    return vomKernel(daten, p);
  return vonApp(daten, p, jetzt);
}

namespace {
Aktion verwerfen(std::string_view grund) {
  Aktion a;
  a.grund = grund;
  return a;
}
Aktion weiter() {
  Aktion a;
  a.art = Aktion::Art::weiter;
  return a;
}
Aktion rst(const Paket& p, std::string_view grund) {
  Aktion a;
  a.grund = grund;
  if (auto r = rstAntwort(p)) {
    a.art = Aktion::Art::antworten;
    a.antwort = *r;
  }
  return a;
}
}  // namespace

// The kernel's side of a translated connection: back to the application, from D:d.
Aktion TcpNat::vomKernel(std::span<std::uint8_t> daten, const Paket& p) {
  // The kernel sends to F:f, which is the key of rueckwaerts_.
  auto it = rueckwaerts_.find(schluessel(p.ziel, p.zielPort));
  if (it == rueckwaerts_.end()) return rst(p, "unbekannte Verbindung (Kernel)");
  const Eintrag& e = eintraege_.at(it->second);
  tcpUmschreiben(daten, p, e.tupel.ziel, e.tupel.zielPort, e.tupel.app, e.tupel.appPort);
  return weiter();
}

Aktion TcpNat::vonApp(std::span<std::uint8_t> daten, const Paket& p, Uhr::time_point jetzt) {
  Tupel t{p.quelle, p.quellPort, p.ziel, p.zielPort};
  // Only a bare SYN opens a connection; a SYN-ACK does not.
  bool syn = p.hat(flagge::syn) && !p.hat(flagge::ack);
  auto it = vorwaerts_.find(t);
  if (it != vorwaerts_.end()) {
    Eintrag& e = eintraege_.at(it->second);
    if (e.zustand == Zustand::wartet) {
      // Retransmitted SYNs wait for the same CONNECT; anything else has no peer yet.
      return verwerfen(syn ? "SYN wiederholt" : "Verbindung wartet");
    }
    if (e.zustand == Zustand::beendet && syn) {
      // The application reuses the four-tuple of a finished connection: a new connection. The
      // old entry keeps its private port until its linger ends.
      e.imVorwaerts = false;
      // The old entry no longer owns the tuple, so removing it later leaves the new entry's
      // mapping in place.
      vorwaerts_.erase(it);
      return neueVerbindung(daten, p, jetzt);
    }
    // Lingering entries are rewritten too, so late packets still reach the kernel's socket.
    tcpUmschreiben(daten, p, e.privat, e.privatPort, e_.lokal, lauschPort_);
    return weiter();
  }
  // A reset is never answered by a reset.
  if (p.hat(flagge::rst)) return verwerfen("RST ohne Verbindung");
  if (!syn) return rst(p, "unbekannte Verbindung");
  return neueVerbindung(daten, p, jetzt);
}

Aktion TcpNat::neueVerbindung(std::span<std::uint8_t> daten, const Paket& p, Uhr::time_point jetzt) {
  if (lauschPort_ == 0) return rst(p, "kein Lauscher");
  // Too many CONNECTs in flight: drop the SYN, the application sends it again shortly.
  if (wartende_ >= e_.wartendeHoechstens) return verwerfen("zu viele wartende");
  // A full table and a lack of free ports are answered with a reset, unlike the plain drop just
  // above.
  if (eintraege_.size() >= e_.eintraegeHoechstens) return rst(p, "Tabelle voll");
  auto privat = privatVergeben();
  if (!privat) return rst(p, "keine Ports frei");
  std::uint64_t id = naechsteId_++;
  Eintrag e;
  e.tupel = {p.quelle, p.quellPort, p.ziel, p.zielPort};
  e.privat = privat->first;
  e.privatPort = privat->second;
  // Only the IP total length is kept, without any padding behind it.
  e.syn.assign(daten.begin(), daten.begin() + static_cast<std::ptrdiff_t>(p.laenge));
  // The held SYN is injected later without the offload header: complete its checksum now.
  Paket synPaket = p;
  // A copy is completed, since tcpSummeAbschliessen clears summeOffen and p is const.
  tcpSummeAbschliessen(e.syn, synPaket);
  // Past this deadline, aufraeumen gives up the held SYN.
  e.frist = jetzt + e_.wartenHoechstens;
  vorwaerts_[e.tupel] = id;
  rueckwaerts_[schluessel(e.privat, e.privatPort)] = id;
  Aktion a;
  a.art = Aktion::Art::neu;
  a.id = id;
  a.tupel = e.tupel;
  eintraege_.emplace(id, std::move(e));
  ++wartende_;
  return a;
}

// Round-robin over the ports of the first address; the next address only when all ports of the
// ones before are taken. A port stays taken while its entry lives, linger included.
std::optional<std::pair<Adresse, std::uint16_t>> TcpNat::privatVergeben() {
  // Counted in 32 bits: 65535 - 1024 + 1 = 64512, and a full range of 65536 would not fit in 16
  // bits.
  std::uint32_t anzahlPorts = static_cast<std::uint32_t>(e_.portBis) - e_.portVon + 1;
  for (std::uint32_t i = 0; i < e_.privatAnzahl; ++i) {
    Adresse a = e_.privatErste + i;
    std::uint32_t& cursor = naechsterPort_[i];
    for (std::uint32_t versuch = 0; versuch < anzahlPorts; ++versuch) {
      auto port = static_cast<std::uint16_t>(cursor);
      // The cursor moves on before the check and wraps from portBis to portVon, so the next call
      // starts after the port just handed out.
      cursor = cursor >= e_.portBis ? e_.portVon : cursor + 1;
      // Each call starts again at the first address, so a later address is used only while every
      // port of the ones before it is taken.
      if (!rueckwaerts_.contains(schluessel(a, port))) return std::pair{a, port};
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> TcpNat::verbunden(std::uint64_t id) {
  auto it = eintraege_.find(id);
  // Only a waiting entry can connect; a repeated or unknown id yields nothing.
  if (it == eintraege_.end() || it->second.zustand != Zustand::wartet) return std::nullopt;
  Eintrag& e = it->second;
  e.zustand = Zustand::verbunden;
  --wartende_;
  std::vector<std::uint8_t> syn = std::move(e.syn);
  e.syn = {};
  auto z = zerlegen(syn);
  if (!z.paket) return std::nullopt;
  // The same rewrite as for later packets of the connection: to F:f → L:l.
  tcpUmschreiben(syn, *z.paket, e.privat, e.privatPort, e_.lokal, lauschPort_);
  return syn;
}

std::optional<TcpRst> TcpNat::abgelehnt(std::uint64_t id, Uhr::time_point jetzt) {
  auto it = eintraege_.find(id);
  if (it == eintraege_.end() || it->second.zustand != Zustand::wartet) return std::nullopt;
  auto z = zerlegen(it->second.syn);
  // Parsed before beendet, which clears the held SYN. The SYN is held unrewritten, so the reset
  // goes from D:d to A:a.
  std::optional<TcpRst> r = z.paket ? rstAntwort(*z.paket) : std::nullopt;
  beendet(id, jetzt);
  return r;
}

std::optional<TcpNat::Angenommen> TcpNat::annehmen(Adresse privat, std::uint16_t port) {
  auto it = rueckwaerts_.find(schluessel(privat, port));
  if (it == rueckwaerts_.end()) return std::nullopt;
  Eintrag& e = eintraege_.at(it->second);
  // Only an entry whose CONNECT succeeded can be accepted, and only once.
  if (e.zustand != Zustand::verbunden) return std::nullopt;
  e.zustand = Zustand::angenommen;
  return Angenommen{it->second, e.tupel};
}

void TcpNat::beendet(std::uint64_t id, Uhr::time_point jetzt) {
  auto it = eintraege_.find(id);
  if (it == eintraege_.end() || it->second.zustand == Zustand::beendet) return;
  if (it->second.zustand == Zustand::wartet) --wartende_;
  it->second.zustand = Zustand::beendet;
  it->second.syn = {};
  it->second.frist = jetzt + e_.nachlauf;
}

void TcpNat::entfernen(std::uint64_t id) {
  auto it = eintraege_.find(id);
  if (it == eintraege_.end()) return;
  if (it->second.zustand == Zustand::wartet) --wartende_;
  // Only the entry that still owns its tuple removes the forward mapping.
  if (it->second.imVorwaerts) vorwaerts_.erase(it->second.tupel);
  rueckwaerts_.erase(schluessel(it->second.privat, it->second.privatPort));
  eintraege_.erase(it);
}

std::vector<std::uint64_t> TcpNat::aufraeumen(Uhr::time_point jetzt) {
  std::vector<std::uint64_t> weg;
  for (const auto& [id, e] : eintraege_) {
    // Entries in verbunden or angenommen never expire here; they wait for beendet.
    if ((e.zustand == Zustand::beendet || e.zustand == Zustand::wartet) && e.frist <= jetzt)
      weg.push_back(id);
  }
  // Removal happens after the loop, since erasing from the map inside the range-for would
  // invalidate its iterator.
  for (auto id : weg) entfernen(id);
  return weg;
}

}  // namespace volltunnel::maschine
