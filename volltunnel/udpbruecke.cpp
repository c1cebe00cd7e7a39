#include "udpbruecke.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/ip/udp.hpp>
#include <optional>

#include "datagram.hpp"
#include "offenzaehler.hpp"
#include "protokoll.hpp"
#include "zaehler.hpp"

namespace volltunnel {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// What the three tasks of one bridge share. They all run on the connection's strand, so the
// last engine address needs no atomic: it is only ever touched by one task at a time.
struct Bruecke {
  udp::socket& lokal;
  tcp::socket& handy;
  asio::ip::address engineIp;
  std::optional<udp::endpoint> letzteEngine;
  // Writers of frames into the phone stream hold this one-slot channel as a lock, so that a
  // frame always goes out whole even when a frame write suspends half-way.
  // (The slot carries a dummy value: Debian's Asio cannot build a channel of error codes alone.)
  asio::experimental::channel<void(std::error_code, bool)> schreibSperre;
};

void schliessen(auto& socket) {
  std::error_code ignoriert;
  socket.close(ignoriert);
}

asio::awaitable<void> zumHandy(Bruecke& b) {
  auto& z = zaehler();
  std::vector<std::uint8_t> puffer(65535);
  for (;;) {
    udp::endpoint absender;
    auto [f, n] = co_await b.lokal.async_receive_from(asio::buffer(puffer), absender, alsTupel);
    if (f) {
      schliessen(b.handy);
      co_return;
    }
    // Only the engine may use its relay socket (RFC 1928 ties it to the client's address);
    // the port may change between flows of one association.
    if (absender.address() != b.engineIp) continue;
    b.letzteEngine = absender;
    ++z.datagrammeHin;
    co_await b.schreibSperre.async_send(std::error_code{}, true, alsTupel);
    auto fehler = co_await proto::WriteDatagram(b.handy, std::span<const std::uint8_t>(puffer.data(), n));
    b.schreibSperre.try_receive([](std::error_code, bool) {});
    if (fehler) {
      protokoll("udp: Brücke zum Handy abgerissen: " + fehlerText(fehler));
      schliessen(b.lokal);
      co_return;
    }
  }
}

asio::awaitable<void> vomHandy(Bruecke& b) {
  auto& z = zaehler();
  for (;;) {
    auto d = co_await proto::ReadDatagram(b.handy);
    if (d.fehler) {
      schliessen(b.lokal);
      co_return;
    }
    ++z.datagrammeZurueck;
    if (b.letzteEngine) co_await b.lokal.async_send_to(asio::buffer(d.nutzlast), *b.letzteEngine, alsTupel);
  }
}

// The association lives exactly as long as the engine keeps its control connection open.
asio::awaitable<void> steuerungLeeren(tcp::socket& engine, Bruecke& b) {
  std::uint8_t puffer[512];
  for (;;) {
    auto [f, n] = co_await engine.async_read_some(asio::buffer(puffer), alsTupel);
    if (f) break;
  }
  schliessen(b.handy);
  schliessen(b.lokal);
}

// Greeting and bridge request on the phone connection. True when the phone opened the bridge.
asio::awaitable<bool> brueckeAnfragen(tcp::socket& engine, tcp::socket& handy, const Frist& engineFrist,
                                      const Frist& handyFrist) {
  auto& z = zaehler();
  static constexpr std::uint8_t gruss[3]{5, 1, 0};
  std::uint8_t antwort[10]{};
  if (auto [f, n] = co_await asio::async_write(handy, asio::buffer(gruss), alsTupel); f) {
    ++z.udpGescheitert;
    co_return false;
  }
  if (auto [f, n] = co_await asio::async_read(handy, asio::buffer(antwort, 2), alsTupel); f) {
    ++z.udpGescheitert;
    co_return false;
  }
  // CONNECT udp.velmora:7, the name as a domain-name address.
  std::string anfrage("\x05\x01\x00\x03", 4);
  anfrage += static_cast<char>(sizeof brueckenName - 1);
  anfrage += brueckenName;
  anfrage += static_cast<char>(brueckenPort >> 8);
  anfrage += static_cast<char>(brueckenPort & 0xff);
  if (auto [f, n] = co_await asio::async_write(handy, asio::buffer(anfrage), alsTupel); f) {
    ++z.udpGescheitert;
    co_return false;
  }
  auto [f, n] = co_await asio::async_read(handy, asio::buffer(antwort), alsTupel);
  (void)n;
  if (f || antwort[1] != 0) {
    ++z.udpGescheitert;
    int code = f ? 255 : antwort[1];
    protokoll("udp: Handy lehnt Brücke ab (Code " + std::to_string(code) + ", " +
              fehlerText(engineFrist.deuten(handyFrist.deuten(f))) + ") -- Kern zu alt?");
    co_await asio::async_write(engine, asio::buffer(antwortAllgemeinerFehler), alsTupel);
    co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> udpBruecke(tcp::socket& engine, Frist& engineFrist, const HostPort& proxy) {
  auto& z = zaehler();
  auto ausfuehrer = engine.get_executor();
  udp::socket lokal(ausfuehrer);
  std::error_code f;
  lokal.open(udp::v4(), f);
  if (!f) lokal.bind({asio::ip::address_v4::loopback(), 0}, f);
  udp::endpoint lokalEndpunkt = f ? udp::endpoint{} : lokal.local_endpoint(f);
  if (f) {
    ++z.udpGescheitert;
    co_await asio::async_write(engine, asio::buffer(antwortAllgemeinerFehler), alsTupel);
    co_return;
  }
  tcp::socket handy(ausfuehrer);
  if (auto fv = co_await verbinden(handy, proxy, 8s)) {
    ++z.udpGescheitert;
    protokoll("udp: Proxy des Handys nicht erreichbar: " + fehlerText(fv));
    co_await asio::async_write(engine, asio::buffer(antwortAllgemeinerFehler), alsTupel);
    co_return;
  }
  Frist handyFrist(handy);
  handyFrist.setzen(10s);
  auto ausgang = co_await (brueckeAnfragen(engine, handy, engineFrist, handyFrist) || handyFrist.wachen());
  if (ausgang.index() != 0 || !std::get<0>(ausgang)) co_return;
  handyFrist.aufheben();
  ++z.udpBruecken;
  OffenZaehler offen(z.udpOffen);

  auto port = lokalEndpunkt.port();
  const std::uint8_t antwort[10]{5, 0, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8),
                                 static_cast<std::uint8_t>(port)};
  if (auto [fw, n] = co_await asio::async_write(engine, asio::buffer(antwort), alsTupel); fw) co_return;
  engineFrist.aufheben();

  std::error_code fe;
  auto engineEndpunkt = engine.remote_endpoint(fe);
  if (fe) co_return;
  Bruecke b{lokal, handy, engineEndpunkt.address(), std::nullopt, {ausfuehrer, 1}};
  co_await (zumHandy(b) && vomHandy(b) && steuerungLeeren(engine, b));
}

}  // namespace volltunnel
