/*
 * Serves one SOCKS5 client from greeting to close. socksVerbindung names the peer for the log and
 * passes the socket to bedienen, which runs the handshake under a time bound, refuses other
 * commands and any request while HandyStand does not allow the proxy, hands "udp.velmora" port 7
 * to the UDP bridge, and otherwise connects to the target under a second bound and copies both
 * directions, counting bytes in HandyStand. Refusals go out as a short reply, then the connection
 * is closed gently.
 */
#include "socks.hpp"

#include "protokoll.hpp"
#include "udpbruecke.hpp"
#include "werkzeug.hpp"

#include <array>
#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <vector>

namespace attrappe {

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto handschlagFrist = 10s;
constexpr auto verbindeFrist = 10s;

// RFC 1928 reply codes the proxy sends.
enum Code : std::uint8_t {
  erfolg = 0,
  allgemein = 1,
  nichtErlaubt = 2,
  netzWeg = 3,
  zielWeg = 4,
  abgewiesen = 5,
  kommandoFremd = 7,
  adresstypFremd = 8,
};

struct Anfrage {
  std::uint8_t kommando = 0;
  std::string host;  // name or address text
  std::uint16_t port = 0;
  bool istName = false;
};

std::string zielText(const Anfrage& a) {
  // A non-name host containing ':' is an IPv6 address and gets brackets, as in "[::1]:443"; names
  // come from the client and are quoted.
  bool v6 = !a.istName && a.host.find(':') != std::string::npos;
  return (a.istName ? zitiert(a.host) : v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
}

// Ten bytes: version 5, the code, a reserved 0, address type 1, then four address and two port
// bytes, all zero.
std::array<std::uint8_t, 10> kurzeAntwort(std::uint8_t code) { return {5, code, 0, 1, 0, 0, 0, 0, 0, 0}; }

asio::awaitable<void> antworten(tcp::socket& s, std::uint8_t code) {
  auto antwort = kurzeAntwort(code);
  co_await asio::async_write(s, asio::buffer(antwort), mitFehler);
}

// Greeting, method choice and request. Sends the refusals itself; nothing when the
// connection is to be closed.
struct Handschlag {
  std::optional<Anfrage> anfrage;
  std::string grund;  // why it failed, for the log
};

asio::awaitable<Handschlag> handschlag(tcp::socket& s) {
  // Large enough for every read below: at most 255 method bytes, or a name of up to 255 bytes plus
  // two port bytes.
  std::array<std::uint8_t, 262> p{};
  auto [f1, n1] = co_await asio::async_read(s, asio::buffer(p, 2), mitFehler);
  if (f1) co_return Handschlag{{}, "Gruß fehlt"};
  if (p[0] != 5) co_return Handschlag{{}, "kein SOCKS5"};
  std::size_t methoden = p[1];
  // With zero methods nothing is read and no method matches, so the client gets 0xff and the
  // connection closes.
  auto [f2, n2] = co_await asio::async_read(s, asio::buffer(p, methoden), mitFehler);
  if (f2) co_return Handschlag{{}, "Gruß unvollständig"};
  bool ohneAnmeldung = false;
  for (std::size_t i = 0; i < methoden; ++i) ohneAnmeldung = ohneAnmeldung || p[i] == 0;
  // 0x00 selects no authentication; 0xff tells the client none of its methods is accepted.
  std::array<std::uint8_t, 2> wahl{5, static_cast<std::uint8_t>(ohneAnmeldung ? 0x00 : 0xff)};
  auto [f3, n3] = co_await asio::async_write(s, asio::buffer(wahl), mitFehler);
  if (f3 || !ohneAnmeldung) co_return Handschlag{{}, "keine passende Methode"};

  // Request header: version, command, reserved byte, address type.
  auto [f4, n4] = co_await asio::async_read(s, asio::buffer(p, 4), mitFehler);
  if (f4) co_return Handschlag{{}, "Anfrage fehlt"};
  if (p[0] != 5) co_return Handschlag{{}, "Anfrage ohne Version 5"};
  Anfrage a;
  a.kommando = p[1];
  std::uint8_t typ = p[3];
  std::size_t adressLaenge = 0;
  if (typ == 1) adressLaenge = 4;
  else if (typ == 4) adressLaenge = 16;
  else if (typ == 3) {
    auto [f, n] = co_await asio::async_read(s, asio::buffer(p, 1), mitFehler);
    if (f) co_return Handschlag{{}, "Anfrage unvollständig"};
    adressLaenge = p[0];
    // A name of length 0 is refused with the address-type code.
    if (adressLaenge == 0) {
      co_await antworten(s, adresstypFremd);
      co_return Handschlag{{}, "leerer Name"};
    }
  } else {
    co_await antworten(s, adresstypFremd);
    co_return Handschlag{{}, "Adresstyp " + std::to_string(typ)};
  }
  // Address and port are read together into p from offset 0, overwriting the name length already
  // kept in adressLaenge.
  auto [f5, n5] = co_await asio::async_read(s, asio::buffer(p, adressLaenge + 2), mitFehler);
  if (f5) co_return Handschlag{{}, "Anfrage unvollständig"};
  // Port bytes are big-endian: 0x01 0xBB give 443.
  a.port = static_cast<std::uint16_t>(p[adressLaenge] << 8 | p[adressLaenge + 1]);
  if (typ == 1) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(p.begin(), 4, b.begin());
    a.host = asio::ip::address_v4(b).to_string();
  } else if (typ == 4) {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(p.begin(), 16, b.begin());
    a.host = asio::ip::address_v6(b).to_string();
  } else {
    a.host.assign(reinterpret_cast<const char*>(p.data()), adressLaenge);
    a.istName = true;
  }
  co_return Handschlag{a, {}};
}

// Refused gives code 5, unreachable network 3, unreachable host, failed lookup or timeout 4,
// anything else 1.
std::uint8_t codeFuer(const asio::error_code& f) {
  if (f == asio::error::connection_refused) return abgewiesen;
  if (f == asio::error::network_unreachable) return netzWeg;
  if (f == asio::error::host_unreachable || f == asio::error::host_not_found ||
      f == asio::error::host_not_found_try_again || f == asio::error::no_data || f == asio::error::timed_out)
    return zielWeg;
  return allgemein;
}

struct Verbunden {
  asio::error_code fehler;
  std::optional<tcp::socket> ziel;
};

asio::awaitable<Verbunden> verbinden(const Anfrage& a) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver aufloeser(ex);
  // Addresses are taken as they are; only names go to the resolver.
  auto flaggen = a.istName ? tcp::resolver::flags() : tcp::resolver::numeric_host;
  auto [f1, ziele] = co_await aufloeser.async_resolve(a.host, std::to_string(a.port), flaggen | tcp::resolver::numeric_service, mitFehler);
  if (f1) co_return Verbunden{f1, {}};
  tcp::socket ziel(ex);
  // Tries each resolved endpoint in turn until one connects.
  auto [f2, ep] = co_await asio::async_connect(ziel, ziele, mitFehler);
  if (f2) co_return Verbunden{f2, {}};
  co_return Verbunden{{}, std::move(ziel)};
}

// One direction of the pass-through; when its source ends, only the destination's sending
// side is shut, so the other direction can still finish.
asio::awaitable<void> kopieren(tcp::socket& von, tcp::socket& nach, HandyStand& stand, bool hoch) {
  std::vector<std::uint8_t> puffer(64 * 1024);
  while (true) {
    auto [f1, n] = co_await von.async_read_some(asio::buffer(puffer), mitFehler);
    if (f1) break;
    auto [f2, m] = co_await asio::async_write(nach, asio::buffer(puffer.data(), n), mitFehler);
    // Counted before the error check, so bytes written by a partly failed write still count.
    if (hoch) stand.gezaehlt(m, 0);
    else stand.gezaehlt(0, m);
    if (f2) break;
  }
  asio::error_code ignoriert;
  // Half-close: the peer sees end of stream while the opposite copy keeps running.
  nach.shutdown(tcp::socket::shutdown_send, ignoriert);
}

std::vector<std::uint8_t> erfolgsAntwort(const tcp::endpoint& gebunden) {
  std::vector<std::uint8_t> a{5, erfolg, 0};
  auto adresse = gebunden.address();
  if (adresse.is_v4()) {
    a.push_back(1);
    auto b = adresse.to_v4().to_bytes();
    a.insert(a.end(), b.begin(), b.end());
  } else {
    a.push_back(4);
    auto b = adresse.to_v6().to_bytes();
    a.insert(a.end(), b.begin(), b.end());
  }
  a.push_back(static_cast<std::uint8_t>(gebunden.port() >> 8));
  a.push_back(static_cast<std::uint8_t>(gebunden.port() & 0xff));
  return a;
}

asio::awaitable<void> bedienen(tcp::socket& s, HandyStand& stand, const std::string& von) {
  // No result means the handshake outlasted its bound; handschlag has already sent any refusal it
  // had.
  auto hs = co_await mitFrist(handschlag(s), handschlagFrist);
  if (!hs || !hs->anfrage) {
    protokoll("SOCKS: " + von + " abgewiesen: " + (hs ? hs->grund : std::string("zu langsam")));
    co_return;
  }
  const Anfrage& a = *hs->anfrage;
  if (a.kommando != 1) {
    co_await antworten(s, kommandoFremd);
    protokoll("SOCKS: " + von + " Kommando " + std::to_string(a.kommando) + " nicht unterstützt");
    co_return;
  }
  // Checked before the UDP bridge, so the bridge needs the same permission.
  if (!stand.proxyFrei()) {
    co_await antworten(s, nichtErlaubt);
    protokoll("SOCKS: " + von + " -> " + zielText(a) + " nicht erlaubt (keine Freigabe am Handy)");
    co_return;
  }
  if (a.istName && a.host == "udp.velmora" && a.port == 7) {
    protokoll("SOCKS: " + von + " UDP-Brücke");
    // The socket is moved into the bridge, which replies and closes it; the moved-from s is not
    // open, so the gentle close afterwards returns at once.
    co_await udpBrueckeBedienen(std::move(s), [&stand](std::size_t hin, std::size_t zurueck) {
      stand.gezaehlt(hin, zurueck);
    });
    co_return;
  }
  auto v = co_await mitFrist(verbinden(a), verbindeFrist);
  if (!v || v->fehler) {
    // A timed-out connect is reported to the client as code 4.
    std::uint8_t code = v ? codeFuer(v->fehler) : std::uint8_t{zielWeg};
    co_await antworten(s, code);
    protokoll("SOCKS: " + von + " -> " + zielText(a) + " gescheitert (Code " + std::to_string(code) + ", " +
              (v ? v->fehler.message() : std::string("Zeit abgelaufen")) + ")");
    co_return;
  }
  tcp::socket& ziel = *v->ziel;
  asio::error_code f;
  auto gebunden = ziel.local_endpoint(f);
  auto antwort = erfolgsAntwort(gebunden);
  auto [fw, _] = co_await asio::async_write(s, asio::buffer(antwort), mitFehler);
  if (fw) co_return;
  protokoll("SOCKS: " + von + " -> " + zielText(a) + " verbunden");
  // Both copies run at once; the connection ends once both directions have finished.
  co_await (kopieren(s, ziel, stand, true) && kopieren(ziel, s, stand, false));
}

}  // namespace

asio::awaitable<void> socksVerbindung(tcp::socket s, HandyStand& stand) {
  asio::error_code f;
  auto gegenueber = s.remote_endpoint(f);
  // "?" stands in the log when the peer's address cannot be read.
  std::string von = f ? std::string("?") : endpunktText(gegenueber);
  co_await bedienen(s, stand, von);
  co_await sanftSchliessen(s);
}

}  // namespace attrappe
