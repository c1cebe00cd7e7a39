/*
 * Tests socksConnect and socksAssoziieren against Skript, a proxy thread that accepts one
 * connection on a loopback port, reads the client's first 13 bytes, writes a scripted reply and
 * closes. Each case builds a fresh Skript first, so its listener exists before the coroutine
 * connects. The coroutine then runs to completion on its own io_context through a future. The test
 * checks the returned error text or relay endpoint, together with the bytes the proxy read. The
 * Skript destructor joins the thread at the end of each iteration.
 */
#include "socksklient.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <thread>

namespace volltunnel::maschine {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// A proxy that reads the engine's greeting and request (sent together, 13 bytes), answers with
// the scripted bytes and closes. Returns what it read.
struct Skript {
  asio::io_context io;
  tcp::acceptor lauscher{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  // Sized to the 13 bytes expected; asio::read fills exactly this many or stops with an error, so
  // a shorter request leaves trailing zeros.
  Bytes gelesen = Bytes(13);
  std::thread faden;

  explicit Skript(Bytes antwort) {
    faden = std::thread([this, antwort] {
      std::error_code ec;
      auto s = lauscher.accept(ec);
      if (ec) return;
      asio::read(s, asio::buffer(gelesen), ec);
      // The reply is written whatever was read; s is destroyed when the lambda returns, closing
      // the connection right after the scripted bytes, so a short script reads as a reply cut off.
      asio::write(s, asio::buffer(antwort), ec);
    });
  }
  ~Skript() { faden.join(); }
  tcp::endpoint ort() const { return lauscher.local_endpoint(); }
};

TEST(SocksKlient, ConnectAcceptsEveryReplyAddressFormAndReportsFailures) {
  struct Fall {
    const char* was;
    Bytes antwort;
    std::string fehler;  // empty: success
  };
  const Fall faelle[] = {
      {"IPv4 bound address", {5, 0, 5, 0, 0, 1, 10, 0, 0, 1, 0, 80}, ""},
      {"domain bound address", {5, 0, 5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 80}, ""},
      {"IPv6 bound address", {5, 0, 5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}, ""},
      {"refused with code 5", {5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, "SOCKS-Code 5"},
      {"general failure of the front", {5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}, "SOCKS-Code 1"},
      {"authentication demanded", {5, 2}, "Vorsatz verlangt Anmeldung"},
      {"closed after the method choice", {5, 0}, "keine Antwort"},
      {"reply cut inside the address", {5, 0, 5, 0, 0, 1, 10, 0}, "Antwort abgebrochen"},
      {"unknown address type", {5, 0, 5, 0, 0, 9, 0, 0}, "keine SOCKS5-Antwort"},
      {"not SOCKS5", {5, 0, 4, 90, 0, 1, 0, 0, 0, 0, 0, 0}, "keine SOCKS5-Antwort"},
  };
  for (const auto& f : faelle) {
    Skript skript(f.antwort);
    asio::io_context io;
    tcp::socket s(io);
    auto zukunft = asio::co_spawn(io, socksConnect(s, skript.ort(), 0xCB00710A, 443), asio::use_future);
    io.run();
    std::string fehler = zukunft.get();
    if (f.fehler.empty()) {
      EXPECT_EQ(fehler, "") << f.was;
    } else {
      EXPECT_NE(fehler.find(f.fehler), std::string::npos) << f.was << ": " << fehler;
    }
    // Checked for failing cases too: greeting 5, 1, 0, then request 5, 1, 0, 1 with the target
    // address and port.
    EXPECT_EQ(skript.gelesen, (Bytes{5, 1, 0, 5, 1, 0, 1, 203, 0, 113, 10, 1, 187})) << f.was;
  }
}

TEST(SocksKlient, AssociateTakesTheRelayAddressOrTheProxysOwn) {
  struct Fall {
    const char* was;
    Bytes antwort;
    std::string relais;  // "" for an error
  };
  const Fall faelle[] = {
      {"relay on loopback", {5, 0, 5, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x39}, "127.0.0.1:12345"},
      {"unspecified address means the proxy's", {5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0x30, 0x39}, "127.0.0.1:12345"},
      {"relay given as a name", {5, 0, 5, 0, 0, 3, 1, 'r', 0x30, 0x39}, ""},
      {"relay without port", {5, 0, 5, 0, 0, 1, 127, 0, 0, 1, 0, 0}, ""},
      {"refused", {5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0}, ""},
  };
  for (const auto& f : faelle) {
    Skript skript(f.antwort);
    asio::io_context io;
    tcp::socket s(io);
    auto zukunft = asio::co_spawn(io, socksAssoziieren(s, skript.ort()), asio::use_future);
    io.run();
    auto r = zukunft.get();
    if (f.relais.empty()) {
      EXPECT_TRUE(std::holds_alternative<std::string>(r)) << f.was;
    } else {
      // gtest builds the streamed message only when the assertion fails, and then r holds the
      // error text, so std::get<std::string> does not throw here.
      ASSERT_TRUE(std::holds_alternative<udp::endpoint>(r)) << f.was << ": " << std::get<std::string>(r);
      auto e = std::get<udp::endpoint>(r);
      EXPECT_EQ(e.address().to_string() + ":" + std::to_string(e.port()), f.relais) << f.was;
    }
    // Byte 4 is the command of the request after the 3-byte greeting; 3 is UDP ASSOCIATE.
    EXPECT_EQ(skript.gelesen[4], 3) << f.was << ": UDP ASSOCIATE";
  }
}

}  // namespace
}  // namespace volltunnel::maschine
