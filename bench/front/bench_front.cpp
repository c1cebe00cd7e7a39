// What the helper's front costs, against the direct path in the same run:
//   a SOCKS5 client on loopback → front → a phone-like proxy → a local sink
// versus the same client talking to that proxy directly. Prints bulk TCP throughput, the
// connection set-up time the front adds, UDP datagrams per second through the bridge, and the
// resident memory per open pass-through (client, proxy and sink in the same process, so the
// front alone is the difference).
//   bench_front [MiB for the bulk test, default 256]
#include <handy-attrappe/udpbruecke.hpp>
#include <pipe.hpp>
#include <socks.hpp>
#include <socksfront.hpp>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

using asio::ip::tcp;
using asio::ip::udp;
using Uhr = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Every listener and connection in this benchmark uses the IPv4 loopback address.
const auto lo = asio::ip::make_address("127.0.0.1");

// Everything the front talks to, on one thread: the proxy (CONNECT to IPv4 targets and the UDP
// bridge), a sink that swallows TCP, and a UDP echo.
struct Gegenseite {
  // Runs on its own thread (faden), separate from the io_context that main uses for the blocking
  // client calls.
  asio::io_context io;
  // Port 0 lets the system pick free ports, which are read back through local_endpoint.
  tcp::acceptor proxy{io, {lo, 0}};
  tcp::acceptor senke{io, {lo, 0}};
  udp::socket echo{io, {lo, 0}};
  std::thread faden;

  static asio::awaitable<void> proxyVerbindung(tcp::socket s) {
    constexpr auto t = volltunnel::alsTupel;
    std::uint8_t gruss[2];
    // The greeting is the version byte and a method count; the second read takes exactly that many
    // method bytes, at most 255.
    if (std::get<0>(co_await asio::async_read(s, asio::buffer(gruss), t))) co_return;
    std::uint8_t m[255];
    if (std::get<0>(co_await asio::async_read(s, asio::buffer(m, gruss[1]), t))) co_return;
    static constexpr std::uint8_t ok[2]{5, 0};
    // Always picks "no authentication", whatever methods the client offered.
    co_await asio::async_write(s, asio::buffer(ok), t);
    // The first four bytes of the request are the version, command, reserved byte and address
    // type. socksAdresseRoh is given the address type and the buffer.
    volltunnel::Bytes anfrage(4);
    if (std::get<0>(co_await asio::async_read(s, asio::buffer(anfrage), t))) co_return;
    if (co_await volltunnel::socksAdresseRoh(s, anfrage[3], anfrage)) co_return;
    // This one target name switches the connection to the UDP bridge instead of a TCP CONNECT.
    if (volltunnel::zielText(anfrage) == "udp.velmora:7") {
      co_await attrappe::udpBrueckeBedienen(std::move(s));
      co_return;
    }
    // Only IPv4 address type 1 is connected. Any other type just closes the connection.
    if (anfrage[3] != 1) co_return;
    tcp::socket ziel(s.get_executor());
    // The address is read from bytes 4 to 7 and the port from bytes 8 and 9, high byte first.
    asio::ip::address_v4::bytes_type b{anfrage[4], anfrage[5], anfrage[6], anfrage[7]};
    if (std::get<0>(co_await ziel.async_connect({asio::ip::address_v4(b), static_cast<std::uint16_t>(anfrage[8] << 8 | anfrage[9])}, t)))
      co_return;
    // The success reply reports a zero bound address and port. The client reads these ten bytes
    // and ignores them.
    static constexpr std::uint8_t erfolg[10]{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    co_await asio::async_write(s, asio::buffer(erfolg), t);
    co_await proto::PipeRWC(s, ziel);
  }
  static asio::awaitable<void> senkeVerbindung(tcp::socket s) {
    std::vector<char> puffer(65536);
    for (;;) {
      // Discards everything until the read fails, which is normally end-of-stream from the
      // client's shutdown.
      auto [f, n] = co_await s.async_read_some(asio::buffer(puffer), volltunnel::alsTupel);
      if (f) break;
    }
    // Shutting down sending gives the client end-of-stream, which durchsatzMiBs waits for as proof
    // that every byte arrived.
    s.shutdown(tcp::socket::shutdown_send);
  }
  template <typename Bediener>
  static asio::awaitable<void> annehmen(tcp::acceptor& a, Bediener bediener) {
    for (;;) {
      auto [f, s] = co_await a.async_accept(volltunnel::alsTupel);
      if (f) co_return;
      // Each accepted socket gets its own detached coroutine, and accepting continues at once. The
      // loop ends only when accept fails.
      asio::co_spawn(a.get_executor(), bediener(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> echoen() {
    std::vector<char> puffer(65536);
    for (;;) {
      udp::endpoint von;
      // The 64 KiB buffer holds any UDP datagram, and each one is echoed to its sender before the
      // next is received.
      auto [f, n] = co_await echo.async_receive_from(asio::buffer(puffer), von, volltunnel::alsTupel);
      if (f) co_return;
      co_await echo.async_send_to(asio::buffer(puffer.data(), n), von, volltunnel::alsTupel);
    }
  }

  Gegenseite() {
    // The large backlog absorbs the bursts of quick connects from aufbauMedianMs and
    // kibJeVerbindung.
    proxy.listen(4096);
    senke.listen(4096);
    asio::co_spawn(io, annehmen(proxy, proxyVerbindung), asio::detached);
    asio::co_spawn(io, annehmen(senke, senkeVerbindung), asio::detached);
    asio::co_spawn(io, echoen(), asio::detached);
    faden = std::thread([this] { io.run(); });
  }
  ~Gegenseite() {
    // Stopping the io_context ends run() on the thread, so the join returns. Spawned coroutines
    // are not waited for.
    io.stop();
    faden.join();
  }
  std::string proxyAdresse() const { return "127.0.0.1:" + std::to_string(proxy.local_endpoint().port()); }
};

void lesenGenau(tcp::socket& s, std::size_t n) {
  std::vector<std::uint8_t> p(n);
  asio::read(s, asio::buffer(p));
}

// A SOCKS5 CONNECT through `ueber` to the sink, ready to carry data.
tcp::socket durch(asio::io_context& io, std::uint16_t ueber, std::uint16_t senke) {
  tcp::socket s(io);
  // Disabling Nagle keeps small handshake messages from being held back, which would skew the
  // set-up times.
  s.connect({lo, ueber});
  s.set_option(tcp::no_delay(true));
  const std::uint8_t anfrage[13]{5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(senke >> 8),
                                 static_cast<std::uint8_t>(senke)};
  asio::write(s, asio::buffer(anfrage));
  // The twelve bytes are the two-byte method choice and the ten-byte CONNECT reply for an IPv4
  // address. Their contents are not checked.
  lesenGenau(s, 2 + 10);
  return s;
}

double durchsatzMiBs(asio::io_context& io, std::uint16_t ueber, std::uint16_t senke, std::size_t mib) {
  auto s = durch(io, ueber, senke);
  std::vector<char> block(256 * 1024, 'x');
  auto start = Uhr::now();
  // Writes mib × 4 blocks of 256 KiB, which equals mib MiB. The default of 256 means 1024 writes.
  for (std::size_t i = 0; i < mib * 4; ++i) asio::write(s, asio::buffer(block));
  s.shutdown(tcp::socket::shutdown_send);
  std::error_code f;
  char c;
  s.read_some(asio::buffer(&c, 1), f);  // the sink closes once it has everything
  // The time runs from the first write until the sink has closed. Connection set-up before start
  // is not included.
  return static_cast<double>(mib) / std::chrono::duration<double>(Uhr::now() - start).count();
}

double aufbauMedianMs(asio::io_context& io, std::uint16_t ueber, std::uint16_t senke, int anzahl) {
  std::vector<double> zeiten;
  for (int i = 0; i < anzahl; ++i) {
    auto start = Uhr::now();
    // Each socket closes at the end of its iteration, so at most one is open at a time.
    auto s = durch(io, ueber, senke);
    zeiten.push_back(std::chrono::duration<double, std::milli>(Uhr::now() - start).count());
  }
  std::sort(zeiten.begin(), zeiten.end());
  // After sorting, the middle element is taken. With 500 samples that is index 250.
  return zeiten[zeiten.size() / 2];
}

long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string zeile;
  while (std::getline(status, zeile))
    if (zeile.rfind("VmRSS:", 0) == 0) return std::stol(zeile.substr(6));
  return 0;
}

// Resident growth per connection between `von` and `bis` open ones. Measured beyond the heap's
// earlier high-water mark, so that freed memory being reused does not hide the cost.
double kibJeVerbindung(asio::io_context& io, std::uint16_t ueber, std::uint16_t senke, int von, int bis) {
  std::vector<tcp::socket> offen;
  long vorher = 0;
  for (int i = 0; i < bis; ++i) {
    if (i == von) {
      // The pause lets the other thread finish its work for earlier connections before the
      // baseline is read.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      vorher = rssKiB();
    }
    offen.push_back(durch(io, ueber, senke));
    // Sending a few bytes makes the front and proxy allocate their per-connection transfer state
    // too, not just the handshake.
    asio::write(offen.back(), asio::buffer("hallo", 5));  // each has carried data once
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The growth is divided by the connections opened after the baseline, which is 1000 for both
  // calls in main.
  double je = static_cast<double>(rssKiB() - vorher) / (bis - von);
  // Closing and waiting here lets the other side release its connections before the next
  // measurement.
  offen.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return je;
}

double datagrammeJeSekunde(asio::io_context& io, std::uint16_t front, std::uint16_t echoPort, int anzahl) {
  tcp::socket steuerung(io);
  steuerung.connect({lo, front});
  const std::uint8_t anfrage[13]{5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  asio::write(steuerung, asio::buffer(anfrage));
  std::uint8_t antwort[12];
  asio::read(steuerung, asio::buffer(antwort));
  // The relay port is in the last two of the twelve reply bytes, high byte first. steuerung stays
  // open to the end so the association lasts.
  udp::endpoint relais(lo, static_cast<std::uint16_t>(antwort[10] << 8 | antwort[11]));
  udp::socket u(io, {lo, 0});
  // A 4 MiB receive buffer keeps echoes from being dropped while 32 are in flight.
  u.set_option(asio::socket_base::receive_buffer_size(4 << 20));
  std::vector<std::uint8_t> d{0, 0, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(echoPort >> 8),
                              static_cast<std::uint8_t>(echoPort)};
  d.resize(10 + 100, 'u');
  std::vector<char> puffer(2048);
  constexpr int fenster = 32;  // datagrams in flight
  int gesendet = 0, empfangen = 0;
  auto start = Uhr::now();
  while (empfangen < anzahl) {
    while (gesendet < anzahl && gesendet - empfangen < fenster) {
      u.send_to(asio::buffer(d), relais);
      ++gesendet;
    }
    pollfd p{u.native_handle(), POLLIN, 0};
    // If nothing arrives within 200 ms, the outstanding datagrams count as lost. Resetting
    // gesendet resends them in the next window.
    if (::poll(&p, 1, 200) <= 0) {
      gesendet = empfangen;  // lost in a full buffer: send again
      continue;
    }
    u.receive(asio::buffer(puffer));
    ++empfangen;
  }
  // Counts round trips: 20000 completed in 0.5 s gives 40000 per second.
  return anzahl / std::chrono::duration<double>(Uhr::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  rlimit grenze{};
  // The soft limit on open files is raised to the hard limit, because client, front, proxy and
  // sink sockets of up to 3000 pass-throughs all live in this process.
  getrlimit(RLIMIT_NOFILE, &grenze);
  grenze.rlim_cur = grenze.rlim_max;
  setrlimit(RLIMIT_NOFILE, &grenze);

  Gegenseite gegen;
  volltunnel::SocksFront front;
  // A non-empty error code from starten aborts the run before any measurement.
  if (auto f = front.starten("127.0.0.1:0", gegen.proxyAdresse())) {
    std::fprintf(stderr, "front: %s\n", f.message().c_str());
    return 1;
  }
  auto frontPort = volltunnel::hostPortZerlegen(front.adresse())->port;
  auto proxyPort = gegen.proxy.local_endpoint().port();
  auto senkePort = gegen.senke.local_endpoint().port();
  asio::io_context io;

  // Each direct measurement runs first, and its front counterpart runs right after with the same
  // parameters in the same run.
  double direkt = durchsatzMiBs(io, proxyPort, senkePort, mib);
  double vorne = durchsatzMiBs(io, frontPort, senkePort, mib);
  std::printf("TCP-Durchsatz: direkt %.0f MiB/s, durch den Vorsatz %.0f MiB/s, Verhältnis %.3f (Ziel ≥ 0.90)\n",
              direkt, vorne, vorne / direkt);

  double aufbauDirekt = aufbauMedianMs(io, proxyPort, senkePort, 500);
  double aufbauVorne = aufbauMedianMs(io, frontPort, senkePort, 500);
  std::printf("Verbindungsaufbau (Median): direkt %.3f ms, durch den Vorsatz %.3f ms, zusätzlich %.3f ms (Ziel < 0.2)\n",
              aufbauDirekt, aufbauVorne, aufbauVorne - aufbauDirekt);

  double udpRate = datagrammeJeSekunde(io, frontPort, gegen.echo.local_endpoint().port(), 20000);
  std::printf("UDP durch die Brücke (hin und zurück, 100 Bytes, 32 unterwegs): %.0f Datagramme/s\n", udpRate);

  double jeDirekt = kibJeVerbindung(io, proxyPort, senkePort, 1000, 2000);
  // The front's baseline starts at 2000 open, which is beyond the direct run's peak of 2000
  // connections.
  double jeVorne = kibJeVerbindung(io, frontPort, senkePort, 2000, 3000);
  std::printf("Speicher je weitere offene Durchreichung (ab 1000 bzw. 2000 offenen): direkt %.1f KiB, durch den Vorsatz %.1f KiB je Verbindung, "
              "Vorsatz allein %.1f KiB (Ziel < 20)\n",
              jeDirekt, jeVorne, jeVorne - jeDirekt);
  return 0;
}
