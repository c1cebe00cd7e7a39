// The TCP translation table. A connection that an application opens into the tunnel
// (A:a → D:d) is handed to the system's own TCP stack: its packets are rewritten to come from a
// private address of the tunnel range (F:f) and to go to the engine's listening socket (L:l),
// and the kernel's answers are rewritten back to come from D:d. The engine accepts the
// connection on L:l, learns D:d from this table and pipes it through a SOCKS5 CONNECT.
//
// The SYN is held until the proxy has answered the CONNECT, so a refusal reaches the
// application as a reset to its SYN ("connection refused"), not as a reset after a handshake.
//
// Pure logic without sockets or locks; the engine serialises calls.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "paket.hpp"

namespace volltunnel::maschine {

using Uhr = std::chrono::steady_clock;

struct Tupel {
  Adresse app = 0;
  std::uint16_t appPort = 0;
  Adresse ziel = 0;
  std::uint16_t zielPort = 0;
  bool operator==(const Tupel&) const = default;
};

struct NatEinstellungen {
  Adresse lokal = 0xC6120001;         // 198.18.0.1, the tunnel's own address
  Adresse privatErste = 0xC6120002;   // 198.18.0.2, first private source (the peer address)
  std::uint32_t privatAnzahl = 16;    // further addresses only when the ports of one run short
  std::uint16_t portVon = 1024;
  std::uint16_t portBis = 65535;
  std::chrono::milliseconds nachlauf = std::chrono::minutes(2);  // entry life after the connection
  std::chrono::milliseconds wartenHoechstens = std::chrono::seconds(30);  // SYN held at most
  std::size_t eintraegeHoechstens = 65536;
  std::size_t wartendeHoechstens = 1024;  // CONNECTs in flight
};

struct Aktion {
  enum class Art {
    verwerfen,    // drop the packet
    weiter,       // the packet was rewritten in place: write it back into the device
    antworten,    // write `antwort` into the device (a reset)
    neu,          // new connection: open a CONNECT for `id` to tupel.ziel:zielPort
  };
  Art art = Art::verwerfen;
  TcpRst antwort{};
  std::uint64_t id = 0;
  Tupel tupel{};
  std::string_view grund;  // for drops and resets
};

class TcpNat {
 public:
  explicit TcpNat(NatEinstellungen e = {});

  // The port of the engine's listening socket on `lokal`.
  void setzeLauschPort(std::uint16_t port) { lauschPort_ = port; }

  // A TCP packet read from the device (parsed as `p` from `daten`).
  Aktion vomGeraet(std::span<std::uint8_t> daten, const Paket& p, Uhr::time_point jetzt);

  // The CONNECT for `id` succeeded: the held SYN, rewritten for the listening socket.
  std::optional<std::vector<std::uint8_t>> verbunden(std::uint64_t id);
  // The CONNECT for `id` failed: the reset that answers the application's SYN.
  std::optional<TcpRst> abgelehnt(std::uint64_t id, Uhr::time_point jetzt);
  // The listening socket accepted a connection from F:f: its entry, if it is one of ours and
  // waits for exactly this.
  struct Angenommen {
    std::uint64_t id;
    Tupel tupel;
  };
  std::optional<Angenommen> annehmen(Adresse privat, std::uint16_t port);
  // The connection of `id` is over; the entry lingers so late packets still find their way and
  // its private port is not handed out again meanwhile.
  void beendet(std::uint64_t id, Uhr::time_point jetzt);
  // Removes lingering entries whose time is up; gives up SYNs held too long (their ids are
  // returned so the engine can drop what it holds for them).
  std::vector<std::uint64_t> aufraeumen(Uhr::time_point jetzt);

  std::size_t eintraege() const { return eintraege_.size(); }
  std::size_t aktive() const;

 private:
  enum class Zustand { wartet, verbunden, angenommen, beendet };
  struct Eintrag {
    Tupel tupel;
    Adresse privat = 0;
    std::uint16_t privatPort = 0;
    Zustand zustand = Zustand::wartet;
    std::vector<std::uint8_t> syn;  // held until the CONNECT is answered
    Uhr::time_point frist;          // wartet: give up; beendet: remove
    bool imVorwaerts = true;        // still the entry for its tupel
  };
  struct TupelHash {
    std::size_t operator()(const Tupel& t) const noexcept;
  };

  Aktion vonApp(std::span<std::uint8_t> daten, const Paket& p, Uhr::time_point jetzt);
  Aktion vomKernel(std::span<std::uint8_t> daten, const Paket& p);
  Aktion neueVerbindung(std::span<std::uint8_t> daten, const Paket& p, Uhr::time_point jetzt);
  std::optional<std::pair<Adresse, std::uint16_t>> privatVergeben();
  bool istPrivat(Adresse a) const;
  static std::uint64_t schluessel(Adresse a, std::uint16_t port) {
    return static_cast<std::uint64_t>(a) << 16 | port;
  }
  void entfernen(std::uint64_t id);

  NatEinstellungen e_;
  std::uint16_t lauschPort_ = 0;
  std::uint64_t naechsteId_ = 1;
  std::size_t wartende_ = 0;
  std::map<std::uint64_t, Eintrag> eintraege_;
  std::unordered_map<Tupel, std::uint64_t, TupelHash> vorwaerts_;
  std::unordered_map<std::uint64_t, std::uint64_t> rueckwaerts_;  // schluessel(F, f) → id
  std::vector<std::uint32_t> naechsterPort_;                      // round-robin cursor per address
};

}  // namespace volltunnel::maschine
