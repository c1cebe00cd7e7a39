#include "udpbruecke.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <optional>
#include <span>
#include <vector>

#include "datagram.hpp"

namespace attrappe {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
constexpr auto alsTupel = asio::experimental::as_tuple(asio::use_awaitable);

struct Bruecke {
  tcp::socket& verbindung;
  udp::socket& v4;
  udp::socket& v6;
  std::function<void(std::size_t, std::size_t)>& gezaehlt;
  // Answers come in on two sockets, so two tasks write frames into the one stream; each holds
  // this one-slot channel as a lock for a whole frame. (The slot carries a dummy value: Debian's
  // Asio cannot build a channel of error codes alone.)
  asio::experimental::channel<void(std::error_code, bool)> schreibSperre;
};

void schliessen(auto& socket) {
  std::error_code ignoriert;
  socket.close(ignoriert);
}

// The destination and the data of one framed RFC 1928 UDP datagram; empty when it is malformed
// or fragmented (fragments are not reassembled: dropping them is what RFC 1928 allows).
struct Ziel {
  std::optional<udp::endpoint> endpunkt;
  std::string name;  // for ATYP 3
  std::uint16_t port = 0;
  std::span<const std::uint8_t> daten;
};

std::optional<Ziel> kopfLesen(std::span<const std::uint8_t> d) {
  if (d.size() < 4 || d[2] != 0) return std::nullopt;
  Ziel z;
  std::size_t rest = 0;
  if (d[3] == 1) {
    if (d.size() < 10) return std::nullopt;
    asio::ip::address_v4::bytes_type b{d[4], d[5], d[6], d[7]};
    z.endpunkt = udp::endpoint(asio::ip::address_v4(b), static_cast<std::uint16_t>(d[8] << 8 | d[9]));
    rest = 10;
  } else if (d[3] == 4) {
    if (d.size() < 22) return std::nullopt;
    asio::ip::address_v6::bytes_type b;
    std::copy(d.begin() + 4, d.begin() + 20, b.begin());
    z.endpunkt = udp::endpoint(asio::ip::address_v6(b), static_cast<std::uint16_t>(d[20] << 8 | d[21]));
    rest = 22;
  } else if (d[3] == 3) {
    if (d.size() < 5 || d.size() < std::size_t{d[4]} + 7) return std::nullopt;
    std::size_t n = d[4];
    z.name.assign(d.begin() + 5, d.begin() + 5 + static_cast<std::ptrdiff_t>(n));
    z.port = static_cast<std::uint16_t>(d[5 + n] << 8 | d[6 + n]);
    rest = n + 7;
  } else {
    return std::nullopt;
  }
  z.daten = d.subspan(rest);
  return z;
}

std::vector<std::uint8_t> kopfBauen(const udp::endpoint& quelle) {
  auto adresse = quelle.address();
  if (adresse.is_v6() && adresse.to_v6().is_v4_mapped())
    adresse = asio::ip::make_address_v4(asio::ip::v4_mapped, adresse.to_v6());
  std::vector<std::uint8_t> kopf{0, 0, 0};
  if (adresse.is_v4()) {
    kopf.push_back(1);
    auto b = adresse.to_v4().to_bytes();
    kopf.insert(kopf.end(), b.begin(), b.end());
  } else {
    kopf.push_back(4);
    auto b = adresse.to_v6().to_bytes();
    kopf.insert(kopf.end(), b.begin(), b.end());
  }
  kopf.push_back(static_cast<std::uint8_t>(quelle.port() >> 8));
  kopf.push_back(static_cast<std::uint8_t>(quelle.port() & 0xff));
  return kopf;
}

asio::awaitable<std::optional<udp::endpoint>> aufloesen(const std::string& name, std::uint16_t port) {
  udp::resolver aufloeser(co_await asio::this_coro::executor);
  auto [f, treffer] = co_await aufloeser.async_resolve(name, std::to_string(port), alsTupel);
  if (f || treffer.empty()) co_return std::nullopt;
  for (const auto& t : treffer)
    if (t.endpoint().address().is_v4()) co_return t.endpoint();
  co_return treffer.begin()->endpoint();
}

// Frames from the client become real UDP datagrams towards their destinations.
asio::awaitable<void> hinaus(Bruecke& b) {
  for (;;) {
    auto d = co_await proto::ReadDatagram(b.verbindung);
    if (d.fehler) break;
    auto ziel = kopfLesen(d.nutzlast);
    if (!ziel) continue;
    if (!ziel->endpunkt) ziel->endpunkt = co_await aufloesen(ziel->name, ziel->port);
    if (!ziel->endpunkt) continue;
    udp::socket& s = ziel->endpunkt->address().is_v4() ? b.v4 : b.v6;
    if (!s.is_open()) continue;
    auto [f, n] = co_await s.async_send_to(asio::buffer(ziel->daten.data(), ziel->daten.size()), *ziel->endpunkt,
                                           alsTupel);
    if (!f && b.gezaehlt) b.gezaehlt(ziel->daten.size(), 0);
  }
  schliessen(b.v4);
  schliessen(b.v6);
}

// Answers arriving on `s` go back as frames with their source in the header.
asio::awaitable<void> herein(Bruecke& b, udp::socket& s) {
  if (!s.is_open()) co_return;
  std::vector<std::uint8_t> puffer(65535);
  for (;;) {
    udp::endpoint quelle;
    auto [f, n] = co_await s.async_receive_from(asio::buffer(puffer), quelle, alsTupel);
    if (f) co_return;
    auto rahmen = kopfBauen(quelle);
    rahmen.insert(rahmen.end(), puffer.begin(), puffer.begin() + static_cast<std::ptrdiff_t>(n));
    co_await b.schreibSperre.async_send(std::error_code{}, true, alsTupel);
    auto fehler = co_await proto::WriteDatagram(b.verbindung, rahmen);
    b.schreibSperre.try_receive([](std::error_code, bool) {});
    if (fehler) {
      // A stream that cannot be written is over; closing it ends the reader too.
      schliessen(b.verbindung);
      co_return;
    }
    if (b.gezaehlt) b.gezaehlt(0, n);
  }
}

asio::awaitable<void> bedienen(tcp::socket verbindung, std::function<void(std::size_t, std::size_t)> gezaehlt) {
  auto ausfuehrer = co_await asio::this_coro::executor;
  std::error_code f;
  udp::socket v4(ausfuehrer), v6(ausfuehrer);
  v4.open(udp::v4(), f);
  if (!f) v4.bind({asio::ip::address_v4::any(), 0}, f);
  if (f) co_return;  // no socket, no bridge: the client sees the connection closed
  std::error_code ohneV6;
  v6.open(udp::v6(), ohneV6);
  if (!ohneV6) v6.set_option(asio::ip::v6_only(true), ohneV6);
  if (!ohneV6) v6.bind({asio::ip::address_v6::any(), 0}, ohneV6);
  if (ohneV6) schliessen(v6);

  auto port = v4.local_endpoint(f).port();
  const std::uint8_t antwort[10]{5, 0, 0, 1, 0, 0, 0, 0, static_cast<std::uint8_t>(port >> 8),
                                 static_cast<std::uint8_t>(port)};
  if (auto [fw, n] = co_await asio::async_write(verbindung, asio::buffer(antwort), alsTupel); fw) co_return;

  Bruecke b{verbindung, v4, v6, gezaehlt, {ausfuehrer, 1}};
  co_await (hinaus(b) && herein(b, v4) && herein(b, v6));
  schliessen(verbindung);
}

}  // namespace

asio::awaitable<void> udpBrueckeBedienen(asio::ip::tcp::socket verbindung,
                                         std::function<void(std::size_t, std::size_t)> gezaehlt) {
  // The bridge's tasks share the stream and its lock; a strand keeps them from running at once
  // even when the caller's io_context runs on several threads.
  auto strang = asio::make_strand(verbindung.get_executor());
  co_await asio::co_spawn(strang, bedienen(std::move(verbindung), std::move(gezaehlt)), asio::use_awaitable);
}

}  // namespace attrappe
