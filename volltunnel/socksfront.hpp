// The helper's SOCKS5 front: the engine's connections come in here and are passed on to the
// phone's proxy (TCP pass-through, and the UDP bridge for UDP ASSOCIATE).
#pragma once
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
  void stoppen();

 private:
  struct Innen;
  std::unique_ptr<Innen> innen_;
};

}  // namespace volltunnel
