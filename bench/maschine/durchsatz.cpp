// Runs in a network namespace of its own: a test SOCKS5 server on loopback plays the front and
// the far end. Measures the same transfers through the tunnel (application → TUN → engine →
// SOCKS) and straight through SOCKS on loopback, and prints the ratios.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "maschine.hpp"
#include "testsocks.hpp"

using namespace volltunnel::maschine;
using Uhr = std::chrono::steady_clock;

namespace {

// Both timeouts are 10 s, so a stalled tunnel makes the calls fail instead of hanging. The
// function returns -1 if the connect fails.
int tcpVerbinden(std::uint32_t adresse, std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(adresse);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Loops until exactly n bytes have arrived. End-of-stream, an error or a receive timeout gives
// false.
bool genau(int s, void* b, std::size_t n) {
  auto* p = static_cast<char*>(b);
  while (n > 0) {
    auto r = ::recv(s, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

const std::uint32_t fern = 0xCB00710A;  // 203.0.113.10

// Through the tunnel: a plain connection to the far address.
int durchTunnel(std::uint16_t port, std::uint16_t) { return tcpVerbinden(fern, port); }

// Straight to the SOCKS server, with the handshake a SOCKS client does.
int durchSocks(std::uint16_t port, std::uint16_t socksPort) {
  int s = tcpVerbinden(0x7F000001, socksPort);
  if (s < 0) return -1;
  unsigned char a[13] = {5, 1, 0, 5, 1, 0, 1, 203, 0, 113, 10, static_cast<unsigned char>(port >> 8),
                         static_cast<unsigned char>(port)};
  unsigned char b[12];
  // The twelve bytes are the method choice and the IPv4 CONNECT reply. b[3] is the reply's status
  // field, and anything but 0 counts as failure.
  if (::send(s, a, sizeof a, MSG_NOSIGNAL) != sizeof a || !genau(s, b, 12) || b[3] != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

using Weg = int (*)(std::uint16_t, std::uint16_t);

// Mbit/s of a one-way bulk transfer into the sink.
double durchsatz(Weg weg, std::uint16_t socksPort, std::size_t bytes) {
  std::vector<char> puffer(256 * 1024, 'x');
  auto anfang = Uhr::now();
  // The time includes set-up, either the TUN path or the SOCKS handshake.
  int s = weg(test::senkePort, socksPort);
  if (s < 0) return 0;
  std::size_t gesendet = 0;
  while (gesendet < bytes) {
    // Sends 256 KiB at a time, with a smaller last chunk, until the requested total is reached or
    // a send fails.
    auto n = ::send(s, puffer.data(), std::min(puffer.size(), bytes - gesendet), MSG_NOSIGNAL);
    if (n <= 0) break;
    gesendet += static_cast<std::size_t>(n);
  }
  ::shutdown(s, SHUT_WR);
  char k;
  // The result only counts if one byte comes back after the write side was shut down. Otherwise it
  // is 0.
  bool ok = genau(s, &k, 1);
  ::close(s);
  double sekunden = std::chrono::duration<double>(Uhr::now() - anfang).count();
  // 512 MiB in 2 s gives 536870912 × 8 / 2 / 1e6, or about 2147 Mbit/s.
  return ok ? gesendet * 8.0 / sekunden / 1e6 : 0;
}

// Median microseconds from connect until the first echoed byte.
double aufbau(Weg weg, std::uint16_t socksPort, int runden) {
  std::vector<double> zeiten;
  for (int i = 0; i < runden; ++i) {
    auto anfang = Uhr::now();
    // Port 80 of the far address is the echo target, and the time runs until the echoed byte
    // arrives.
    int s = weg(80, socksPort);
    // Failed rounds are skipped, so the median covers only completed ones. It is 0 if none
    // completed.
    if (s < 0) continue;
    char c = 'x';
    ::send(s, &c, 1, MSG_NOSIGNAL);
    if (genau(s, &c, 1)) zeiten.push_back(std::chrono::duration<double, std::micro>(Uhr::now() - anfang).count());
    ::close(s);
  }
  if (zeiten.empty()) return 0;
  // nth_element only puts the middle element in place, which is enough for the median. With 300
  // samples it is index 150.
  std::nth_element(zeiten.begin(), zeiten.begin() + zeiten.size() / 2, zeiten.end());
  return zeiten[zeiten.size() / 2];
}

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string zeile;
  while (std::getline(f, zeile))
    if (zeile.rfind("VmRSS:", 0) == 0) return std::atol(zeile.c_str() + 6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  // Skips with exit code 0 instead of failing when not root or when a separate network namespace
  // cannot be created.
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::puts("bench_maschine: übersprungen (braucht root für TUN und Netz-Namensraum)");
    return 0;
  }
  // In a new network namespace loopback starts down, and the test server needs it.
  std::system("ip link set lo up");
  test::TestSocks socks;
  Maschine m;
  Konfiguration k{"tun://utun233", "socks5://127.0.0.1:" + std::to_string(socks.port()), 1400, "warning"};
  m.einfuegen(k);
  if (auto f = m.start()) {
    std::printf("bench_maschine: %s\n", f->c_str());
    return 1;
  }
  std::string name = m.stand().geraet;
  std::system(("ip addr add 198.18.0.1 peer 198.18.0.2 dev " + name + " && ip link set " + name +
               " up && ip route add 203.0.113.10/32 via 198.18.0.2").c_str());
  long rssLeer = rssKiB();

  // Megabytes are treated as MiB: 512 becomes 512 << 20 = 536870912 bytes.
  std::size_t bytes = megabytes << 20;
  // The 16 MiB warm-up result is discarded.
  durchsatz(durchTunnel, socks.port(), 16 << 20);  // warm-up
  double socksMbit = durchsatz(durchSocks, socks.port(), bytes);
  double tunnelMbit = durchsatz(durchTunnel, socks.port(), bytes);
  std::printf("Durchsatz (MTU 1400, %zu MiB): SOCKS direkt %.0f Mbit/s, Tunnel %.0f Mbit/s, Verhältnis %.2f\n",
              megabytes, socksMbit, tunnelMbit, socksMbit > 0 ? tunnelMbit / socksMbit : 0);

  double socksUs = aufbau(durchSocks, socks.port(), 300);
  double tunnelUs = aufbau(durchTunnel, socks.port(), 300);
  std::printf("Aufbau bis zum ersten Echo (Median): SOCKS direkt %.0f µs, Tunnel %.0f µs, Aufpreis %.0f µs\n",
              socksUs, tunnelUs, tunnelUs - socksUs);

  // Open connections: what the engine (and, in this process, the test server) holds per connection.
  std::vector<int> offen;
  long rssVorher = rssKiB();
  // Up to 500 connections each echo one byte, so per-connection state exists on both ends. The
  // loop stops at the first failed connect.
  for (int i = 0; i < 500; ++i) {
    int s = durchTunnel(80, 0);
    if (s < 0) break;
    char c = 'x';
    ::send(s, &c, 1, MSG_NOSIGNAL);
    genau(s, &c, 1);
    offen.push_back(s);
  }
  long rssOffen = rssKiB();
  std::printf("Speicher: %ld KiB nach dem Start; %zu offene Verbindungen: %.1f KiB je Verbindung "
              "(Maschine und Testserver zusammen, ohne Kernelpuffer)\n",
              rssLeer, offen.size(), offen.empty() ? 0.0 : double(rssOffen - rssVorher) / double(offen.size()));
  for (int s : offen) ::close(s);
  m.stopp();
  return 0;
}
