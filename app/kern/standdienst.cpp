#include "standdienst.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace velmora {
namespace {

constexpr std::string_view kKopf =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n";
// Any origin may read the snapshot, including the private-network preflight that browsers
// send before a public page may reach loopback.
constexpr std::string_view kHerkunft =
    "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: *\r\nAccess-Control-Allow-Private-Network: true\r\n";
constexpr std::string_view kVorab = "HTTP/1.1 204 No Content\r\n";
constexpr std::string_view kVorabEnde = "Content-Length: 0\r\nConnection: close\r\n\r\n";

// The first word of the request; a request without any word counts as GET.
std::string_view methode(std::string_view anfrage) {
  std::size_t a = anfrage.find_first_not_of(' ');
  if (a == std::string_view::npos) return "GET";
  std::size_t e = anfrage.find(' ', a);
  return anfrage.substr(a, e == std::string_view::npos ? std::string_view::npos : e - a);
}

constexpr auto alsTupel = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

struct Standdienst::Innen {
  asio::io_context io;  // one thread: the service's serial queue
  asio::ip::tcp::acceptor hoerer{io};

  static asio::awaitable<void> annehmen(Standdienst& dienst);
  static asio::awaitable<void> bedienen(Standdienst& dienst, asio::ip::tcp::socket s);
};

Standdienst::Standdienst(std::uint16_t port) : port_(port), innen_(std::make_unique<Innen>()) {}

Standdienst::~Standdienst() {
  innen_->io.stop();
  if (faden_.joinable()) faden_.join();
}

std::string Standdienst::antwort(std::string_view anfrage, std::string_view json) {
  std::string aus;
  if (methode(anfrage) == "OPTIONS") {
    aus.append(kVorab).append(kHerkunft).append(kVorabEnde);
    return aus;
  }
  aus.reserve(kKopf.size() + kHerkunft.size() + 64 + json.size());
  aus.append(kKopf).append(kHerkunft);
  aus.append("Content-Length: ").append(std::to_string(json.size())).append("\r\nConnection: close\r\n\r\n");
  aus.append(json);
  return aus;
}

void Standdienst::inhalt(std::string koerper) {
  std::lock_guard<std::mutex> g(lock_);
  json_.swap(koerper);
}

std::string Standdienst::kopie() {
  std::lock_guard<std::mutex> g(lock_);
  return json_;
}

asio::awaitable<void> Standdienst::Innen::annehmen(Standdienst& dienst) {
  for (;;) {
    auto [fehler, verbindung] = co_await dienst.innen_->hoerer.async_accept(alsTupel);
    if (fehler == asio::error::operation_aborted) co_return;
    if (fehler) continue;  // e.g. out of descriptors: the next accept may work again
    asio::co_spawn(dienst.innen_->io, bedienen(dienst, std::move(verbindung)), asio::detached);
  }
}

asio::awaitable<void> Standdienst::Innen::bedienen(Standdienst& dienst, asio::ip::tcp::socket s) {
  // Only the first chunk is read: the answer never depends on path, headers or body.
  // A peer that sends nothing and closes gets the data answer (its read ends empty).
  char puffer[8192];
  auto [lesefehler, n] = co_await s.async_read_some(asio::buffer(puffer), alsTupel);
  (void)lesefehler;
  const std::string text = antwort(std::string_view(puffer, n), dienst.kopie());
  co_await asio::async_write(s, asio::buffer(text), alsTupel);
  asio::error_code egal;
  s.shutdown(asio::ip::tcp::socket::shutdown_both, egal);
  s.close(egal);
}

bool Standdienst::laeuft() const { return innen_->hoerer.is_open(); }

std::uint16_t Standdienst::port() const {
  asio::error_code fehler;
  auto ort = innen_->hoerer.local_endpoint(fehler);
  return fehler ? port_ : ort.port();
}

void Standdienst::start() {
  if (faden_.joinable()) return;
  asio::error_code fehler;
  auto& h = innen_->hoerer;
  const asio::ip::tcp::endpoint ort(asio::ip::make_address_v4("127.0.0.1"), port_);
  h.open(ort.protocol(), fehler);
  if (!fehler) h.set_option(asio::socket_base::reuse_address(true), fehler);
  if (!fehler) h.bind(ort, fehler);
  if (!fehler) h.listen(asio::socket_base::max_listen_connections, fehler);
  if (fehler) {
    // Port taken or no loopback: the app runs on without the service.
    h.close(fehler);
    return;
  }
  asio::co_spawn(innen_->io, Innen::annehmen(*this), asio::detached);
  faden_ = std::thread([this] { innen_->io.run(); });
}

}  // namespace velmora
