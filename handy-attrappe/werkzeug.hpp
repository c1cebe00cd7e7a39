// Small pieces every service of the stand-in uses: error-returning awaits, a time bound
// joined to a piece of work, and a wake-up signal between coroutines of one thread.
#pragma once
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace attrappe {

// Expected failures (end of stream, reset, refused) come back as values, not exceptions.
inline constexpr auto mitFehler = asio::experimental::as_tuple(asio::use_awaitable);

// Runs the work with a time bound; nothing when the bound passed first (the work is cancelled).
template <typename T>
asio::awaitable<std::optional<T>> mitFrist(asio::awaitable<T> arbeit, std::chrono::steady_clock::duration frist) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer wecker(co_await asio::this_coro::executor, frist);
  auto ergebnis = co_await (std::move(arbeit) || wecker.async_wait(mitFehler));
  if (ergebnis.index() == 0) co_return std::move(std::get<0>(ergebnis));
  co_return std::nullopt;
}

// Wakes one waiting coroutine; a wake-up that comes before the wait is kept.
// Only for coroutines on one thread (the stand-in runs on one).
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : wecker_(ex, asio::steady_timer::time_point::max()) {}
  void wecken() {
    gesetzt_ = true;
    wecker_.cancel();
  }
  asio::awaitable<void> warten() {
    if (!gesetzt_) co_await wecker_.async_wait(mitFehler);
    gesetzt_ = false;
    wecker_.expires_at(asio::steady_timer::time_point::max());
  }

 private:
  asio::steady_timer wecker_;
  bool gesetzt_ = false;
};

// Reads and drops what the peer sends, up to a limit, until it ends its side.
inline asio::awaitable<bool> verwerfen(asio::ip::tcp::socket& s) {
  char rest[4096];
  for (std::size_t gelesen = 0; gelesen < 1024 * 1024;) {
    auto [f, n] = co_await s.async_read_some(asio::buffer(rest), mitFehler);
    if (f) break;
    gelesen += n;
  }
  co_return true;
}

// Closes after an answer without losing it: closing a socket with unread input makes the
// kernel reset the connection, and the peer may then never see the answer (a refusal, an
// error status). So shut our side, take what the peer still sends for a short while, close.
inline asio::awaitable<void> sanftSchliessen(asio::ip::tcp::socket& s) {
  using namespace std::chrono_literals;
  if (!s.is_open()) co_return;
  asio::error_code ignoriert;
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ignoriert);
  co_await mitFrist(verwerfen(s), 2s);
  s.close(ignoriert);
}

// host:port (IPv6 in brackets) for log lines.
inline std::string endpunktText(const asio::ip::tcp::endpoint& e) {
  auto a = e.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port());
}

}  // namespace attrappe
