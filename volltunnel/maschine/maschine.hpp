// The TUN engine: turns a TUN device into SOCKS5 connections (TCP CONNECT, UDP ASSOCIATE).
// It never sets addresses or routes.
#pragma once
#include <memory>
#include <optional>
#include <string>

namespace volltunnel::maschine {

struct Konfiguration {
  std::string geraet;                 // "tun://utun233"
  std::string proxy;                  // "socks5://127.0.0.1:1085"
  int mtu = 1400;
  std::string protokollStufe = "warning";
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

 private:
  struct Innen;
  std::unique_ptr<Innen> innen_;
};

}  // namespace volltunnel::maschine
