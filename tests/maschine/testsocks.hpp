// A SOCKS5 server for the engine's tests and benchmarks that is also the far end: CONNECT gives
// an echo (port 9: a sink that answers one byte at the end), UDP ASSOCIATE a relay that sends
// every datagram back with its header unchanged, so the reply comes from the target.
#pragma once
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace volltunnel::maschine::test {

using asio::ip::tcp;
using asio::ip::udp;
constexpr auto mitFehler = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::uint16_t abgelehnterPort = 81;  // CONNECTs to this port are refused (code 5)
constexpr std::uint16_t grossPort = 54;        // UDP: answers every datagram with 4000 bytes
constexpr std::uint16_t senkePort = 9;         // TCP: swallows everything, one byte at the end

class TestSocks {
 public:
  TestSocks() : lauscher_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io_, annehmen(), asio::detached);
    faden_ = std::thread([this] { io_.run(); });
  }
  ~TestSocks() {
    io_.stop();
    faden_.join();
  }
  std::uint16_t port() const { return lauscher_.local_endpoint().port(); }
  std::atomic<int> connects{0}, assoziationen{0};

 private:
  asio::awaitable<void> annehmen() {
    while (true) {
      auto [ec, s] = co_await lauscher_.async_accept(mitFehler);
      if (ec) co_return;
      asio::co_spawn(io_, sitzung(std::move(s)), asio::detached);
    }
  }

  asio::awaitable<void> sitzung(tcp::socket s) {
    std::array<std::uint8_t, 262> b{};
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(b, 2), mitFehler); ec) co_return;
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(b, b[1]), mitFehler); ec) co_return;
    std::uint8_t wahl[2] = {5, 0};
    co_await asio::async_write(s, asio::buffer(wahl), mitFehler);
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(b, 10), mitFehler); ec || b[3] != 1) co_return;
    std::uint16_t zielPort = static_cast<std::uint16_t>(b[8] << 8 | b[9]);
    if (b[1] == 3) {
      ++assoziationen;
      co_await relais(std::move(s));
      co_return;
    }
    ++connects;
    std::array<std::uint8_t, 10> antwort{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    if (zielPort == abgelehnterPort) antwort[1] = 5;
    co_await asio::async_write(s, asio::buffer(antwort), mitFehler);
    if (antwort[1] != 0) co_return;
    std::vector<std::uint8_t> puffer(65536);
    while (true) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(puffer), mitFehler);
      if (ec) break;
      if (zielPort == senkePort) continue;
      if (auto [ec2, m] = co_await asio::async_write(s, asio::buffer(puffer, n), mitFehler); ec2) co_return;
    }
    if (zielPort == senkePort) co_await asio::async_write(s, asio::buffer(puffer, 1), mitFehler);
    std::error_code egal;
    s.shutdown(tcp::socket::shutdown_send, egal);
    // Wait for the engine to close its side.
    co_await s.async_read_some(asio::buffer(puffer), mitFehler);
  }

  asio::awaitable<void> relais(tcp::socket steuer) {
    udp::socket u(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto hier = u.local_endpoint();
    auto a = hier.address().to_v4().to_bytes();
    std::array<std::uint8_t, 10> antwort{5, 0, 0, 1, a[0], a[1], a[2], a[3],
                                          static_cast<std::uint8_t>(hier.port() >> 8),
                                          static_cast<std::uint8_t>(hier.port())};
    co_await asio::async_write(steuer, asio::buffer(antwort), mitFehler);
    asio::co_spawn(io_, echo(u), asio::detached);
    std::uint8_t b[16];
    co_await steuer.async_read_some(asio::buffer(b), mitFehler);  // until the engine closes
    std::error_code egal;
    u.close(egal);
  }

  asio::awaitable<void> echo(udp::socket& u) {
    std::vector<std::uint8_t> puffer(65536);
    while (true) {
      udp::endpoint von;
      auto [ec, n] = co_await u.async_receive_from(asio::buffer(puffer), von, mitFehler);
      if (ec) co_return;
      std::size_t laenge = n;
      if (n >= 10 && (puffer[8] << 8 | puffer[9]) == grossPort) {
        laenge = 10 + 4000;
        for (std::size_t i = 10; i < laenge; ++i) puffer[i] = static_cast<std::uint8_t>(i);
      }
      co_await u.async_send_to(asio::buffer(puffer, laenge), von, mitFehler);
    }
  }

  asio::io_context io_;
  tcp::acceptor lauscher_;
  std::thread faden_;
};

}  // namespace volltunnel::maschine::test
