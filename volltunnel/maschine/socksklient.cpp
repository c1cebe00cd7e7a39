/*
 * Runs the SOCKS5 exchange over a TCP socket inside an asio coroutine. austausch connects and
 * sends greeting and request in one write. It then reads the method choice and the reply in stages
 * whose lengths depend on the address type. socksConnect and socksAssoziieren only interpret its
 * Antwort, and every failure comes back as text, never as an exception.
 */
#include "socksklient.hpp"

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace volltunnel::maschine {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
// Awaited operations yield their error code in a tuple instead of throwing.
constexpr auto mitFehler = asio::experimental::as_tuple(asio::use_awaitable);

struct Antwort {
  std::string fehler;
  asio::ip::address adresse;
  std::uint16_t port = 0;
  std::uint8_t atyp = 0;
};

// Sends greeting and request together, then reads the method choice and the reply.
asio::awaitable<Antwort> austausch(tcp::socket& s, tcp::endpoint proxy, std::uint8_t kommando, Adresse ziel,
                                   std::uint16_t port) {
  Antwort a;
  if (auto [ec] = co_await s.async_connect(proxy, mitFehler); ec) {
    a.fehler = "Vorsatz nicht erreichbar: " + ec.message();
    co_return a;
  }
  // Greeting: version 5, one method, 0 (no authentication). Request: version 5, command, reserved
  // 0, address type 1, four address bytes and the port, all big-endian.
  std::array<std::uint8_t, 13> anfrage{5, 1, 0, 5, kommando, 0, 1,
                                       static_cast<std::uint8_t>(ziel >> 24), static_cast<std::uint8_t>(ziel >> 16),
                                       static_cast<std::uint8_t>(ziel >> 8), static_cast<std::uint8_t>(ziel),
                                       static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(anfrage), mitFehler); ec) {
    a.fehler = "Anfrage: " + ec.message();
    co_return a;
  }
  std::array<std::uint8_t, 4> kopf{};
  // Only the two bytes of the method choice are read into kopf here.
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(kopf, 2), mitFehler); ec) {
    a.fehler = "keine Methodenwahl: " + ec.message();
    co_return a;
  }
  if (kopf[0] != 5 || kopf[1] != 0) {
    a.fehler = "Vorsatz verlangt Anmeldung";
    co_return a;
  }
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(kopf), mitFehler); ec) {
    a.fehler = "keine Antwort: " + ec.message();
    co_return a;
  }
  std::array<std::uint8_t, 258> rest{};
  // Bytes after the 4-byte reply header: IPv4 is 4 + 2 port, IPv6 is 16 + 2. A name (type 3) has a
  // length byte, then name and port, at most 255 + 2 in rest; 0 marks an unknown type.
  std::size_t laenge = kopf[3] == 1 ? 6 : kopf[3] == 4 ? 18 : 0;
  if (kopf[3] == 3) {
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(rest, 1), mitFehler); ec) {
      a.fehler = "Antwort abgebrochen: " + ec.message();
      co_return a;
    }
    laenge = rest[0] + 2u;
  }
  if (kopf[0] != 5 || laenge == 0) {
    a.fehler = "keine SOCKS5-Antwort";
    co_return a;
  }
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(rest, laenge), mitFehler); ec) {
    a.fehler = "Antwort abgebrochen: " + ec.message();
    co_return a;
  }
  // The reply code is judged only after the whole reply has been read.
  if (kopf[1] != 0) {
    a.fehler = "SOCKS-Code " + std::to_string(kopf[1]);
    co_return a;
  }
  a.atyp = kopf[3];
  // The port is the last two bytes for every address type; for a name, the address stays default.
  a.port = static_cast<std::uint16_t>(rest[laenge - 2] << 8 | rest[laenge - 1]);
  if (kopf[3] == 1) {
    a.adresse = asio::ip::address_v4({rest[0], rest[1], rest[2], rest[3]});
  } else if (kopf[3] == 4) {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(rest.begin(), 16, b.begin());
    a.adresse = asio::ip::address_v6(b);
  }
  co_return a;
}

}  // namespace

asio::awaitable<std::string> socksConnect(tcp::socket& s, tcp::endpoint proxy, Adresse ziel, std::uint16_t port) {
  auto a = co_await austausch(s, proxy, 1, ziel, port);
  co_return a.fehler;
}

asio::awaitable<std::variant<udp::endpoint, std::string>> socksAssoziieren(tcp::socket& steuer,
                                                                            tcp::endpoint proxy) {
  // The application's address is not known to the proxy side: 0.0.0.0:0.
  auto a = co_await austausch(steuer, proxy, 3, 0, 0);
  if (!a.fehler.empty()) co_return a.fehler;
  // A name cannot become a UDP endpoint without being resolved.
  if (a.atyp == 3) co_return std::string("Relais als Name angegeben");
  if (a.port == 0) co_return std::string("Relais ohne Port");
  co_return udp::endpoint(a.adresse.is_unspecified() ? proxy.address() : a.adresse, a.port);
}

}  // namespace volltunnel::maschine
