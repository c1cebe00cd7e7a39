/*
 * Runs the lab's small network services as asio coroutines. There is an HTTP service answering
 * with the client's address, a TLS trace endpoint, DNS over UDP and TCP answered from a DnsZone, a
 * plain TCP forwarder, a relay that reaches a fixed target through a SOCKS5 proxy, and a minimal
 * SOCKS5 server. Each TCP service loops in annehmen, which starts one detached coroutine per
 * accepted socket on the acceptor's executor; only the web, trace and DNS-TCP conversations are
 * bounded by befristet. Errors come back as tuples through alsTupel, and a failure simply ends
 * that conversation.
 */
#include "dienste.hpp"

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

namespace labor {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
// Turns each awaited operation's error into the first tuple element instead of an exception, which
// is why every call below checks that element.
constexpr auto alsTupel = asio::experimental::as_tuple(asio::use_awaitable);

// Every conversation has a bound, so a stuck client never holds a task of the lab forever.
asio::awaitable<void> frist(std::chrono::steady_clock::duration dauer) {
  // The wait's error is swallowed by the tuple, so a cancelled timer just ends frist.
  asio::steady_timer uhr(co_await asio::this_coro::executor, dauer);
  co_await uhr.async_wait(alsTupel);
}

asio::awaitable<void> befristet(asio::awaitable<void> arbeit) {
  // With the || operator, whichever side finishes first cancels the other: the conversation is cut
  // off after 10 seconds, and the timer is cancelled as soon as the work ends.
  co_await (std::move(arbeit) || frist(10s));
}

template <class Strom>
asio::awaitable<std::string> kopfLesen(Strom& strom) {
  std::string puffer;
  // Reads up to the blank line that ends the header, capped at 16 KiB; a read error or a longer
  // header yields an empty string.
  auto [fehler, n] = co_await asio::async_read_until(strom, asio::dynamic_buffer(puffer, 16 * 1024),
                                                     "\r\n\r\n", alsTupel);
  if (fehler) co_return std::string{};
  // The read can pull in bytes past the delimiter; resizing to n keeps just the header including
  // its final blank line.
  puffer.resize(n);
  co_return puffer;
}

std::string antwortText(int status, const std::string& rumpf) {
  // Any status other than 200 is labelled "Not Found"; Content-Length comes from the body and the
  // connection is marked to close.
  const char* grund = status == 200 ? "OK" : "Not Found";
  return "HTTP/1.1 " + std::to_string(status) + " " + grund +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(rumpf.size()) +
         "\r\nConnection: close\r\n\r\n" + rumpf;
}

std::string adresseVon(const tcp::socket& s) {
  std::error_code fehler;
  // The error_code overload returns an empty address for a socket already disconnected instead of
  // throwing.
  auto ende = s.remote_endpoint(fehler);
  return fehler ? std::string{} : ende.address().to_string();
}

asio::awaitable<void> webAnfrage(tcp::socket s) {
  // The request is not inspected beyond needing a complete header; any request gets the client's
  // address as its body.
  if ((co_await kopfLesen(s)).empty()) co_return;
  const std::string antwort = antwortText(200, adresseVon(s) + "\n");
  co_await asio::async_write(s, asio::buffer(antwort), alsTupel);
  std::error_code egal;
  // Half-closing the send side tells the client the response is complete.
  s.shutdown(tcp::socket::shutdown_send, egal);
}

asio::awaitable<void> traceAnfrage(tcp::socket s, asio::ssl::context& tls) {
  // Taken before the socket is moved into the TLS stream.
  const std::string adresse = adresseVon(s);
  asio::ssl::stream<tcp::socket> strom(std::move(s), tls);
  auto [hs] = co_await strom.async_handshake(asio::ssl::stream_base::server, alsTupel);
  if (hs) co_return;
  const std::string kopf = co_await kopfLesen(strom);
  if (kopf.empty()) co_return;
  // Only /cdn-cgi/trace, exact or with a query, gets the trace body with the client's address;
  // anything else gets an empty 404.
  const bool trace = kopf.starts_with("GET /cdn-cgi/trace ") || kopf.starts_with("GET /cdn-cgi/trace?");
  const std::string antwort =
      trace ? antwortText(200, "fl=labor\nip=" + adresse + "\nvisit_scheme=https\n") : antwortText(404, "");
  co_await asio::async_write(strom, asio::buffer(antwort), alsTupel);
  co_await strom.async_shutdown(alsTupel);
}

std::uint32_t ipv4Von(const asio::ip::address& a) {
  // Plain IPv4 and IPv4-mapped IPv6 addresses become a 32-bit value; any other address gives 0.
  if (a.is_v4()) return a.to_v4().to_uint();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_uint();
  return 0;
}

asio::awaitable<void> dnsTcpGespraech(tcp::socket s, const DnsZone& zone) {
  std::error_code fehler;
  const std::uint32_t absender = ipv4Von(s.remote_endpoint(fehler).address());
  for (;;) {
    std::array<std::uint8_t, 2> laenge{};
    // DNS over TCP frames each message with a two-byte big-endian length, e.g. 0x01 0x2C is 300
    // bytes; the loop serves queries on one connection until a read fails or a question cannot be
    // parsed.
    auto [f1, n1] = co_await asio::async_read(s, asio::buffer(laenge), alsTupel);
    if (f1) co_return;
    std::vector<std::uint8_t> anfrage(static_cast<std::size_t>(laenge[0] << 8 | laenge[1]));
    auto [f2, n2] = co_await asio::async_read(s, asio::buffer(anfrage), alsTupel);
    if (f2) co_return;
    auto frage = frageLesen(anfrage);
    if (!frage) co_return;
    auto antwort = antwortBauen(anfrage, *frage, zone, absender);
    // The reply gets the same two-byte prefix, high byte first, and both parts go out in one
    // gathered write.
    std::array<std::uint8_t, 2> kopf{static_cast<std::uint8_t>(antwort.size() >> 8),
                                     static_cast<std::uint8_t>(antwort.size())};
    std::array<asio::const_buffer, 2> teile{asio::buffer(kopf), asio::buffer(antwort)};
    auto [f3, n3] = co_await asio::async_write(s, teile, alsTupel);
    if (f3) co_return;
  }
}

// Copies one direction and passes the end on as a half-close, so the other direction can finish.
asio::awaitable<void> kopieren(tcp::socket& von, tcp::socket& nach) {
  std::vector<char> puffer(64 * 1024);
  for (;;) {
    auto [f, n] = co_await von.async_read_some(asio::buffer(puffer), alsTupel);
    // Any read error, including the peer's end of stream, leaves the loop and half-closes the
    // other side.
    if (f) break;
    auto [g, m] = co_await asio::async_write(nach, asio::buffer(puffer.data(), n), alsTupel);
    // If the write fails, the receive side of the source is shut down and the half-close of nach
    // is skipped.
    if (g) {
      std::error_code egal;
      von.shutdown(tcp::socket::shutdown_receive, egal);
      co_return;
    }
  }
  std::error_code egal;
  nach.shutdown(tcp::socket::shutdown_send, egal);
}

asio::awaitable<void> durchreichen(tcp::socket a, tcp::socket b) {
  std::error_code egal;
  // Disabling Nagle sends small writes at once; option failures are ignored.
  a.set_option(tcp::no_delay(true), egal);
  b.set_option(tcp::no_delay(true), egal);
  // The && operator waits until both directions have finished.
  co_await (kopieren(a, b) && kopieren(b, a));
}

asio::awaitable<void> weiterleiten(tcp::socket client, tcp::endpoint ziel) {
  tcp::socket weiter(client.get_executor());
  auto [f] = co_await weiter.async_connect(ziel, alsTupel);
  // If the target refuses, the client socket is simply dropped.
  if (f) co_return;
  co_await durchreichen(std::move(client), std::move(weiter));
}

// The client side of SOCKS5: every accepted connection becomes a CONNECT to `ziel` through the
// proxy, so programs without SOCKS support (iperf3) can take the proxy path.
asio::awaitable<void> relaisVerbindung(tcp::socket client, tcp::endpoint proxy, tcp::endpoint ziel) {
  tcp::socket weiter(client.get_executor());
  if (auto [f] = co_await weiter.async_connect(proxy, alsTupel); f) co_return;
  const auto a = ziel.address().to_v4().to_bytes();
  // The greeting and the CONNECT request go in one write without waiting for the method choice;
  // the port is sent high byte first, e.g. 5201 as 0x14, 0x51.
  const std::array<std::uint8_t, 13> anfrage{5, 1, 0, 5, 1, 0, 1, a[0], a[1], a[2], a[3],
                                             static_cast<std::uint8_t>(ziel.port() >> 8),
                                             static_cast<std::uint8_t>(ziel.port())};
  if (auto [f, n] = co_await asio::async_write(weiter, asio::buffer(anfrage), alsTupel); f) co_return;
  std::array<std::uint8_t, 12> antwort{};  // method choice (2) and the IPv4 reply (10)
  if (auto [f, n] = co_await asio::async_read(weiter, asio::buffer(antwort), alsTupel); f) co_return;
  // Checks the chosen method, the reply code and that the bound address is IPv4, since the fixed
  // 12-byte read only fits that form.
  if (antwort[1] != 0 || antwort[3] != 0 || antwort[5] != 1) co_return;
  co_await durchreichen(std::move(client), std::move(weiter));
}

// SOCKS5 without authentication, CONNECT only; for bring-up before the stand-in runs.
asio::awaitable<void> socksGespraech(tcp::socket s) {
  // One buffer reused for every field; no single read exceeds 255 bytes.
  std::array<std::uint8_t, 262> p{};
  // Reads exactly n bytes into the start of p, overwriting the previous field, so values must be
  // copied out (as befehl and typ are) before the next read.
  auto lies = [&](std::size_t n) -> asio::awaitable<bool> {
    auto [f, m] = co_await (asio::async_read(s, asio::buffer(p.data(), n), alsTupel));
    co_return !f;
  };
  // The client's offered methods are read and ignored; the reply always selects no authentication.
  if (!co_await lies(2) || p[0] != 5 || !co_await lies(p[1])) co_return;
  std::array<std::uint8_t, 2> wahl{5, 0};
  co_await asio::async_write(s, asio::buffer(wahl), alsTupel);
  if (!co_await lies(4) || p[0] != 5) co_return;
  const std::uint8_t befehl = p[1], typ = p[3];
  std::string host;
  // Only an IPv4 address or a length-prefixed domain name is accepted; any other address type ends
  // the conversation without a reply.
  if (typ == 1) {
    if (!co_await lies(4)) co_return;
    host = asio::ip::address_v4({p[0], p[1], p[2], p[3]}).to_string();
  } else if (typ == 3) {
    if (!co_await lies(1)) co_return;
    const std::size_t n = p[0];
    if (!co_await lies(n)) co_return;
    host.assign(reinterpret_cast<const char*>(p.data()), n);
  } else {
    co_return;
  }
  if (!co_await lies(2)) co_return;
  // The port arrives big-endian and is turned into text for the resolver.
  const std::string port = std::to_string(p[0] << 8 | p[1]);

  auto antworten = [&](std::uint8_t code) -> asio::awaitable<void> {
    // Every reply carries an all-zero IPv4 bound address.
    std::array<std::uint8_t, 10> a{5, code, 0, 1, 0, 0, 0, 0, 0, 0};
    co_await asio::async_write(s, asio::buffer(a), alsTupel);
  };
  // Only CONNECT is served; other commands get code 7.
  if (befehl != 1) {
    co_await antworten(7);
    co_return;
  }
  tcp::resolver aufloeser(s.get_executor());
  auto [rf, ziele] = co_await aufloeser.async_resolve(host, port, alsTupel);
  if (rf) {
    co_await antworten(4);
    co_return;
  }
  tcp::socket weiter(s.get_executor());
  auto [cf, ende] = co_await asio::async_connect(weiter, ziele, alsTupel);
  if (cf) {
    // A refused connection is reported as 5; every other resolve or connect failure as 4.
    co_await antworten(cf == asio::error::connection_refused ? 5 : 4);
    co_return;
  }
  co_await antworten(0);
  co_await durchreichen(std::move(s), std::move(weiter));
}

template <class Gespraech>
asio::awaitable<void> annehmen(tcp::acceptor& lauscher, Gespraech gespraech) {
  for (;;) {
    auto [f, s] = co_await lauscher.async_accept(alsTupel);
    if (f) {
      // A cancelled or closed acceptor ends the loop; other accept errors only skip that
      // connection.
      if (f == asio::error::operation_aborted) co_return;
      continue;  // e.g. out of descriptors for a moment: keep serving
    }
    // Detached, so each conversation owns its socket and its end or failure is never reported
    // back.
    asio::co_spawn(lauscher.get_executor(), gespraech(std::move(s)), asio::detached);
  }
}

}  // namespace

asio::awaitable<void> webDienst(tcp::acceptor lauscher) {
  // Each web request is bounded by the 10-second limit.
  co_await annehmen(lauscher, [](tcp::socket s) { return befristet(webAnfrage(std::move(s))); });
}

asio::awaitable<void> traceDienst(tcp::acceptor lauscher, asio::ssl::context& tls) {
  // tls is captured by reference and must outlive the service.
  co_await annehmen(lauscher, [&tls](tcp::socket s) { return befristet(traceAnfrage(std::move(s), tls)); });
}

asio::awaitable<void> dnsUdpDienst(udp::socket sock, const DnsZone& zone) {
  // Large enough for any UDP datagram; one query is handled at a time.
  std::vector<std::uint8_t> puffer(65535);
  for (;;) {
    udp::endpoint absender;
    auto [f, n] = co_await sock.async_receive_from(asio::buffer(puffer), absender, alsTupel);
    if (f == asio::error::operation_aborted) co_return;
    if (f) continue;
    std::span<const std::uint8_t> anfrage(puffer.data(), n);
    auto frage = frageLesen(anfrage);
    if (!frage) continue;
    auto antwort = antwortBauen(anfrage, *frage, zone, ipv4Von(absender.address()));
    // A send failure is ignored and the loop waits for the next datagram.
    co_await sock.async_send_to(asio::buffer(antwort), absender, alsTupel);
  }
}

asio::awaitable<void> dnsTcpDienst(tcp::acceptor lauscher, const DnsZone& zone) {
  // zone is captured by reference, so it must outlive every conversation.
  co_await annehmen(lauscher, [&zone](tcp::socket s) { return befristet(dnsTcpGespraech(std::move(s), zone)); });
}

asio::awaitable<void> weiterleitDienst(tcp::acceptor lauscher, tcp::endpoint ziel) {
  // Forwarded connections, like relayed and SOCKS ones below, are not wrapped in befristet and can
  // stay open without a time bound.
  co_await annehmen(lauscher, [ziel](tcp::socket s) { return weiterleiten(std::move(s), ziel); });
}

asio::awaitable<void> relaisDienst(tcp::acceptor lauscher, tcp::endpoint proxy, tcp::endpoint ziel) {
  co_await annehmen(lauscher, [proxy, ziel](tcp::socket s) { return relaisVerbindung(std::move(s), proxy, ziel); });
}

asio::awaitable<void> socksDienst(tcp::acceptor lauscher) {
  co_await annehmen(lauscher, [](tcp::socket s) { return socksGespraech(std::move(s)); });
}

}  // namespace labor
