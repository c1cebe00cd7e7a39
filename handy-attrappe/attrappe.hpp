// The whole stand-in on one io_context: the API, the proxy, and when asked for, the
// exit-address service and the emulated adb device.
#pragma once
#include "handystand.hpp"
#include "optionen.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace attrappe {

class Attrappe {
 public:
  explicit Attrappe(Optionen optionen);
  ~Attrappe();

  // Opens every listener and starts serving on the io_context; an error text (naming the
  // port) when a listener cannot be opened. Nothing is served until the context runs.
  std::optional<std::string> starten(asio::io_context& io);

  // The ports actually bound (port 0 in the options lets the system choose).
  std::uint16_t apiPort() const { return apiPort_; }
  std::uint16_t socksPort() const { return socksPort_; }
  std::optional<std::uint16_t> adbPort() const { return adbPort_; }
  std::optional<std::uint16_t> austrittPort() const { return austrittPort_; }

  // The line that tells a watcher the stand-in is ready, with the bound ports.
  std::string bereitZeile() const;

  HandyStand& stand() { return stand_; }

 private:
  Optionen optionen_;
  HandyStand stand_;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> hoerer_;
  std::uint16_t apiPort_ = 0, socksPort_ = 0;
  std::optional<std::uint16_t> adbPort_, austrittPort_;
};

}  // namespace attrappe
