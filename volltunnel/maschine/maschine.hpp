// The TUN engine: turns a TUN device into SOCKS5 connections (TCP CONNECT, UDP ASSOCIATE).
// It never sets addresses or routes.
//
// TCP is handed to the system's own TCP stack: a connection from the device is rewritten to
// reach the engine's listening socket on the tunnel's address (198.18.0.1) from a private
// address of 198.18.0.0/15 (first 198.18.0.2, the peer address, which the helper's interface
// set-up routes into the device; further addresses 198.18.0.3… are used only when the ports of
// one run short and must be routed into the device too). UDP is relayed in user space, one UDP
// association per application socket.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace volltunnel::maschine {

struct Konfiguration {
  std::string geraet;                 // "tun://utun233"
  std::string proxy;                  // "socks5://127.0.0.1:1085"
  int mtu = 1400;
  std::string protokollStufe = "warning";  // debug, info, warning, error, silent
  // How long a finished TCP connection keeps its entry (and its private port).
  std::chrono::milliseconds nachlauf = std::chrono::minutes(2);
  // A UDP association idle this long is closed.
  std::chrono::milliseconds udpLeerlauf = std::chrono::seconds(60);
  // Linux: checksum and segmentation offload on the device (TCP segments up to 64 KiB).
  bool auslagern = true;
};

// What the engine holds right now.
struct Stand {
  std::string geraet;              // the device's actual name
  std::size_t tcpEintraege = 0;    // translation entries, lingering ones included
  std::size_t tcpAktiv = 0;        // entries of connections not yet finished
  std::size_t tcpVerbindungen = 0; // CONNECTs in flight, accepted-to-be and piping connections
  std::size_t udpFluesse = 0;      // UDP associations
  std::uint64_t verworfen = 0;     // packets dropped since the start
};

class Maschine {
 public:
  Maschine();
  ~Maschine();  // stops
  Maschine(const Maschine&) = delete;
  Maschine& operator=(const Maschine&) = delete;

  // Stores the configuration for the next start.
  void einfuegen(const Konfiguration& konfiguration);
  // Opens the device and starts relaying in threads of its own. On failure returns the
  // engine's own fatal line (the helper writes it and ends with status 1).
  std::optional<std::string> start();
  // Closes the device and ends the relaying; safe to call twice or without a start.
  void stopp();

  Stand stand() const;

 private:
  struct Innen;
  std::unique_ptr<Innen> innen_;
};

}  // namespace volltunnel::maschine
