// Small helpers for the helper's network tests: run a coroutine to its end with a bound, and
// make connected loopback TCP pairs.
#pragma once
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <exception>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace testhilfe {

inline constexpr auto alsTupel = asio::experimental::as_tuple(asio::use_awaitable);
using Bytes = std::vector<std::uint8_t>;

// Runs `aufgabe` on `io` until it returns (or the bound passes, which fails the test).
template <typename Aufgabe>
void laufen(asio::io_context& io, Aufgabe aufgabe, std::chrono::milliseconds grenze = std::chrono::seconds(10)) {
  bool fertig = false;
  std::exception_ptr ausnahme;
  asio::co_spawn(io, std::move(aufgabe), [&](std::exception_ptr e) {
    fertig = true;
    ausnahme = e;
  });
  io.restart();
  auto ende = std::chrono::steady_clock::now() + grenze;
  while (!fertig && std::chrono::steady_clock::now() < ende) io.run_one_until(ende);
  ASSERT_TRUE(fertig) << "coroutine did not finish in time";
  if (ausnahme) std::rethrow_exception(ausnahme);
}

// Two connected TCP sockets on 127.0.0.1.
inline std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> tcpPaar(asio::io_context& io) {
  asio::ip::tcp::acceptor lauscher(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket a(io);
  a.connect(lauscher.local_endpoint());
  asio::ip::tcp::socket b = lauscher.accept();
  return {std::move(a), std::move(b)};
}

inline Bytes bytes(std::initializer_list<int> werte) {
  Bytes b;
  for (int w : werte) b.push_back(static_cast<std::uint8_t>(w));
  return b;
}

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace testhilfe
