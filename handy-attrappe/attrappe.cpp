/*
 * Opens the listeners and runs one accept loop per service on the given io_context, handing each
 * accepted socket to that service's coroutine. The API and SOCKS listeners always open; the adb
 * device and the exit service open only when their ports are set. The handlers capture this and
 * share stand_, so the Attrappe must outlive the io_context's run. Listeners live in hoerer_ as
 * unique_ptr, which keeps the raw pointers handed out in starten valid while the vector grows.
 */
#include "attrappe.hpp"

#include "adbgeraet.hpp"
#include "api.hpp"
#include "austritt.hpp"
#include "protokoll.hpp"
#include "socks.hpp"
#include "werkzeug.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <functional>

namespace attrappe {

using asio::ip::tcp;

namespace {

using Bediener = std::function<asio::awaitable<void>(tcp::socket)>;

// Accepts until the listener is closed; every connection runs on its own. A connection that
// fails in an unexpected way ends alone; the listener keeps serving.
asio::awaitable<void> annehmen(tcp::acceptor& hoerer, Bediener bediener) {
  while (true) {
    auto [fehler, verbindung] = co_await hoerer.async_accept(mitFehler);
    // Closing the listener ends the loop; the is_open check also drops an accept that completed
    // just as the listener was closed.
    if (fehler == asio::error::operation_aborted || !hoerer.is_open()) co_return;
    if (fehler) continue;  // e.g. out of descriptors for a moment
    // Each connection runs in its own coroutine; the completion handler logs an exception derived
    // from std::exception that the connection ended with, so the accept loop goes on.
    asio::co_spawn(hoerer.get_executor(), bediener(std::move(verbindung)), [](std::exception_ptr ausnahme) {
      if (!ausnahme) return;
      try {
        std::rethrow_exception(ausnahme);
      } catch (const std::exception& e) {
        protokoll(std::string("Verbindung abgebrochen: ") + e.what());
      }
    });
  }
}

// Where the emulated device reaches the stand-in's own services: the bind address, or
// loopback when it binds to every address.
asio::ip::address zielAdresse(const asio::ip::address& bind) {
  if (!bind.is_unspecified()) return bind;
  return bind.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                      : asio::ip::address(asio::ip::address_v4::loopback());
}

}  // namespace

Attrappe::Attrappe(Optionen optionen) : optionen_(std::move(optionen)), stand_(optionen_.entscheidung) {}

Attrappe::~Attrappe() = default;

std::optional<std::string> Attrappe::starten(asio::io_context& io) {
  // asio's make_address throws on an unparsable bind text instead of producing an error text.
  auto adresse = asio::ip::make_address(optionen_.bind);
  // Returns either the new listener or an error text naming the service and port; each setup step
  // runs only if the previous one succeeded.
  auto oeffnen = [&](std::uint16_t port, const char* wofuer) -> std::variant<tcp::acceptor*, std::string> {
    auto hoerer = std::make_unique<tcp::acceptor>(io);
    tcp::endpoint ep(adresse, port);
    asio::error_code f;
    hoerer->open(ep.protocol(), f);
    // reuse_address lets the port be bound again while connections from an earlier run linger in
    // TIME_WAIT.
    if (!f) hoerer->set_option(tcp::acceptor::reuse_address(true), f);
    if (!f) hoerer->bind(ep, f);
    if (!f) hoerer->listen(asio::socket_base::max_listen_connections, f);
    if (f) return std::string(wofuer) + ": Port " + std::to_string(port) + " auf " + optionen_.bind + " nicht verfügbar (" + f.message() + ")";
    hoerer_.push_back(std::move(hoerer));
    return hoerer_.back().get();
  };

  auto api = oeffnen(optionen_.apiPort, "API");
  if (auto* f = std::get_if<std::string>(&api)) return *f;
  auto socks = oeffnen(optionen_.socksPort, "SOCKS5-Proxy");
  if (auto* f = std::get_if<std::string>(&socks)) return *f;
  tcp::acceptor* adb = nullptr;
  tcp::acceptor* austritt = nullptr;
  if (optionen_.adbPort) {
    auto h = oeffnen(*optionen_.adbPort, "adb-Gerät");
    if (auto* f = std::get_if<std::string>(&h)) return *f;
    adb = std::get<tcp::acceptor*>(h);
  }
  if (optionen_.austrittPort) {
    auto h = oeffnen(*optionen_.austrittPort, "Austrittsdienst");
    if (auto* f = std::get_if<std::string>(&h)) return *f;
    austritt = std::get<tcp::acceptor*>(h);
  }

  auto& apiHoerer = *std::get<tcp::acceptor*>(api);
  auto& socksHoerer = *std::get<tcp::acceptor*>(socks);
  // Read after binding because port 0 lets the system choose; the adb settings below need the real
  // ports.
  apiPort_ = apiHoerer.local_endpoint().port();
  socksPort_ = socksHoerer.local_endpoint().port();
  std::optional<std::filesystem::path> berichte;
  if (optionen_.berichte) berichte = *optionen_.berichte;

  // berichte is copied into the handler, so the folder path stays valid for every connection.
  asio::co_spawn(io, annehmen(apiHoerer, [this, berichte](tcp::socket s) { return apiVerbindung(std::move(s), stand_, berichte); }),
                 asio::detached);
  asio::co_spawn(io, annehmen(socksHoerer, [this](tcp::socket s) { return socksVerbindung(std::move(s), stand_); }),
                 asio::detached);
  if (austritt) {
    austrittPort_ = austritt->local_endpoint().port();
    asio::co_spawn(io, annehmen(*austritt, [this](tcp::socket s) { return austrittVerbindung(std::move(s), optionen_.austritt); }),
                   asio::detached);
  }
  if (adb) {
    adbPort_ = adb->local_endpoint().port();
    // The emulated phone's ports 8080 and 1080 lead to these bound ports, reached through
    // zielAdresse, which turns a wildcard bind into loopback.
    AdbEinstellung e{optionen_.modell, optionen_.unautorisiert, zielAdresse(adresse), apiPort_, socksPort_};
    asio::co_spawn(io, annehmen(*adb, [e](tcp::socket s) { return adbVerbindung(std::move(s), e); }), asio::detached);
  }
  return {};
}

std::string Attrappe::bereitZeile() const {
  auto adresse = asio::ip::make_address(optionen_.bind);
  auto wo = [&](std::uint16_t port) { return endpunktText(tcp::endpoint(adresse, port)); };
  std::string z = "Attrappe bereit: API " + wo(apiPort_) + ", SOCKS " + wo(socksPort_);
  if (adbPort_) z += ", adb " + wo(*adbPort_);
  if (austrittPort_) z += ", Austritt " + wo(*austrittPort_);
  return z;
}

}  // namespace attrappe
