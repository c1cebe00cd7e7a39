/*
 * Holds the non-template parts of the SOCKS5 layer: an error category, text helpers for log lines,
 * host:port parsing, a socket deadline and a bounded connect. One int carries three kinds of
 * error: values below 256 are named `SocksFehler`, 256 plus a reply code is a proxy refusal, and
 * 1000 plus an ATYP is an unknown address type, and `message` unpacks them from the top down.
 * `Frist` ties one timer to one socket: `setzen` arms it, `wachen` runs next to the bounded work
 * and cancels the socket when time is up, and `deuten` renames the resulting error. `verbinden`
 * instead races the lookup and the connect against a timer of its own.
 */
#include "socks.hpp"

#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <charconv>

namespace volltunnel {
namespace {

struct Kategorie : std::error_category {
  const char* name() const noexcept override { return "socks"; }
  std::string message(int wert) const override {
    // A refusal with code 7 is 263 and gives the refusal text; atyp 9 is 1009.
    if (wert >= 1000) return "atyp " + std::to_string(wert - 1000);
    if (wert >= static_cast<int>(SocksFehler::verweigertBasis)) {
      int rep = wert - static_cast<int>(SocksFehler::verweigertBasis);
      return "SOCKS-Proxy verweigert: Code " + std::to_string(rep) + " (" + codeText(rep) + ")";
    }
    switch (static_cast<SocksFehler>(wert)) {
      case SocksFehler::atyp: return "atyp";
      case SocksFehler::methodeAbgelehnt: return "SOCKS-Proxy lehnt die Methode ohne Anmeldung ab";
      case SocksFehler::adresseUngueltig: return "Adresse ist nicht host:port";
      default: break;
    }
    return "socks " + std::to_string(wert);
  }
};

// Ports are big-endian on the wire: the bytes 0x01 0xBB give 443.
std::uint16_t portAus(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

const std::error_category& socksKategorie() {
  static const Kategorie kategorie;
  return kategorie;
}
std::error_code make_error_code(SocksFehler f) { return {static_cast<int>(f), socksKategorie()}; }
// ATYP values travel in the code itself, above the range of the named errors.
std::error_code atypFehler(int atyp) { return {1000 + atyp, socksKategorie()}; }
std::error_code verweigert(int rep) { return {static_cast<int>(SocksFehler::verweigertBasis) + rep, socksKategorie()}; }

std::string codeText(int rep) {
  switch (rep) {
    case 1: return "allgemeiner Fehler";
    case 2: return "nicht erlaubt -- Freigabe am Handy?";
    case 3: return "Netz nicht erreichbar";
    case 4: return "Ziel nicht erreichbar";
    case 5: return "Verbindung abgelehnt -- kein Weg zum Server?";
    case 6: return "TTL abgelaufen";
    case 7: return "Kommando nicht unterstützt";
    default: return "unbekannt";
  }
}

std::string zielText(std::span<const std::uint8_t> a) {
  if (a.size() < 5) return "?";
  // a[3] is the ATYP after VER CMD RSV; each case checks the length before reading: IPv4 needs
  // 4+4+2 = 10 bytes, IPv6 4+16+2 = 22.
  switch (a[3]) {
    case 1: {
      if (a.size() < 10) return "?";
      asio::ip::address_v4::bytes_type b{a[4], a[5], a[6], a[7]};
      return asio::ip::address_v4(b).to_string() + ":" + std::to_string(portAus(&a[8]));
    }
    case 4: {
      if (a.size() < 22) return "?";
      asio::ip::address_v6::bytes_type b;
      std::copy(a.begin() + 4, a.begin() + 20, b.begin());
      return "[" + asio::ip::address_v6(b).to_string() + "]:" + std::to_string(portAus(&a[20]));
    }
    case 3: {
      std::size_t n = a[4];
      // A name is a length byte, n bytes and a 2-byte port: 4+1+n+2 = n+7.
      if (a.size() < n + 7) return "?";
      std::string name(a.begin() + 5, a.begin() + 5 + static_cast<std::ptrdiff_t>(n));
      // The name comes from whoever connects; control bytes must not break the log's lines.
      for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
      return name + ":" + std::to_string(portAus(&a[5 + n]));
    }
    default: return "?";
  }
}

std::string fehlerText(const std::error_code& f) { return f ? f.message() : "<nil>"; }

std::optional<HostPort> hostPortZerlegen(const std::string& text) {
  auto doppelpunkt = text.rfind(':');
  // The last colon marks the port, so "[::1]:53" splits correctly; a colon at position 0 leaves no
  // host.
  if (doppelpunkt == std::string::npos || doppelpunkt == 0) return std::nullopt;
  std::string host = text.substr(0, doppelpunkt);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return std::nullopt;  // IPv6 needs brackets
  }
  unsigned port = 0;
  const char* anfang = text.data() + doppelpunkt + 1;
  const char* ende = text.data() + text.size();
  auto [rest, fehler] = std::from_chars(anfang, ende, port);
  // The port must be all digits with nothing after them: "host:", "host:80x" and "host:70000" all
  // fail.
  if (anfang == ende || fehler != std::errc{} || rest != ende || port > 65535) return std::nullopt;
  return HostPort{host, static_cast<std::uint16_t>(port)};
}

std::string endpunktText(const asio::ip::tcp::endpoint& e) {
  auto a = e.address();
  // IPv6 gets brackets, so the text parses back through hostPortZerlegen.
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(e.port());
}

// The timer starts at the far future, so wachen waits without firing until setzen is called.
Frist::Frist(asio::ip::tcp::socket& socket)
    : socket_(socket), wecker_(socket.get_executor(), std::chrono::steady_clock::time_point::max()) {}

void Frist::setzen(std::chrono::steady_clock::duration dauer) {
  // Clearing the flag keeps an earlier expiry from renaming the errors of later operations.
  abgelaufen_ = false;
  wecker_.expires_after(dauer);
}

void Frist::aufheben() {
  abgelaufen_ = false;
  wecker_.expires_at(std::chrono::steady_clock::time_point::max());
}

std::error_code Frist::deuten(std::error_code f) const {
  // Only a failed operation is renamed; a success after the expiry stays a success.
  if (f && abgelaufen_) return make_error_code(asio::error::timed_out);
  return f;
}

asio::awaitable<void> Frist::wachen() {
  for (;;) {
    auto [f] = co_await wecker_.async_wait(alsTupel);
    // A changed expiry also wakes the wait; only the end of the joined work ends the watch.
    (void)f;
    // When the joined work ends, the || operator cancels this coroutine; that shows up here and
    // ends the watch.
    auto zustand = co_await asio::this_coro::cancellation_state;
    if (zustand.cancelled() != asio::cancellation_type::none) co_return;
    // Only a deadline already in the past cancels the socket; the timer is then moved back to the
    // far future until the next setzen.
    if (wecker_.expiry() <= std::chrono::steady_clock::now()) {
      abgelaufen_ = true;
      std::error_code ignoriert;
      socket_.cancel(ignoriert);
      wecker_.expires_at(std::chrono::steady_clock::time_point::max());
    }
  }
}

asio::awaitable<std::error_code> verbinden(asio::ip::tcp::socket& socket, const HostPort& ziel,
                                           std::chrono::steady_clock::duration grenze) {
  using namespace asio::experimental::awaitable_operators;
  // One timer covers both lookup and connect, so a slow lookup leaves less time for the
  // connection.
  asio::steady_timer wecker(socket.get_executor(), grenze);
  std::vector<asio::ip::tcp::endpoint> ziele;
  std::error_code f;
  auto adresse = asio::ip::make_address(ziel.host, f);
  if (!f) {
    ziele.emplace_back(adresse, ziel.port);
  } else {
    asio::ip::tcp::resolver aufloeser(socket.get_executor());
    auto ergebnis = co_await (aufloeser.async_resolve(ziel.host, std::to_string(ziel.port), alsTupel) ||
                              wecker.async_wait(alsTupel));
    // Index 1 means the timer won, and the || operator has already cancelled the lookup.
    if (ergebnis.index() == 1) co_return make_error_code(asio::error::timed_out);
    auto [rf, treffer] = std::get<0>(ergebnis);
    if (rf) co_return rf;
    // async_connect tries the resolved endpoints in order until one connects.
    for (const auto& t : treffer) ziele.push_back(t.endpoint());
  }
  auto ergebnis = co_await (asio::async_connect(socket, ziele, alsTupel) || wecker.async_wait(alsTupel));
  if (ergebnis.index() == 1) {
    std::error_code ignoriert;
    socket.close(ignoriert);
    co_return make_error_code(asio::error::timed_out);
  }
  auto [cf, endpunkt] = std::get<0>(ergebnis);
  (void)endpunkt;
  co_return cf;
}

}  // namespace volltunnel
