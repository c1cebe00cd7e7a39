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

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <thread>

namespace testhilfe {

// Blocking reads with a bound, for test code that plays a peer with plain sockets.
struct Gelesen {
  Bytes daten;
  bool ende = false;  // the peer closed (or reset) its sending side
};

inline Gelesen lesen(int fd, std::size_t hoechstens, std::chrono::milliseconds grenze = std::chrono::seconds(5)) {
  Gelesen g;
  auto bis = std::chrono::steady_clock::now() + grenze;
  while (g.daten.size() < hoechstens) {
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(bis - std::chrono::steady_clock::now());
    if (rest.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(rest.count())) <= 0) break;
    std::uint8_t puffer[65536];
    auto n = ::recv(fd, puffer, std::min(sizeof puffer, hoechstens - g.daten.size()), 0);
    if (n <= 0) {
      g.ende = true;
      break;
    }
    g.daten.insert(g.daten.end(), puffer, puffer + n);
  }
  return g;
}
inline Gelesen lesen(asio::ip::tcp::socket& s, std::size_t hoechstens,
                     std::chrono::milliseconds grenze = std::chrono::seconds(5)) {
  return lesen(s.native_handle(), hoechstens, grenze);
}
// Everything until the peer closes (bounded).
inline Gelesen bisEnde(asio::ip::tcp::socket& s, std::chrono::milliseconds grenze = std::chrono::seconds(5)) {
  return lesen(s.native_handle(), SIZE_MAX, grenze);
}

inline void schreiben(asio::ip::tcp::socket& s, const Bytes& b) { asio::write(s, asio::buffer(b)); }

// Polls `bedingung` until it holds or the bound passes.
inline bool warteBis(const std::function<bool()>& bedingung,
                     std::chrono::milliseconds grenze = std::chrono::seconds(5)) {
  auto bis = std::chrono::steady_clock::now() + grenze;
  while (!bedingung()) {
    if (std::chrono::steady_clock::now() > bis) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A scripted server on 127.0.0.1 (port 0): every accepted connection runs `skript` on a thread
// of its own with a blocking socket.
class SkriptServer {
 public:
  using Skript = std::function<void(asio::ip::tcp::socket&)>;
  explicit SkriptServer(Skript skript) : skript_(std::move(skript)) {
    lauscher_.open(asio::ip::tcp::v4());
    lauscher_.bind({asio::ip::make_address("127.0.0.1"), 0});
    lauscher_.listen();
    annehmen();
    faden_ = std::thread([this] { io_.run(); });
  }
  ~SkriptServer() {
    asio::post(io_, [this] { lauscher_.close(); });
    faden_.join();
    std::lock_guard sperre(mutex_);
    for (auto& t : skripte_) t.join();
  }
  std::string adresse() const { return "127.0.0.1:" + std::to_string(lauscher_.local_endpoint().port()); }
  std::uint16_t port() const { return lauscher_.local_endpoint().port(); }
  int verbindungen() const { return verbindungen_; }

 private:
  void annehmen() {
    lauscher_.async_accept([this](std::error_code f, asio::ip::tcp::socket s) {
      if (f) return;
      ++verbindungen_;
      auto geteilt = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      geteilt->non_blocking(false);
      {
        std::lock_guard sperre(mutex_);
        skripte_.emplace_back([this, geteilt] { skript_(*geteilt); });
      }
      annehmen();
    });
  }
  Skript skript_;
  asio::io_context io_;
  asio::ip::tcp::acceptor lauscher_{io_};
  std::thread faden_;
  std::mutex mutex_;
  std::vector<std::thread> skripte_;
  std::atomic<int> verbindungen_{0};
};

// Collects what the code under test writes to standard error (the helper's log).
class LogMitschnitt {
 public:
  LogMitschnitt() { testing::internal::CaptureStderr(); }
  ~LogMitschnitt() {
    if (!fertig_) testing::internal::GetCapturedStderr();
  }
  std::string text() {
    if (!fertig_) {
      text_ = testing::internal::GetCapturedStderr();
      fertig_ = true;
    }
    return text_;
  }

 private:
  bool fertig_ = false;
  std::string text_;
};

}  // namespace testhilfe
