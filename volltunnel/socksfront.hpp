// The helper's SOCKS5 front: the engine's connections come in here and are passed on to the
// phone's proxy (TCP pass-through, and the UDP bridge for UDP ASSOCIATE).
//
// CONNECT: the request goes to the phone's proxy byte for byte and its reply comes back byte
// for byte, then the two connections are piped. UDP ASSOCIATE: answered with 05 00 00 01,
// 127.0.0.1 and the port of a UDP relay socket of this association; the client sends RFC 1928
// UDP datagrams there from the same IP address as its control connection and gets the answers
// (RFC 1928 header with the remote source) from the same socket, sent to the address it sent
// from last. The association lasts as long as the control connection stays open. Any other
// command gets 05 07 00 01 00 00 00 00 00 00.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <system_error>

namespace volltunnel {

class SocksFront {
 public:
  SocksFront();
  ~SocksFront();  // stops
  SocksFront(const SocksFront&) = delete;
  SocksFront& operator=(const SocksFront&) = delete;

  // Listens on `lauschen` ("127.0.0.1:1085") and runs in threads of its own, passing every
  // connection on to the phone's proxy `proxy` ("127.0.0.1:1080"). Fails when it cannot listen.
  std::error_code starten(const std::string& lauschen, const std::string& proxy);
  // The actual listening address, "127.0.0.1:1085".
  std::string adresse() const;
  // Ends the listener, every connection and bridge, and the counters log.
  void stoppen();

  // How often the counters line is logged ("Zähler: …"); every 60 seconds unless set before
  // `starten`.
  void zaehlerTakt(std::chrono::milliseconds takt);

 private:
  struct Innen;
  std::unique_ptr<Innen> innen_;
};

}  // namespace volltunnel
