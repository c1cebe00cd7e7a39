// PipeRWC: moves bytes both ways between two connections until both directions have ended.
// A direction that ends half-closes its destination's sending side (where the destination has
// one), so the peer sees end of stream while the other direction keeps flowing.
#pragma once
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/socket_base.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <memory>

namespace proto {

namespace detail {

// Copy buffers are lent only while data is in flight, so an idle pass-through holds none.
struct Puffer {
  static constexpr std::size_t groesse = 64 * 1024;
  std::unique_ptr<char[]> daten;
};
Puffer pufferLeihen();
void pufferZurueck(Puffer p);

template <typename Quelle, typename Ziel>
asio::awaitable<void> kopieren(Quelle& quelle, Ziel& ziel) {
  constexpr auto alsTupel = asio::experimental::as_tuple(asio::use_awaitable);
  std::error_code fehler;
  quelle.non_blocking(true, fehler);
  while (!fehler) {
    auto [wartFehler] = co_await quelle.async_wait(asio::socket_base::wait_read, alsTupel);
    if (wartFehler) break;
    Puffer p = pufferLeihen();
    std::size_t n = quelle.read_some(asio::buffer(p.daten.get(), Puffer::groesse), fehler);
    if (fehler == asio::error::would_block || fehler == asio::error::try_again) {
      fehler.clear();
      pufferZurueck(std::move(p));
      continue;
    }
    if (!fehler) {
      auto [schreibFehler, m] = co_await asio::async_write(ziel, asio::buffer(p.daten.get(), n), alsTupel);
      (void)m;
      fehler = schreibFehler;
    }
    pufferZurueck(std::move(p));
  }
  if constexpr (requires(std::error_code& f) { ziel.shutdown(asio::socket_base::shutdown_send, f); }) {
    std::error_code ignoriert;
    ziel.shutdown(asio::socket_base::shutdown_send, ignoriert);
  }
}

}  // namespace detail

// Runs the copy a→b and the copy b→a side by side and returns when both have ended. Never closes
// a or b; the caller does that afterwards.
template <typename A, typename B>
asio::awaitable<void> PipeRWC(A& a, B& b) {
  using namespace asio::experimental::awaitable_operators;
  co_await (detail::kopieren(b, a) && detail::kopieren(a, b));
}

}  // namespace proto
