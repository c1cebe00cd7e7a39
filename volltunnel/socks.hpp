// SOCKS5 on the wire, as the front and the DNS forwarder speak it: fixed replies, the raw address
// reader, the request reader of the front, the target text and reply labels for log lines,
// deadlines on sockets, and connecting to the phone's proxy with a bound.
#pragma once
#include <array>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace volltunnel {

using Bytes = std::vector<std::uint8_t>;
inline constexpr auto alsTupel = asio::experimental::as_tuple(asio::use_awaitable);

// The 10-byte replies the front sends itself (bound address 0.0.0.0:0).
inline constexpr std::array<std::uint8_t, 10> antwortAllgemeinerFehler{5, 1, 0, 1, 0, 0, 0, 0, 0, 0};
inline constexpr std::array<std::uint8_t, 10> antwortKommandoNichtUnterstuetzt{5, 7, 0, 1, 0, 0, 0, 0, 0, 0};

// Errors of the SOCKS code here; a refusal by a proxy carries its reply code as the value.
enum class SocksFehler {
  atyp = 1,            // unknown address type (the value is carried in the text, see atypFehler)
  methodeAbgelehnt,    // the proxy did not accept "no authentication"
  adresseUngueltig,    // "host:port" that does not parse
  verweigertBasis = 256,  // + REP: the proxy refused the request with that code
};
const std::error_category& socksKategorie();
std::error_code make_error_code(SocksFehler f);
// "atyp %d"
std::error_code atypFehler(int atyp);
std::error_code verweigert(int rep);

// The German label of a SOCKS5 reply code for log lines.
std::string codeText(int rep);

// The target of a request (4 header bytes, then the raw address) for log lines: "1.2.3.4:443",
// "[2001:db8::1]:443" or "name:443"; "?" when it is cut short or of an unknown type.
std::string zielText(std::span<const std::uint8_t> anfrage);

// The text form of an error for log lines: its message, or "<nil>" for none.
std::string fehlerText(const std::error_code& f);

// "host:port" (host a name, an IPv4 address or a bracketed IPv6 address).
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<HostPort> hostPortZerlegen(const std::string& text);
std::string endpunktText(const asio::ip::tcp::endpoint& e);

}  // namespace volltunnel

template <>
struct std::is_error_code_enum<volltunnel::SocksFehler> : std::true_type {};

namespace volltunnel {

// Reads the address and port bytes of a request or reply exactly as they are on the wire,
// appending them to `roh`. IPv4 6 bytes, IPv6 18, a domain name 1 + N + 2.
template <typename Leser>
asio::awaitable<std::error_code> socksAdresseRoh(Leser& leser, std::uint8_t atyp, Bytes& roh) {
  std::size_t laenge = 0;
  if (atyp == 1) {
    laenge = 6;
  } else if (atyp == 4) {
    laenge = 18;
  } else if (atyp == 3) {
    std::uint8_t n = 0;
    auto [f, gelesen] = co_await asio::async_read(leser, asio::buffer(&n, 1), alsTupel);
    (void)gelesen;
    if (f) co_return f;
    roh.push_back(n);
    laenge = std::size_t{n} + 2;
  } else {
    co_return atypFehler(atyp);
  }
  std::size_t anfang = roh.size();
  roh.resize(anfang + laenge);
  auto [f, gelesen] = co_await asio::async_read(leser, asio::buffer(roh.data() + anfang, laenge), alsTupel);
  (void)gelesen;
  co_return f;
}

// The engine's side of the handshake as far as the request: greeting (any methods; "no
// authentication" is chosen), then the request header and its raw address. Empty when the
// connection is to be closed without a reply.
struct Anfrage {
  std::uint8_t kommando = 0;
  Bytes bytes;  // VER CMD RSV ATYP, then the raw address
};

template <typename Strom>
asio::awaitable<std::optional<Anfrage>> socksAnfrageLesen(Strom& strom) {
  std::uint8_t gruss[2];
  auto [f1, n1] = co_await asio::async_read(strom, asio::buffer(gruss), alsTupel);
  (void)n1;
  if (f1 || gruss[0] != 5) co_return std::nullopt;
  std::uint8_t methoden[255];
  auto [f2, n2] = co_await asio::async_read(strom, asio::buffer(methoden, gruss[1]), alsTupel);
  (void)n2;
  if (f2) co_return std::nullopt;
  static constexpr std::uint8_t keineAnmeldung[2]{5, 0};
  auto [f3, n3] = co_await asio::async_write(strom, asio::buffer(keineAnmeldung), alsTupel);
  (void)n3;
  if (f3) co_return std::nullopt;
  Anfrage anfrage;
  anfrage.bytes.resize(4);
  auto [f4, n4] = co_await asio::async_read(strom, asio::buffer(anfrage.bytes), alsTupel);
  (void)n4;
  if (f4 || anfrage.bytes[0] != 5) co_return std::nullopt;
  if (co_await socksAdresseRoh(strom, anfrage.bytes[3], anfrage.bytes)) co_return std::nullopt;
  anfrage.kommando = anfrage.bytes[1];
  co_return anfrage;
}

// A read/write deadline on one socket, run joined to the work it bounds:
//   co_await (arbeit() || frist.wachen());
// When it passes, the socket's pending operations end with operation_aborted, which `deuten`
// turns into timed_out for log lines. Later operations are not affected until it is set again.
class Frist {
 public:
  explicit Frist(asio::ip::tcp::socket& socket);
  void setzen(std::chrono::steady_clock::duration dauer);
  void aufheben();
  bool abgelaufen() const { return abgelaufen_; }
  std::error_code deuten(std::error_code f) const;
  asio::awaitable<void> wachen();

 private:
  asio::ip::tcp::socket& socket_;
  asio::steady_timer wecker_;
  bool abgelaufen_ = false;
};

// Opens a TCP connection to `ziel` within `grenze` (a name is resolved first).
asio::awaitable<std::error_code> verbinden(asio::ip::tcp::socket& socket, const HostPort& ziel,
                                           std::chrono::steady_clock::duration grenze);

}  // namespace volltunnel
