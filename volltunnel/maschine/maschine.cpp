// The engine's threads: one reads the device and translates packets (the hot path of TCP
// stays in that thread: parse, look up, rewrite, write back); one runs the sockets (SOCKS5
// handshakes, accepted connections and their pipes, UDP associations, the clean-up timer).
// The translation table is shared between them under one lock that is never held across a wait.
#include "maschine.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "paket.hpp"
#include "socksklient.hpp"
#include "tcpnat.hpp"
#include "tun.hpp"

namespace volltunnel::maschine {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
// Completion token that hands back the error code as the first tuple element instead of throwing,
// so every awaited operation below checks `ec` itself and a cancel never unwinds a coroutine.
constexpr auto mitFehler = asio::experimental::as_tuple(asio::use_awaitable);

// Deadline for a SOCKS5 handshake, raced against it with `||`; it also serves as the deadline for
// opening a UDP association.
constexpr auto socksFrist = std::chrono::seconds(15);     // the front itself gives up after 10 s
// How long a connected proxy socket waits in `bereit` for the kernel to accept the injected SYN
// before the entry is given up.
constexpr auto annehmenFrist = std::chrono::seconds(10);  // SYN injected, accept expected
// Cap on concurrent UDP associations; `udpHin` drops datagrams of a new source once the map holds
// this many.
constexpr std::size_t udpFluesseHoechstens = 1024;
// Per-association queue length while the association is in state `oeffnet`; later datagrams are
// counted as dropped.
constexpr std::size_t udpWartendeHoechstens = 64;          // per association while it opens
// Byte cap summed over every opening association's queue, tracked in `udpWartendBytes`.
constexpr std::size_t udpWartendBytesHoechstens = 1 << 20;  // all associations that open together
// Cap on datagrams posted to the socket thread but not yet run; `udpVomGeraet` checks it before
// each post.
constexpr int udpUnterwegsHoechstens = 4096;               // datagrams handed to the socket thread
// A failed association keeps swallowing its source's datagrams for this long before clean-up
// removes it and a fresh attempt can start.
constexpr auto udpGescheitertPause = std::chrono::seconds(3);
// Per-direction copy buffer of each TCP pipe, allocated on the heap in `kopieren`.
constexpr std::size_t rohrPuffer = 16 * 1024;

// Ordered so `>=` compares severity; `still` is highest and, in `log`, silences everything.
enum class Stufe { debug, info, warnung, fehler, still };

// Any unknown text, including an empty one, yields `warnung`; e.g. "warn" gives `warnung`, and
// "none" behaves like "silent".
Stufe stufeAus(const std::string& s) {
  if (s == "debug") return Stufe::debug;
  if (s == "info") return Stufe::info;
  if (s == "error") return Stufe::fehler;
  if (s == "silent" || s == "none") return Stufe::still;
  return Stufe::warnung;
}

// Same line form as the helper's log, so the engine's lines sit well in its log file.
void zeile(const std::string& text) {
  // Function-local so the device and socket threads share one lock; the timestamp is formatted
  // before taking it, keeping the critical section to the single write.
  static std::mutex sperre;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char zeit[32];
  std::strftime(zeit, sizeof zeit, "%Y/%m/%d %H:%M:%S", &tm);
  std::lock_guard l(sperre);
  std::fprintf(stderr, "%s maschine: %s\n", zeit, text.c_str());
}

std::optional<tcp::endpoint> proxyAus(const std::string& url) {
  const std::string vorne = "socks5://";
  if (url.rfind(vorne, 0) != 0) return std::nullopt;
  std::string rest = url.substr(vorne.size());
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  auto doppelpunkt = rest.rfind(':');
  if (doppelpunkt == std::string::npos) return std::nullopt;
  std::string host = rest.substr(0, doppelpunkt), port = rest.substr(doppelpunkt + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  std::error_code ec;
  auto adresse = asio::ip::make_address(host, ec);
  // At most five digits keeps `stoul` from throwing or overflowing; the range check below then
  // rejects 0 and 65536…99999.
  if (ec || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  unsigned long p = std::stoul(port);
  if (p == 0 || p > 65535) return std::nullopt;
  return tcp::endpoint(adresse, static_cast<std::uint16_t>(p));
}

// Each open connection of the engine holds a descriptor or two: the default limit of 1024
// would cap the tunnel at a few hundred connections.
void deskriptorenAnheben() {
  // Raises the soft limit to the hard limit; a failing `getrlimit` or `setrlimit` is ignored and
  // the old limit stays.
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

// Only the timeout arm of a `||` race: when the other arm finishes first the operator cancels this
// timer, and `mitFehler` keeps that cancel from throwing.
asio::awaitable<void> warte(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(mitFehler);
}

// Scope counter: the wrapped atomic is one higher for as long as the holder lives, which is how
// `stand()` reports live connections and UDP associations without walking the maps.
struct Marke {
  explicit Marke(std::atomic<std::size_t>& z) : zaehler(z) { ++zaehler; }
  ~Marke() { --zaehler; }
  Marke(const Marke&) = delete;
  std::atomic<std::size_t>& zaehler;
};

}  // namespace

struct Maschine::Innen {
  Konfiguration konfiguration;
  Stufe stufe = Stufe::warnung;
  tcp::endpoint proxy;
  // The tunnel-side address the listener binds to and the translation table rewrites connections
  // to; `annehmenSchleife` accepts only connections arriving at it.
  Adresse lokal = 0xC6120001;

  // Set only after every resource in `starten` exists; `anhalten` exchanges it to false so a
  // second stop, or a stop without a start, does nothing.
  std::atomic<bool> laeuft{false};
  std::atomic<std::size_t> verbindungen{0};
  std::atomic<std::size_t> udpAnzahl{0};
  std::atomic<std::uint64_t> verworfen{0};
  // Incremented on the device thread before each post and decremented when the posted task runs on
  // the socket thread.
  std::atomic<int> udpUnterwegs{0};
  // IP identification for packets written back to the device; wraps naturally as a 16-bit value.
  std::atomic<std::uint16_t> ipKennung{1};

  // Guards `nat` between the two threads; mutable so the const `stand()` can lock it.
  mutable std::mutex natSperre;
  std::unique_ptr<TcpNat> nat;
  std::optional<Geraet> geraet;
  // Wake-up pipe: `anhalten` writes a byte to the write end, which makes the device thread's poll
  // return and its loop end.
  int weck[2] = {-1, -1};
  std::thread geraetFaden, netzFaden;

  // Socket side, touched only by the socket thread. The io_context goes last, after
  // everything that holds its sockets.
  struct Bereit {
    // The proxy side of a TCP connection whose proxy CONNECT succeeded, parked until the kernel's
    // connection to the listener is accepted; `frist` bounds that wait.
    Bereit(asio::io_context& io, tcp::socket s, std::atomic<std::size_t>& z)
        : socks(std::move(s)), frist(io), marke(z) {}
    tcp::socket socks;
    asio::steady_timer frist;
    Marke marke;
  };
  struct UdpFluss {
    UdpFluss(asio::io_context& io, std::atomic<std::size_t>& z) : steuer(io), relais(io), marke(z) {}
    // `oeffnet` queues datagrams, `offen` sends them straight to the relay, `gescheitert` drops
    // them, and `zu` is final, set only by `udpSchliessen`.
    enum class Zustand { oeffnet, offen, gescheitert, zu } zustand = Zustand::oeffnet;
    Adresse app = 0;
    std::uint16_t port = 0;
    tcp::socket steuer;
    udp::socket relais;
    std::deque<std::vector<std::uint8_t>> wartend;
    Uhr::time_point zuletzt;
    Marke marke;
  };
  // Held by pointer so `anhalten` can destroy it at a chosen point, after the sockets bound to it.
  std::unique_ptr<asio::io_context> io;
  std::optional<tcp::acceptor> lauscher;
  std::unordered_map<std::uint64_t, std::shared_ptr<Bereit>> bereit;
  std::unordered_map<std::uint64_t, std::shared_ptr<UdpFluss>> udp;
  // One receive buffer shared by all associations; only the socket thread uses it.
  std::vector<std::uint8_t> udpPuffer = std::vector<std::uint8_t>(65536);
  // Sum of the sizes of every queued datagram across all associations, kept in step by `udpHin`
  // and `wartendLeeren`.
  std::size_t udpWartendBytes = 0;

  void log(Stufe s, const std::string& text) const {
    if (s >= stufe && stufe != Stufe::still) zeile(text);
  }

  std::optional<std::string> starten();
  void anhalten();

  // device thread
  void geraetSchleife();
  void verarbeiten(std::span<std::uint8_t> daten, const Auslagerung& auslagerung);
  void udpVomGeraet(const Paket& p, std::span<const std::uint8_t> daten);

  // socket thread
  asio::awaitable<void> verbinden(std::uint64_t id, Tupel t);
  asio::awaitable<void> annehmenSchleife();
  asio::awaitable<void> rohr(std::uint64_t id, tcp::socket app, std::shared_ptr<Bereit> b);
  asio::awaitable<void> kopieren(tcp::socket& von, tcp::socket& nach);
  asio::awaitable<void> aufraeumSchleife();
  void udpHin(Adresse app, std::uint16_t port, std::vector<std::uint8_t> datagramm);
  asio::awaitable<void> udpOeffnen(std::shared_ptr<UdpFluss> f);
  asio::awaitable<void> udpEmpfangen(std::shared_ptr<UdpFluss> f);
  asio::awaitable<void> udpSteuerWachen(std::shared_ptr<UdpFluss> f);
  void udpSchliessen(const std::shared_ptr<UdpFluss>& f);
  void wartendLeeren(UdpFluss& f) {
    // Subtracts each queued datagram's size before clearing, so the global byte total stays equal
    // to what is really queued.
    for (auto& d : f.wartend) udpWartendBytes -= d.size();
    f.wartend.clear();
  }
  // Address in the upper bits, port in the low 16: address 1, port 2 gives 0x10002.
  static std::uint64_t udpSchluessel(Adresse a, std::uint16_t p) { return static_cast<std::uint64_t>(a) << 16 | p; }
};

std::optional<std::string> Maschine::Innen::starten() {
  const auto& k = konfiguration;
  // Each check below returns a message before anything is opened; later failures release what was
  // opened so far.
  stufe = stufeAus(k.protokollStufe);
  const std::string vorne = "tun://";
  if (k.geraet.rfind(vorne, 0) != 0 || k.geraet.size() == vorne.size())
    return "maschine: Gerät " + k.geraet + " nicht verstanden (erwartet tun://name)";
  std::string name = k.geraet.substr(vorne.size());
  auto p = proxyAus(k.proxy);
  if (!p) return "maschine: Proxy " + k.proxy + " nicht verstanden (erwartet socks5://host:port)";
  proxy = *p;
  // Example: an MTU of 1500 passes, 500 is refused before the device is touched.
  if (k.mtu < 576 || k.mtu > 65535) return "maschine: MTU " + std::to_string(k.mtu) + " außerhalb 576…65535";

  deskriptorenAnheben();
  auto g = Geraet::oeffnen(name, k.mtu, k.auslagern);
  if (auto* f = std::get_if<std::string>(&g)) return "maschine: Gerät " + name + " lässt sich nicht öffnen: " + *f;
  geraet.emplace(std::move(std::get<Geraet>(g)));
  ::fcntl(geraet->fd(), F_SETFL, ::fcntl(geraet->fd(), F_GETFL) | O_NONBLOCK);

  auto l = lauscherOeffnen(lokal);
  if (auto* f = std::get_if<std::string>(&l)) {
    geraet.reset();
    return "maschine: " + *f;
  }
  // Concurrency hint 1: only `netzFaden` runs this context.
  io = std::make_unique<asio::io_context>(1);
  lauscher.emplace(*io, tcp::v4(), std::get<int>(l));
  NatEinstellungen ne;
  ne.lokal = lokal;
  ne.nachlauf = k.nachlauf;
  nat = std::make_unique<TcpNat>(ne);
  // The table must know the listener's port before any packet is translated, so this happens
  // before either thread starts.
  nat->setzeLauschPort(lauscher->local_endpoint().port());

  // Close-on-exec keeps both pipe ends out of any child process.
  if (::pipe(weck) != 0 || ::fcntl(weck[0], F_SETFD, FD_CLOEXEC) < 0 || ::fcntl(weck[1], F_SETFD, FD_CLOEXEC) < 0) {
    lauscher.reset();
    io.reset();
    geraet.reset();
    return "maschine: pipe fehlgeschlagen";
  }
  laeuft = true;
  asio::co_spawn(*io, annehmenSchleife(), asio::detached);
  asio::co_spawn(*io, aufraeumSchleife(), asio::detached);
  netzFaden = std::thread([this] {
    // The work guard keeps `run()` from returning while no operation is pending; only `io->stop()`
    // ends it.
    auto arbeit = asio::make_work_guard(*io);
    io->run();
  });
  geraetFaden = std::thread([this] { geraetSchleife(); });
  log(Stufe::info, "Gerät " + geraet->name() + " offen, MTU " + std::to_string(k.mtu) + ", Vorsatz " + k.proxy);
  return std::nullopt;
}

void Maschine::Innen::anhalten() {
  // The order below matters: the device thread posts to `io` and writes the device, so it is
  // joined first; the socket thread writes the device too, so it is joined before `geraet` goes.
  if (!laeuft.exchange(false)) return;
  char c = 1;
  // The result is deliberately ignored; one byte is enough to make the pipe readable.
  [[maybe_unused]] auto n = ::write(weck[1], &c, 1);
  geraetFaden.join();
  io->stop();
  netzFaden.join();
  // Everything that holds a socket goes before the io_context; the context then destroys the
  // suspended tasks with their sockets.
  bereit.clear();
  udp.clear();
  lauscher.reset();
  io.reset();
  geraet.reset();
  ::close(weck[0]);
  ::close(weck[1]);
  // Reset to -1 so the descriptors are not mistaken for open ones later.
  weck[0] = weck[1] = -1;
}

// ---- device thread ----

void Maschine::Innen::geraetSchleife() {
  // Large enough for the largest IP packet, reused for every read.
  std::vector<std::uint8_t> puffer(65536);
  Auslagerung auslagerung{};
  pollfd fds[2] = {{geraet->fd(), POLLIN, 0}, {weck[0], POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log(Stufe::fehler, std::string("poll: ") + std::strerror(errno));
      return;
    }
    // A wake-up wins over pending device data: the loop ends without reading further.
    if (fds[1].revents) return;
    // Drain what is there before waiting again: one poll per burst, not per packet.
    for (int i = 0; i < 256; ++i) {
      long n = geraet->lesen(puffer, auslagerung);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        log(Stufe::fehler, std::string("Gerät lesen: ") + std::strerror(errno));
        return;
      }
      // A read of zero bytes is skipped.
      if (n > 0) verarbeiten(std::span(puffer.data(), static_cast<std::size_t>(n)), auslagerung);
    }
  }
}

void Maschine::Innen::verarbeiten(std::span<std::uint8_t> daten, const Auslagerung& auslagerung) {
  // `summeOffen` tells the parser, from the offload metadata, whether a checksum may still be open
  // rather than verified.
  auto z = zerlegen(daten, summeOffen(auslagerung));
  if (!z.paket) {
    ++verworfen;
    // The level is checked before the string is built, so no text is assembled in the hot path
    // unless debugging.
    if (stufe <= Stufe::debug) log(Stufe::debug, "verworfen: " + std::string(z.grund));
    return;
  }
  const Paket& p = *z.paket;
  // UDP bypasses the translation table and its lock entirely.
  if (p.protokoll == protokollUdp) {
    udpVomGeraet(p, daten);
    return;
  }
  Aktion a;
  {
    // The lock covers only the table call; device writes and spawning happen after it is released.
    std::lock_guard l(natSperre);
    a = nat->vomGeraet(daten, p, Uhr::now());
  }
  switch (a.art) {
    case Aktion::Art::weiter:
      // Writes only the first `p.laenge` bytes of the buffer.
      geraet->schreiben(daten.first(p.laenge), auslagerung);
      break;
    case Aktion::Art::antworten:
      geraet->schreiben(a.antwort);
      if (stufe <= Stufe::debug) log(Stufe::debug, "RST: " + std::string(a.grund));
      break;
    case Aktion::Art::neu:
      // Spawning from the device thread is allowed: `co_spawn` on an io_context queues the
      // coroutine for its own thread.
      asio::co_spawn(*io, verbinden(a.id, a.tupel), asio::detached);
      break;
    case Aktion::Art::verwerfen:
      ++verworfen;
      if (stufe <= Stufe::debug) log(Stufe::debug, "verworfen: " + std::string(a.grund));
      break;
  }
}

void Maschine::Innen::udpVomGeraet(const Paket& p, std::span<const std::uint8_t> daten) {
  // Multicast and broadcast have no single far end a proxy could reach.
  if (p.ziel >= 0xE0000000) {
    ++verworfen;
    return;
  }
  // Bounded hand-over: a flood from the device must not pile up in the socket thread's queue.
  if (udpUnterwegs.load() >= udpUnterwegsHoechstens) {
    ++verworfen;
    return;
  }
  auto kopf = socksUdpKopf(p.ziel, p.zielPort);
  // The buffer holds the SOCKS5 UDP header followed by the payload taken from the packet.
  std::vector<std::uint8_t> datagramm(kopf.size() + p.nutzLaenge);
  std::copy(kopf.begin(), kopf.end(), datagramm.begin());
  std::copy_n(daten.begin() + static_cast<std::ptrdiff_t>(p.nutzAnfang), p.nutzLaenge, datagramm.begin() + 10);
  ++udpUnterwegs;
  // Runs later on the socket thread, which alone may touch `udp`; the datagram moves into the
  // task.
  asio::post(*io, [this, app = p.quelle, port = p.quellPort, d = std::move(datagramm)]() mutable {
    --udpUnterwegs;
    udpHin(app, port, std::move(d));
  });
}

// ---- socket thread: TCP ----

asio::awaitable<void> Maschine::Innen::verbinden(std::uint64_t id, Tupel t) {
  // Flow of a new connection: CONNECT through the proxy, on failure an RST for the application, on
  // success the table's SYN is injected and the proxy socket waits in `bereit` for the accept.
  Marke marke(verbindungen);
  tcp::socket s(*io);
  auto ergebnis = co_await (socksConnect(s, proxy, t.ziel, t.zielPort) || warte(socksFrist));
  // Index 0 is the handshake's own result, empty on success; index 1 means the timer won.
  std::string fehler = ergebnis.index() == 0 ? std::get<0>(ergebnis) : "keine Antwort vom Vorsatz";
  std::string ziel = adresseText(t.ziel) + ":" + std::to_string(t.zielPort);
  if (!fehler.empty()) {
    std::optional<TcpRst> r;
    {
      std::lock_guard l(natSperre);
      r = nat->abgelehnt(id, Uhr::now());
    }
    if (r) geraet->schreiben(*r);
    log(Stufe::info, "CONNECT " + ziel + " gescheitert: " + fehler);
    co_return;
  }
  std::optional<std::vector<std::uint8_t>> syn;
  {
    std::lock_guard l(natSperre);
    syn = nat->verbunden(id);
  }
  // No SYN: the table no longer has the entry, and `s` closing at return ends the proxy
  // connection.
  if (!syn) co_return;
  auto b = std::make_shared<Bereit>(*io, std::move(s), verbindungen);
  bereit[id] = b;
  geraet->schreiben(*syn);
  b->frist.expires_after(annehmenFrist);
  // `annehmenSchleife` cancels this timer on accept, so an error here means accepted; a plain
  // expiry means the 10 s passed.
  auto [ec] = co_await b->frist.async_wait(mitFehler);
  if (ec) co_return;  // accepted: the pipe took over
  // The application is gone before the handshake finished.
  bereit.erase(id);
  std::lock_guard l(natSperre);
  nat->beendet(id, Uhr::now());
}

asio::awaitable<void> Maschine::Innen::annehmenSchleife() {
  while (true) {
    auto [ec, s] = co_await lauscher->async_accept(mitFehler);
    // Ends once the listener is closed in `anhalten`.
    if (ec == asio::error::operation_aborted || !lauscher->is_open()) co_return;
    if (ec) {
      log(Stufe::warnung, "accept: " + ec.message());
      co_await warte(std::chrono::milliseconds(100));  // e.g. out of descriptors: no busy loop
      continue;
    }
    std::error_code e1, e2;
    auto gegen = s.remote_endpoint(e1);
    auto hier = s.local_endpoint(e2);
    // Only the kernel's side of our own translated connections: to the tunnel's address, from
    // a private address and port that the table handed out.
    if (e1 || e2 || !gegen.address().is_v4() || hier.address() != asio::ip::address_v4(lokal)) continue;
    std::optional<TcpNat::Angenommen> a;
    {
      std::lock_guard l(natSperre);
      a = nat->annehmen(gegen.address().to_v4().to_uint(), gegen.port());
    }
    if (!a) continue;
    auto it = bereit.find(a->id);
    // Accepted but the proxy side is no longer parked (timed out): the table entry is ended and
    // `s` is closed by leaving scope.
    if (it == bereit.end()) {
      std::lock_guard l(natSperre);
      nat->beendet(a->id, Uhr::now());
      continue;
    }
    auto b = it->second;
    bereit.erase(it);
    // Cancelling the timer makes `verbinden` see an error and return without tearing anything
    // down.
    b->frist.cancel();
    asio::co_spawn(*io, rohr(a->id, std::move(s), std::move(b)), asio::detached);
  }
}

asio::awaitable<void> Maschine::Innen::rohr(std::uint64_t id, tcp::socket app, std::shared_ptr<Bereit> b) {
  std::error_code ec;
  app.set_option(tcp::no_delay(true), ec);
  b->socks.set_option(tcp::no_delay(true), ec);
  // Waits until both directions end; since errors come back as values, neither arm cancels the
  // other early.
  co_await (kopieren(app, b->socks) && kopieren(b->socks, app));
  app.close(ec);
  b->socks.close(ec);
  std::lock_guard l(natSperre);
  nat->beendet(id, Uhr::now());
}

// One direction. End of stream is passed on as a half-close, so the other direction keeps
// flowing; an error ends both directions.
asio::awaitable<void> Maschine::Innen::kopieren(tcp::socket& von, tcp::socket& nach) {
  // On the heap so each suspended coroutine frame stays small.
  std::unique_ptr<std::uint8_t[]> puffer(new std::uint8_t[rohrPuffer]);
  std::error_code egal;
  while (true) {
    auto [ec, n] = co_await von.async_read_some(asio::buffer(puffer.get(), rohrPuffer), mitFehler);
    if (ec) {
      if (ec == asio::error::eof) {
        // Half-close: the peer sees end of stream while the opposite direction keeps running.
        nach.shutdown(tcp::socket::shutdown_send, egal);
      } else {
        // Closing both sockets also makes the opposite direction's pending read fail, so the whole
        // pipe ends.
        von.close(egal);
        nach.close(egal);
      }
      co_return;
    }
    auto [ec2, m] = co_await asio::async_write(nach, asio::buffer(puffer.get(), n), mitFehler);
    if (ec2) {
      von.close(egal);
      nach.close(egal);
      co_return;
    }
  }
}

// Every 500 ms: expires table entries and closes UDP associations whose time is up.
asio::awaitable<void> Maschine::Innen::aufraeumSchleife() {
  asio::steady_timer t(*io);
  while (true) {
    t.expires_after(std::chrono::milliseconds(500));
    if (auto [ec] = co_await t.async_wait(mitFehler); ec) co_return;
    auto jetzt = Uhr::now();
    {
      std::lock_guard l(natSperre);
      nat->aufraeumen(jetzt);
    }
    // Collected first because `udpSchliessen` erases from `udp`, which would invalidate the
    // running iterator.
    std::vector<std::shared_ptr<UdpFluss>> weg;
    for (auto& [k, f] : udp) {
      // Failed associations end 3 s after the failure, others after `udpLeerlauf` without traffic.
      bool ende = f->zustand == UdpFluss::Zustand::gescheitert ? f->zuletzt + udpGescheitertPause <= jetzt
                                                                : f->zuletzt + konfiguration.udpLeerlauf <= jetzt;
      if (ende) weg.push_back(f);
    }
    for (auto& f : weg) udpSchliessen(f);
  }
}

// ---- socket thread: UDP ----

void Maschine::Innen::udpHin(Adresse app, std::uint16_t port, std::vector<std::uint8_t> datagramm) {
  // A new source opens an association only while fewer than 1024 exist; its first datagram is then
  // queued.
  auto schluessel = udpSchluessel(app, port);
  auto it = udp.find(schluessel);
  std::shared_ptr<UdpFluss> f;
  if (it == udp.end()) {
    if (udp.size() >= udpFluesseHoechstens) {
      ++verworfen;
      return;
    }
    f = std::make_shared<UdpFluss>(*io, udpAnzahl);
    f->app = app;
    f->port = port;
    udp[schluessel] = f;
    asio::co_spawn(*io, udpOeffnen(f), asio::detached);
  } else {
    f = it->second;
  }
  using Z = UdpFluss::Zustand;
  // A failed association's time is not refreshed, so its 3 s pause counts from the failure even
  // while its source keeps sending.
  if (f->zustand != Z::gescheitert) f->zuletzt = Uhr::now();
  // An opening association whose queue has 64 entries, or whose datagram would push the total past
  // 1 MiB, falls through to the drop branch.
  if (f->zustand == Z::oeffnet && f->wartend.size() < udpWartendeHoechstens &&
      udpWartendBytes + datagramm.size() <= udpWartendBytesHoechstens) {
    udpWartendBytes += datagramm.size();
    f->wartend.push_back(std::move(datagramm));
  } else if (f->zustand == Z::offen) {
    std::error_code ec;
    f->relais.send(asio::buffer(datagramm), 0, ec);  // a full socket buffer drops, as UDP does
  } else {
    ++verworfen;
  }
}

asio::awaitable<void> Maschine::Innen::udpOeffnen(std::shared_ptr<UdpFluss> f) {
  auto ergebnis = co_await (socksAssoziieren(f->steuer, proxy) || warte(socksFrist));
  std::string fehler;
  std::error_code ec;
  // The time limit flattens into the result: endpoint, reason, or nothing (time is up).
  if (ergebnis.index() == 2) {
    fehler = "keine Antwort vom Vorsatz";
  } else if (ergebnis.index() == 1) {
    fehler = std::get<1>(ergebnis);
  } else {
    auto relais = std::get<0>(ergebnis);
    f->relais.open(relais.protocol(), ec);
    // Connected: the kernel passes on only datagrams from the relay itself.
    if (!ec) f->relais.connect(relais, ec);
    if (!ec) f->relais.non_blocking(true, ec);
    if (ec) fehler = "Relais: " + ec.message();
  }
  // Closed meanwhile (expired or shut down): the already-closed sockets and the erased map entry
  // are left as they are.
  if (f->zustand == UdpFluss::Zustand::zu) co_return;
  if (!fehler.empty()) {
    log(Stufe::info, "UDP ASSOCIATE für " + adresseText(f->app) + ":" + std::to_string(f->port) +
                         " gescheitert: " + fehler);
    // Datagrams of this socket are dropped for a moment instead of opening one association
    // after the other.
    f->zustand = UdpFluss::Zustand::gescheitert;
    f->zuletzt = Uhr::now();
    wartendLeeren(*f);
    f->steuer.close(ec);
    f->relais.close(ec);
    co_return;
  }
  f->zustand = UdpFluss::Zustand::offen;
  // Queued datagrams go out in arrival order before the queue's bytes are released.
  for (auto& d : f->wartend) f->relais.send(asio::buffer(d), 0, ec);
  wartendLeeren(*f);
  asio::co_spawn(*io, udpEmpfangen(f), asio::detached);
  asio::co_spawn(*io, udpSteuerWachen(f), asio::detached);
}

asio::awaitable<void> Maschine::Innen::udpEmpfangen(std::shared_ptr<UdpFluss> f) {
  // Waits for readability and then reads into the one buffer of the socket thread, so an idle
  // association holds no 64 KiB buffer of its own.
  while (f->zustand == UdpFluss::Zustand::offen) {
    // Closing the relay socket fails this wait, which ends the loop.
    if (auto [ec] = co_await f->relais.async_wait(udp::socket::wait_read, mitFehler); ec) break;
    while (f->zustand == UdpFluss::Zustand::offen) {
      std::error_code ec;
      std::size_t n = f->relais.receive(asio::buffer(udpPuffer), 0, ec);
      if (ec == asio::error::would_block) break;
      if (ec) {
        // e.g. the relay is gone (ICMP port unreachable): the association is useless.
        udpSchliessen(f);
        co_return;
      }
      auto d = socksUdpZerlegen(std::span<const std::uint8_t>(udpPuffer.data(), n));
      if (!d) {
        ++verworfen;
        continue;
      }
      f->zuletzt = Uhr::now();
      // Each reply may be split into several packets to fit the MTU, all sharing one IP
      // identification.
      for (auto& paket : udpPakete(d->quelle, d->port, f->app, f->port, d->nutzdaten,
                                   static_cast<std::size_t>(konfiguration.mtu), ipKennung++))
        geraet->schreiben(paket);
    }
  }
}

// RFC 1928 ties the association to its TCP connection: when the proxy closes it, the relay
// is gone too.
asio::awaitable<void> Maschine::Innen::udpSteuerWachen(std::shared_ptr<UdpFluss> f) {
  std::uint8_t b[64];
  while (true) {
    // Any data is ignored; only the end or an error of the control connection matters.
    auto [ec, n] = co_await f->steuer.async_read_some(asio::buffer(b), mitFehler);
    if (ec) break;
  }
  udpSchliessen(f);
}

void Maschine::Innen::udpSchliessen(const std::shared_ptr<UdpFluss>& f) {
  // Repeated calls do nothing, so the receiver, the control watcher and clean-up may all call it.
  if (f->zustand == UdpFluss::Zustand::zu) return;
  f->zustand = UdpFluss::Zustand::zu;
  std::error_code ec;
  f->steuer.close(ec);
  f->relais.close(ec);
  wartendLeeren(*f);
  auto it = udp.find(udpSchluessel(f->app, f->port));
  // Erases only when the map still points at this very association, so another one under the same
  // key is never removed.
  if (it != udp.end() && it->second == f) udp.erase(it);
}

// ---- Maschine ----

Maschine::Maschine() : innen_(std::make_unique<Innen>()) {}
// Stopping in the destructor joins both threads before `innen_` and its resources are destroyed.
Maschine::~Maschine() { stopp(); }
void Maschine::einfuegen(const Konfiguration& konfiguration) { innen_->konfiguration = konfiguration; }

std::optional<std::string> Maschine::start() {
  // A second start while running is refused; after `stopp` a new start opens everything afresh.
  if (innen_->laeuft) return "maschine: läuft schon";
  return innen_->starten();
}

void Maschine::stopp() { innen_->anhalten(); }

Stand Maschine::stand() const {
  Stand s;
  // The table counts are read under the lock; the counters are atomics and need none.
  if (innen_->geraet) s.geraet = innen_->geraet->name();
  {
    std::lock_guard l(innen_->natSperre);
    if (innen_->nat) {
      s.tcpEintraege = innen_->nat->eintraege();
      s.tcpAktiv = innen_->nat->aktive();
    }
  }
  s.tcpVerbindungen = innen_->verbindungen.load();
  s.udpFluesse = innen_->udpAnzahl.load();
  s.verworfen = innen_->verworfen.load();
  return s;
}

}  // namespace volltunnel::maschine
