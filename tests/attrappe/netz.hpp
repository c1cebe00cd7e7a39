// Blocking loopback clients and servers for the stand-in's tests. Every read is bounded, so a
// fault shows as a failed expectation, not a hung test.
#pragma once
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <mutex>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <vector>

namespace attrappe::test {

using asio::ip::tcp;

inline void fristSetzen(tcp::socket& s, int sekunden = 5) {
  timeval tv{sekunden, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline tcp::socket verbinden(asio::io_context& io, std::uint16_t port, const char* host = "127.0.0.1") {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address(host), port));
  fristSetzen(s);
  return s;
}

inline void senden(tcp::socket& s, std::string_view daten) { asio::write(s, asio::buffer(daten.data(), daten.size())); }

// Exactly n bytes, or fewer when the peer closes or the bound passes.
inline std::string lesen(tcp::socket& s, std::size_t n) {
  std::string aus(n, '\0');
  asio::error_code f;
  std::size_t m = asio::read(s, asio::buffer(aus), f);
  aus.resize(m);
  return aus;
}

// Everything until the peer closes (or the bound passes).
inline std::string allesLesen(tcp::socket& s) {
  std::string aus;
  asio::error_code f;
  asio::read(s, asio::dynamic_buffer(aus), f);
  return aus;
}

inline std::string bytes(std::initializer_list<int> werte) {
  std::string aus;
  for (int w : werte) aus.push_back(static_cast<char>(w));
  return aus;
}

// A SOCKS5 CONNECT request to an IPv4 address on loopback.
inline std::string connectV4(std::uint16_t port, int kommando = 1) {
  return bytes({5, kommando, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff});
}

inline std::string connectName(const std::string& name, std::uint16_t port) {
  return bytes({5, 1, 0, 3, static_cast<int>(name.size())}) + name + bytes({port >> 8, port & 0xff});
}

// Greeting, method choice, request; returns the reply's first 4 bytes plus its address.
inline std::string socksAnfragen(tcp::socket& s, const std::string& anfrage) {
  senden(s, bytes({5, 1, 0}));
  if (lesen(s, 2) != bytes({5, 0})) return "Gruß abgelehnt";
  senden(s, anfrage);
  std::string kopf = lesen(s, 4);
  if (kopf.size() < 4) return kopf;
  std::size_t rest = kopf[3] == 4 ? 18 : 6;
  return kopf + lesen(s, rest);
}

// A server on loopback that runs `bedienen` for each connection on a thread of its own.
class TestServer {
 public:
  template <typename F>
  TestServer(F bedienen, const char* host = "127.0.0.1")
      : hoerer_(io_, tcp::endpoint(asio::ip::make_address(host), 0)) {
    faden_ = std::thread([this, bedienen] {
      while (true) {
        asio::error_code f;
        tcp::socket s(io_);
        hoerer_.accept(s, f);
        if (f || stopp_) return;
        fristSetzen(s);
        std::lock_guard lock(sperre_);
        arbeiter_.emplace_back([bedienen, s = std::move(s)]() mutable { bedienen(s); });
      }
    });
  }
  ~TestServer() {
    stopp_ = true;
    asio::error_code f;
    tcp::socket wecker(io_);
    wecker.connect(hoerer_.local_endpoint(), f);
    faden_.join();
    for (auto& a : arbeiter_) a.join();
  }
  std::uint16_t port() const { return hoerer_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor hoerer_;
  std::atomic<bool> stopp_{false};
  std::thread faden_;
  std::mutex sperre_;
  std::vector<std::thread> arbeiter_;
};

inline void echo(tcp::socket& s) {
  char p[4096];
  asio::error_code f;
  while (true) {
    std::size_t n = s.read_some(asio::buffer(p), f);
    if (f) break;
    asio::write(s, asio::buffer(p, n), f);
    if (f) break;
  }
  s.shutdown(tcp::socket::shutdown_send, f);
}

}  // namespace attrappe::test
