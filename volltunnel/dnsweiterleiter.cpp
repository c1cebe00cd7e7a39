/*
 * Forwards DNS over UDP through a SOCKS5 proxy. `starten` binds the UDP socket and spawns
 * `empfangen` on a single-threaded io_context that runs on a thread of its own. `empfangen` copies
 * each datagram and spawns a detached `anfrageBeantworten`. That task opens a fresh TCP connection
 * to the proxy and, within `dnsFrist`, does the SOCKS CONNECT to the resolver, writes the framed
 * query and reads one framed answer. It then sends the answer back to the sender and counts the
 * outcome. `stoppen` stops the context, joins the thread and destroys the socket before the
 * context.
 */
#include "dnsweiterleiter.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <thread>

#include "datagram.hpp"
#include "protokoll.hpp"
#include "socks.hpp"
#include "zaehler.hpp"

namespace volltunnel {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Bounds the handshake and the exchange; the TCP connect to the proxy has its own 8 s.
constexpr auto dnsFrist = 8s;

// When `fehler` is set, `antwort` is empty.
struct Ergebnis {
  Bytes antwort;
  std::error_code fehler;
};

// SOCKS5 without authentication: CONNECT to `ziel` through the proxy on an open connection.
asio::awaitable<std::error_code> socksConnect(tcp::socket& s, const HostPort& ziel) {
  // Greeting per the SOCKS5 standard: version 5, one method offered, method 0 (no authentication).
  static constexpr std::uint8_t gruss[3]{5, 1, 0};
  if (auto [f, n] = co_await asio::async_write(s, asio::buffer(gruss), alsTupel); f) co_return f;
  std::uint8_t wahl[2];
  if (auto [f, n] = co_await asio::async_read(s, asio::buffer(wahl), alsTupel); f) co_return f;
  // Byte 1 holds the method the proxy chose; anything but 0 ends the attempt.
  if (wahl[1] != 0) co_return make_error_code(SocksFehler::methodeAbgelehnt);

  Bytes anfrage{5, 1, 0};
  std::error_code keineIp;
  // A host that does not parse as an IP address is sent as a domain name (type 3) with a length
  // byte. Names longer than 255 bytes are cut to 255.
  auto adresse = asio::ip::make_address(ziel.host, keineIp);
  if (keineIp) {
    anfrage.push_back(3);
    anfrage.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(ziel.host.size(), 255)));
    // `anfrage.back()` is the length byte just pushed, so exactly that many name bytes follow.
    anfrage.insert(anfrage.end(), ziel.host.begin(), ziel.host.begin() + anfrage.back());
  } else if (adresse.is_v4()) {
    anfrage.push_back(1);
    auto b = adresse.to_v4().to_bytes();
    anfrage.insert(anfrage.end(), b.begin(), b.end());
  } else {
    anfrage.push_back(4);
    auto b = adresse.to_v6().to_bytes();
    anfrage.insert(anfrage.end(), b.begin(), b.end());
  }
  // The port is sent big-endian; port 53 becomes 0x00 0x35.
  anfrage.push_back(static_cast<std::uint8_t>(ziel.port >> 8));
  anfrage.push_back(static_cast<std::uint8_t>(ziel.port & 0xff));
  if (auto [f, n] = co_await asio::async_write(s, asio::buffer(anfrage), alsTupel); f) co_return f;

  // The reply starts with version, reply code, reserved and address type. The bound address that
  // follows is read by type before the reply code in byte 1 is checked.
  Bytes antwort(4);
  if (auto [f, n] = co_await asio::async_read(s, asio::buffer(antwort), alsTupel); f) co_return f;
  if (auto f = co_await socksAdresseRoh(s, antwort[3], antwort)) co_return f;
  if (antwort[1] != 0) co_return verweigert(antwort[1]);
  co_return std::error_code{};
}

// Stops at the first failing step: CONNECT, then the query, then exactly one answer.
asio::awaitable<Ergebnis> austauschen(tcp::socket& s, const HostPort& resolver, const Bytes& anfrage) {
  if (auto f = co_await socksConnect(s, resolver)) co_return Ergebnis{{}, f};
  if (auto f = co_await proto::WriteDatagram(s, anfrage)) co_return Ergebnis{{}, f};
  auto d = co_await proto::ReadDatagram(s);
  co_return Ergebnis{std::move(d.nutzlast), d.fehler};
}

// One query over TCP through the proxy. The deadline also bounds the SOCKS handshake, so a
// proxy that accepts and then stays silent cannot hold the task for ever.
asio::awaitable<Ergebnis> dnsUeberTCP(const HostPort& proxy, const HostPort& resolver, const Bytes& anfrage) {
  tcp::socket s(co_await asio::this_coro::executor);
  if (auto f = co_await verbinden(s, proxy, 8s)) co_return Ergebnis{{}, f};
  Frist frist(s);
  frist.setzen(dnsFrist);
  // Whichever side finishes first cancels the other. Index 0 means the exchange ended; otherwise
  // `e` starts empty and `frist.deuten` decides its error.
  auto ausgang = co_await (austauschen(s, resolver, anfrage) || frist.wachen());
  Ergebnis e = ausgang.index() == 0 ? std::move(std::get<0>(ausgang)) : Ergebnis{};
  e.fehler = frist.deuten(e.fehler);
  co_return e;
}

// Proxy, resolver, query and sender are taken by value because the detached task outlives the
// receive-loop iteration that spawned it.
asio::awaitable<void> anfrageBeantworten(udp::socket& lauscher, udp::endpoint absender, Bytes anfrage,
                                         HostPort proxy, HostPort resolver) {
  auto& z = zaehler();
  try {
    auto e = co_await dnsUeberTCP(proxy, resolver, anfrage);
    if (e.fehler) {
      ++z.dnsGescheitert;
      protokoll("dns: " + fehlerText(e.fehler));
      co_return;
    }
    ++z.dnsOk;
    // A send error is returned in the tuple and dropped; the client's retry covers a lost answer.
    co_await lauscher.async_send_to(asio::buffer(e.antwort), absender, alsTupel);
  } catch (const std::exception&) {
    // A bug in one query must not end the forwarder.
  }
}

asio::awaitable<void> empfangen(udp::socket& lauscher, HostPort proxy, HostPort resolver) {
  // Room for the largest UDP payload, so no query is ever cut and forwarded damaged.
  Bytes puffer(65535);
  for (;;) {
    udp::endpoint absender;
    auto [f, n] = co_await lauscher.async_receive_from(asio::buffer(puffer), absender, alsTupel);
    // A receive error ends the loop, and no more queries are accepted.
    if (f) co_return;
    // Only the n received bytes are copied, so the buffer is free for the next receive at once.
    Bytes anfrage(puffer.begin(), puffer.begin() + static_cast<std::ptrdiff_t>(n));
    asio::co_spawn(lauscher.get_executor(), anfrageBeantworten(lauscher, absender, std::move(anfrage), proxy, resolver),
                   asio::detached);
  }
}

}  // namespace

// The context and the socket sit behind pointers so `stoppen` can destroy them in a fixed order; a
// set `io` marks a running forwarder.
struct DnsWeiterleiter::Innen {
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<udp::socket> lauscher;
  std::thread faden;
  std::string adresse;
};

DnsWeiterleiter::DnsWeiterleiter() : innen_(std::make_unique<Innen>()) {}
DnsWeiterleiter::~DnsWeiterleiter() { stoppen(); }

std::error_code DnsWeiterleiter::starten(const std::string& proxy, const std::string& resolver,
                                         const std::string& lauschen) {
  if (innen_->io) return std::make_error_code(std::errc::operation_in_progress);
  auto proxyZiel = hostPortZerlegen(proxy);
  auto resolverZiel = hostPortZerlegen(resolver);
  if (!resolverZiel && !resolver.empty()) {
    std::string host = resolver.front() == '[' ? resolver : (resolver.find(':') != std::string::npos ? "[" + resolver + "]" : resolver);
    resolverZiel = hostPortZerlegen(host + ":53");
  }
  auto lauschZiel = hostPortZerlegen(lauschen);
  if (!proxyZiel || !resolverZiel || !lauschZiel) return make_error_code(SocksFehler::adresseUngueltig);
  std::error_code f;
  // The listening host must be an IP literal; a host name fails here.
  auto lauschIp = asio::ip::make_address(lauschZiel->host, f);
  if (f) return f;

  // Concurrency hint 1 matches the single thread that runs it.
  auto io = std::make_unique<asio::io_context>(1);
  auto lauscher = std::make_unique<udp::socket>(*io);
  udp::endpoint endpunkt(lauschIp, lauschZiel->port);
  lauscher->open(endpunkt.protocol(), f);
  if (!f) lauscher->bind(endpunkt, f);
  if (f) return f;
  // Reports the port actually bound, which differs from the one asked for when that was 0.
  auto tatsaechlich = lauscher->local_endpoint();
  innen_->adresse = (tatsaechlich.address().is_v6() ? "[" + tatsaechlich.address().to_string() + "]"
                                                    : tatsaechlich.address().to_string()) +
                    ":" + std::to_string(tatsaechlich.port());
  // Nothing runs until the thread below calls `run`.
  asio::co_spawn(*io, empfangen(*lauscher, *proxyZiel, *resolverZiel), asio::detached);
  innen_->io = std::move(io);
  innen_->lauscher = std::move(lauscher);
  // The raw pointer stays valid because `innen_` keeps the context until `stoppen` has joined this
  // thread.
  innen_->faden = std::thread([io = innen_->io.get()] { io->run(); });
  return {};
}

std::string DnsWeiterleiter::adresse() const { return innen_->adresse; }

void DnsWeiterleiter::stoppen() {
  // Without a running forwarder this returns at once, so the destructor after a stop, or without a
  // start, does nothing.
  if (!innen_->io) return;
  innen_->io->stop();
  innen_->faden.join();
  // The socket goes before its io_context; the tasks that still refer to it are never resumed
  // again and go with the io_context.
  innen_->lauscher.reset();
  innen_->io.reset();
}

}  // namespace volltunnel
