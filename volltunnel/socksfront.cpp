/*
 * Accepts local SOCKS5 connections and serves each one as a coroutine on its own strand, over a
 * private io_context run by two threads. starten resolves and binds the listening address, spawns
 * the accept loop and the periodic counters log, and then starts the threads. stoppen stops the
 * context, joins the threads and destroys the context, which ends every pending task. For each
 * connection, frontVerbindung bounds the request with a deadline and reads it. CONNECT goes to
 * tcpDurchreichen, which replays the handshake to the phone's proxy and then pipes both sockets;
 * UDP ASSOCIATE goes to the bridge. The shared zaehler() counters record failures and open
 * tunnels.
 */
#include "socksfront.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "offenzaehler.hpp"
#include "pipe.hpp"
#include "protokoll.hpp"
#include "socks.hpp"
#include "udpbruecke.hpp"
#include "zaehler.hpp"

namespace volltunnel {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Bounds the handshake on both the engine socket and the phone socket until piping begins.
constexpr auto handshakeFrist = 10s;
// Limit for reaching the phone's proxy; the engine's own deadline keeps running meanwhile.
constexpr auto verbindenGrenze = 8s;
// Two threads, one strand per connection: the tasks of one connection never run at once.
constexpr int fadenAnzahl = 2;

// Greeting, request and reply with the phone. True when the phone accepted; every other outcome
// is counted and, where it says so, logged here. The engine gets the phone's reply unchanged.
asio::awaitable<bool> handyHandshake(tcp::socket& engine, tcp::socket& handy, const Frist& engineFrist,
                                     const Frist& handyFrist, const Bytes& anfrage) {
  auto& z = zaehler();
  // Runs an error first through the phone's deadline and then through the engine's, before it
  // becomes log text.
  auto deuten = [&](std::error_code f) { return engineFrist.deuten(handyFrist.deuten(f)); };
  static constexpr std::uint8_t gruss[3]{5, 1, 0};
  if (auto [f, n] = co_await asio::async_write(handy, asio::buffer(gruss), alsTupel); f) {
    ++z.tcpGescheitert;
    co_return false;
  }
  std::uint8_t wahl[2]{};
  // A read error and a chosen method other than 0 both count as refusal; the version byte wahl[0]
  // is not checked.
  if (auto [f, n] = co_await asio::async_read(handy, asio::buffer(wahl), alsTupel); f || wahl[1] != 0) {
    ++z.tcpGescheitert;
    protokoll("tcp: Handy lehnt Greeting ab (" + fehlerText(deuten(f)) + ")");
    co_return false;
  }
  if (auto [f, n] = co_await asio::async_write(handy, asio::buffer(anfrage), alsTupel); f) {
    ++z.tcpGescheitert;
    co_return false;
  }
  // Reads version, reply code, reserved byte and address type; antwort[3] then tells how much
  // address follows.
  Bytes antwort(4);
  if (auto [f, n] = co_await asio::async_read(handy, asio::buffer(antwort), alsTupel); f) {
    ++z.tcpGescheitert;
    protokoll("tcp: kein Reply vom Handy (" + fehlerText(deuten(f)) + ")");
    co_return false;
  }
  // Appends the bound address and port that follow, as given by the type in antwort[3], so antwort
  // holds the whole reply for the engine.
  if (co_await socksAdresseRoh(handy, antwort[3], antwort)) {
    ++z.tcpGescheitert;
    co_return false;
  }
  // The reply is forwarded before its code is checked, so a refusal reaches the engine with the
  // phone's own code.
  co_await asio::async_write(engine, asio::buffer(antwort), alsTupel);  // a failure shows in the pipe
  // For example, reply code 5 is logged as "SOCKS-Code 5" with the text from codeText and ends the
  // connection without piping.
  if (int rep = antwort[1]; rep != 0) {
    ++z.tcpGescheitert;
    protokoll("tcp: Handy verweigert " + zielText(anfrage) + ": SOCKS-Code " + std::to_string(rep) + " (" +
              codeText(rep) + ")");
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> tcpDurchreichen(tcp::socket& engine, Frist& engineFrist, const HostPort& proxy,
                                      const Bytes& anfrage) {
  auto& z = zaehler();
  // Shares the engine's executor, so the phone socket's handlers run on the same strand.
  tcp::socket handy(engine.get_executor());
  if (auto f = co_await verbinden(handy, proxy, verbindenGrenze)) {
    ++z.tcpGescheitert;
    protokoll("tcp: Proxy des Handys nicht erreichbar: " + fehlerText(f));
    // The engine still gets a failure reply, so it is not left waiting until the deadline.
    co_await asio::async_write(engine, asio::buffer(antwortAllgemeinerFehler), alsTupel);
    co_return;
  }
  Frist handyFrist(handy);
  handyFrist.setzen(handshakeFrist);
  // Races the handshake against the phone deadline; index 0 means the handshake finished first,
  // and its bool tells whether the phone accepted.
  auto ausgang = co_await (handyHandshake(engine, handy, engineFrist, handyFrist, anfrage) || handyFrist.wachen());
  if (ausgang.index() != 0 || !std::get<0>(ausgang)) co_return;

  ++z.tcpAuf;
  OffenZaehler offen(z.tcpOffen);
  // Both deadlines are lifted before piping, so an open tunnel is not cut once the handshake limit
  // passes.
  engineFrist.aufheben();
  handyFrist.aufheben();
  co_await proto::PipeRWC(engine, handy);
}

asio::awaitable<void> anfrageBedienen(tcp::socket& engine, Frist& frist, const HostPort& proxy) {
  // An unreadable request yields no value; the connection then just ends, and the caller closes
  // it.
  auto anfrage = co_await socksAnfrageLesen(engine);
  if (!anfrage) co_return;
  // Command 1 is CONNECT and 3 is UDP ASSOCIATE; any other command, such as BIND, gets the
  // not-supported reply.
  switch (anfrage->kommando) {
    case 1: co_await tcpDurchreichen(engine, frist, proxy, anfrage->bytes); break;
    case 3: co_await udpBruecke(engine, frist, proxy); break;
    default:
      co_await asio::async_write(engine, asio::buffer(antwortKommandoNichtUnterstuetzt), alsTupel);
      break;
  }
}

// Takes the socket by value, so the coroutine frame owns it until the final close.
asio::awaitable<void> frontVerbindung(tcp::socket engine, HostPort proxy) {
  try {
    Frist frist(engine);
    frist.setzen(handshakeFrist);
    // If the deadline fires first, anfrageBedienen is cancelled; once the deadline is lifted, only
    // the end of the service ends this await.
    co_await (anfrageBedienen(engine, frist, proxy) || frist.wachen());
  } catch (const std::exception&) {
    // A bug in one connection must not take the front down; the connection just ends.
  }
  // Closes in every case, including after an exception; the close error is ignored.
  std::error_code ignoriert;
  engine.close(ignoriert);
}

// Running out of descriptors or memory is passing: wait a moment and accept again, so the
// front does not stay deaf for the rest of the run. Anything else ends the loop.
bool voruebergehend(const std::error_code& f) {
  // connection_aborted and interrupted affect only one accept attempt, so they are retried as
  // well.
  return f == asio::error::no_descriptors || f == asio::error::no_buffer_space || f == asio::error::no_memory ||
         f == asio::error::connection_aborted || f == std::errc::too_many_files_open_in_system ||
         f == asio::error::interrupted;
}

asio::awaitable<void> annehmen(tcp::acceptor lauscher, HostPort proxy) {
  asio::steady_timer pause(lauscher.get_executor());
  for (;;) {
    // Each accepted socket gets a fresh strand, so its tasks never overlap, even with two threads.
    auto [f, verbindung] = co_await lauscher.async_accept(asio::make_strand(lauscher.get_executor()), alsTupel);
    if (f) {
      if (!voruebergehend(f)) co_return;
      // The short pause stops the loop from spinning while descriptors or memory are exhausted.
      pause.expires_after(50ms);
      co_await pause.async_wait(alsTupel);
      continue;
    }
    auto ausfuehrer = verbindung.get_executor();
    // Detached is enough because frontVerbindung catches its own exceptions.
    asio::co_spawn(ausfuehrer, frontVerbindung(std::move(verbindung), proxy), asio::detached);
  }
}

asio::awaitable<void> zaehlerProtokollieren(std::chrono::milliseconds takt) {
  asio::steady_timer wecker(co_await asio::this_coro::executor);
  // Deadlines are absolute and advance by takt, so slow logging does not cause drift: with takt
  // 60s, from t0 the log runs at t0+60s, t0+120s and so on.
  auto naechstes = std::chrono::steady_clock::now() + takt;
  for (;;) {
    wecker.expires_at(naechstes);
    auto [f] = co_await wecker.async_wait(alsTupel);
    // The wait fails, for example on cancellation when the context goes away, and the loop ends.
    if (f) co_return;
    protokoll("Zähler: " + zaehlerZeile());
    naechstes += takt;
  }
}

// Resolves synchronously before any thread runs and takes the first result the resolver lists.
std::error_code endpunktAufloesen(const std::string& text, tcp::endpoint& endpunkt, asio::io_context& io) {
  auto hp = hostPortZerlegen(text);
  if (!hp) return make_error_code(SocksFehler::adresseUngueltig);
  std::error_code f;
  tcp::resolver aufloeser(io);
  auto treffer = aufloeser.resolve(hp->host, std::to_string(hp->port), f);
  if (f) return f;
  // An empty result is turned into host_not_found, so the caller never dereferences an empty
  // range.
  if (treffer.empty()) return make_error_code(asio::error::host_not_found);
  endpunkt = treffer.begin()->endpoint();
  return {};
}

}  // namespace

// Private state; a null io means the front is not running.
struct SocksFront::Innen {
  // Read only by starten, so a change after starting has no effect until the next start.
  std::chrono::milliseconds takt{60s};
  std::unique_ptr<asio::io_context> io;
  std::vector<std::thread> faeden;
  std::string adresse;
};

SocksFront::SocksFront() : innen_(std::make_unique<Innen>()) {}
SocksFront::~SocksFront() { stoppen(); }

void SocksFront::zaehlerTakt(std::chrono::milliseconds takt) { innen_->takt = takt; }

std::error_code SocksFront::starten(const std::string& lauschen, const std::string& proxy) {
  // A running front refuses a second start instead of opening a second listener.
  if (innen_->io) return std::make_error_code(std::errc::operation_in_progress);
  auto proxyZiel = hostPortZerlegen(proxy);
  if (!proxyZiel) return make_error_code(SocksFehler::adresseUngueltig);
  // The concurrency hint matches the number of threads that will call run.
  auto io = std::make_unique<asio::io_context>(fadenAnzahl);
  tcp::endpoint endpunkt;
  if (auto f = endpunktAufloesen(lauschen, endpunkt, *io)) return f;
  tcp::acceptor lauscher(*io);
  std::error_code f;
  lauscher.open(endpunkt.protocol(), f);
  // Each step runs only if the previous ones succeeded; the first error is returned.
  if (!f) lauscher.set_option(tcp::acceptor::reuse_address(true), f);
  if (!f) lauscher.bind(endpunkt, f);
  if (!f) lauscher.listen(asio::socket_base::max_listen_connections, f);
  if (f) return f;
  // Records the address actually bound, which shows the real port when port 0 was asked for.
  innen_->adresse = endpunktText(lauscher.local_endpoint());

  asio::co_spawn(*io, annehmen(std::move(lauscher), *proxyZiel), asio::detached);
  // The counters log gets its own strand, apart from any connection.
  asio::co_spawn(asio::make_strand(*io), zaehlerProtokollieren(innen_->takt), asio::detached);
  // The context is stored before the threads start; they hold a raw pointer that stays valid until
  // stoppen resets it after joining.
  innen_->io = std::move(io);
  for (int i = 0; i < fadenAnzahl; ++i) innen_->faeden.emplace_back([io = innen_->io.get()] { io->run(); });
  return {};
}

std::string SocksFront::adresse() const { return innen_->adresse; }

void SocksFront::stoppen() {
  if (!innen_->io) return;
  // Makes run return in every thread; pending coroutines are not resumed.
  innen_->io->stop();
  for (auto& faden : innen_->faeden) faden.join();
  innen_->faeden.clear();
  innen_->io.reset();  // ends every connection and bridge with the tasks that hold them
}

}  // namespace volltunnel
