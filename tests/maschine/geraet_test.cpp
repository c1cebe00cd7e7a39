// The engine on a real TUN device, in a network namespace of its own: a test SOCKS5 server on
// loopback plays the front and is itself the far end (TCP echo, UDP echo), so ordinary
// sockets that connect to 203.0.113.10 through the tunnel see exactly what a user would.
// Needs root (TUN device, addresses, routes); skips otherwise.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "maschine.hpp"
#include "paket.hpp"
#include "testpakete.hpp"
#include "testsocks.hpp"

namespace volltunnel::maschine {
namespace {

using namespace std::chrono_literals;
using test::abgelehnterPort;
using test::grossPort;
using test::TestSocks;

int befehl(const std::string& b) { return std::system(b.c_str()); }

sockaddr_in ziel(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(test::ip(203, 0, 113, 10));
  return a;
}

// Connects with a bound wait; returns the socket or -errno.
int verbinde(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto a = ziel(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    int e = errno;
    ::close(s);
    return -e;
  }
  return s;
}

std::size_t offeneDeskriptoren() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

template <class Bedingung>
bool warteBis(Bedingung b, std::chrono::milliseconds hoechstens) {
  auto ende = std::chrono::steady_clock::now() + hoechstens;
  while (!b()) {
    if (std::chrono::steady_clock::now() > ende) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class GeraetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (TUN device, addresses, routes)";
    // Never in the machine's own network: a namespace of its own when the runner gave none.
    if (!std::getenv("VELMORA_IM_EIGENEN_NETZ")) {
      ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
      ::setenv("VELMORA_IM_EIGENEN_NETZ", "1", 1);
      befehl("ip link set lo up");
    }
    socks = std::make_unique<TestSocks>();
    Konfiguration k;
    k.geraet = "tun://utun233";
    k.proxy = "socks5://127.0.0.1:" + std::to_string(socks->port());
    k.mtu = 1400;
    k.nachlauf = 1s;
    k.auslagern = auslagern();
    maschine.einfuegen(k);
    auto fehler = maschine.start();
    ASSERT_FALSE(fehler) << *fehler;
    name = maschine.stand().geraet;
    ASSERT_EQ(befehl("ip addr add 198.18.0.1 peer 198.18.0.2 dev " + name), 0);
    ASSERT_EQ(befehl("ip link set " + name + " up"), 0);
    ASSERT_EQ(befehl("ip route add 203.0.113.10/32 via 198.18.0.2"), 0);
  }
  virtual bool auslagern() const { return true; }

  void TearDown() override {
    maschine.stopp();
    socks.reset();
  }

  void echoPruefen(std::size_t groesse) {
    int s = verbinde(80);
    ASSERT_GE(s, 0) << std::strerror(-s);
    std::vector<std::uint8_t> raus(groesse);
    for (std::size_t i = 0; i < groesse; ++i) raus[i] = static_cast<std::uint8_t>(i * 31 + 7);
    std::thread sender([&] {
      std::size_t ab = 0;
      while (ab < raus.size()) {
        auto n = ::send(s, raus.data() + ab, raus.size() - ab, MSG_NOSIGNAL);
        if (n <= 0) break;
        ab += static_cast<std::size_t>(n);
      }
      ::shutdown(s, SHUT_WR);  // half-close: the echo must still come back in full
    });
    std::vector<std::uint8_t> rein;
    std::uint8_t b[65536];
    while (true) {
      auto n = ::recv(s, b, sizeof b, 0);
      if (n <= 0) break;
      rein.insert(rein.end(), b, b + n);
    }
    sender.join();
    ::close(s);
    EXPECT_EQ(rein.size(), raus.size());
    EXPECT_TRUE(rein == raus) << "echo corrupted";
  }

  std::unique_ptr<TestSocks> socks;
  Maschine maschine;
  std::string name;
};

TEST_F(GeraetTest, TcpEchoArrivesInFullAcrossAHalfClose) {
  echoPruefen(3 * 1024 * 1024);
  EXPECT_EQ(socks->connects.load(), 1);
}

// Without offloads every packet is at most one MTU and carries a complete checksum.
class GeraetOhneAuslagerungTest : public GeraetTest {
 protected:
  bool auslagern() const override { return false; }
};

TEST_F(GeraetOhneAuslagerungTest, TcpEchoArrivesInFull) { echoPruefen(1024 * 1024); }

TEST_F(GeraetTest, RefusedConnectIsConnectionRefused) {
  int s = verbinde(abgelehnterPort);
  EXPECT_EQ(s, -ECONNREFUSED);
  if (s >= 0) ::close(s);
  EXPECT_TRUE(warteBis([&] { return maschine.stand().tcpAktiv == 0; }, 2s));
}

TEST_F(GeraetTest, UdpRoundTripsPerApplicationSocket) {
  auto rundreise = [](std::uint16_t port, const std::string& text) -> std::vector<std::uint8_t> {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{3, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto a = ziel(port);
    ::sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::vector<std::uint8_t> b(65536);
    sockaddr_in von{};
    socklen_t l = sizeof von;
    auto n = ::recvfrom(s, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&von), &l);
    ::close(s);
    if (n < 0) return {};
    EXPECT_EQ(ntohl(von.sin_addr.s_addr), test::ip(203, 0, 113, 10)) << "reply comes from the target";
    EXPECT_EQ(ntohs(von.sin_port), port);
    b.resize(static_cast<std::size_t>(n));
    return b;
  };
  auto eins = rundreise(53, "hallo");
  EXPECT_EQ(std::string(eins.begin(), eins.end()), "hallo");
  auto leer = rundreise(53, "");
  EXPECT_TRUE(leer.empty());
  // A reply larger than the MTU reaches the application whole (sent as fragments).
  auto gross = rundreise(grossPort, "gross bitte");
  ASSERT_EQ(gross.size(), 4000u);
  EXPECT_EQ(gross[3999], static_cast<std::uint8_t>(4009));
  EXPECT_EQ(socks->assoziationen.load(), 3) << "one association per application socket";
}

// Garbage straight into the device (as if the kernel had sent it): nothing may crash or block
// the connections that follow.
TEST_F(GeraetTest, RandomAndMalformedPacketsLeaveTheEngineWorking) {
  int p = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
  ASSERT_GE(p, 0);
  sockaddr_ll an{};
  an.sll_family = AF_PACKET;
  an.sll_protocol = htons(ETH_P_IP);
  an.sll_ifindex = static_cast<int>(::if_nametoindex(name.c_str()));
  std::mt19937 zufall(11);
  auto senden = [&](const std::vector<std::uint8_t>& d) {
    ::sendto(p, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&an), sizeof an);
  };
  using namespace test;
  const Adresse app = ip(198, 18, 0, 1);
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::uint8_t> d;
    switch (i % 4) {
      case 0:  // pure noise
        d.resize(zufall() % 1500);
        for (auto& b : d) b = static_cast<std::uint8_t>(zufall());
        break;
      case 1:  // a valid TCP packet of an unknown flow with one byte flipped
        d = tcpPaket(app, static_cast<std::uint16_t>(zufall()), ip(203, 0, 113, 10), 80, flagge::ack, zufall(), zufall(),
                     std::vector<std::uint8_t>(zufall() % 64, 'x'));
        d[zufall() % d.size()] ^= static_cast<std::uint8_t>(1 + zufall() % 255);
        break;
      case 2:  // a valid UDP packet, cut short
        d = udpPaket(app, static_cast<std::uint16_t>(zufall()), ip(203, 0, 113, 10), 53, std::vector<std::uint8_t>(40, 'u'));
        d.resize(zufall() % d.size());
        break;
      case 3:  // a header that claims more than there is
        d = tcpPaket(app, 1, ip(203, 0, 113, 10), 80, flagge::syn);
        setze16(d, 2, 60000);
        ipSummeNeu(d);
        break;
    }
    if (!d.empty()) senden(d);
  }
  ::close(p);
  EXPECT_TRUE(warteBis([&] { return maschine.stand().verworfen > 1000; }, 3s)) << "the garbage was read and dropped";
  echoPruefen(100000);
}

// Many short connections in a row: when they are over the engine holds no entry, no
// connection and no descriptor of them.
TEST_F(GeraetTest, ManyShortConnectionsLeaveNothingBehind) {
  echoPruefen(10);  // the first connection settles lazily built state
  ASSERT_TRUE(warteBis([&] { return maschine.stand().tcpVerbindungen == 0; }, 3s));
  std::size_t vorher = offeneDeskriptoren();
  for (int i = 0; i < 2000; ++i) {
    int s = verbinde(80);
    ASSERT_GE(s, 0) << "connection " << i << ": " << std::strerror(-s);
    char c = 'x';
    ASSERT_EQ(::send(s, &c, 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(::recv(s, &c, 1, 0), 1) << "connection " << i;
    ::close(s);
  }
  EXPECT_TRUE(warteBis([&] { return maschine.stand().tcpAktiv == 0 && maschine.stand().tcpVerbindungen == 0; }, 5s))
      << "active entries: " << maschine.stand().tcpAktiv << ", connections: " << maschine.stand().tcpVerbindungen;
  EXPECT_TRUE(warteBis([&] { return offeneDeskriptoren() <= vorher; }, 5s))
      << "descriptors before: " << vorher << ", now: " << offeneDeskriptoren();
  // Lingering entries go after their linger (1 s here).
  EXPECT_TRUE(warteBis([&] { return maschine.stand().tcpEintraege == 0; }, 5s))
      << "entries: " << maschine.stand().tcpEintraege;
}

TEST(GeraetStart, BadConfigurationGivesTheEnginesOwnFatalLine) {
  struct Fall {
    const char* was;
    Konfiguration k;
    const char* enthaelt;
  };
  const Fall faelle[] = {
      {"device without scheme", {"utun233", "socks5://127.0.0.1:1085", 1400, "warning"}, "nicht verstanden"},
      {"proxy of another kind", {"tun://utun233", "http://127.0.0.1:1085", 1400, "warning"}, "Proxy"},
      {"proxy without port", {"tun://utun233", "socks5://127.0.0.1", 1400, "warning"}, "Proxy"},
      {"MTU too small", {"tun://utun233", "socks5://127.0.0.1:1085", 100, "warning"}, "MTU"},
  };
  for (const auto& f : faelle) {
    Maschine m;
    m.einfuegen(f.k);
    auto fehler = m.start();
    ASSERT_TRUE(fehler) << f.was;
    EXPECT_NE(fehler->find("maschine: "), std::string::npos) << f.was;
    EXPECT_NE(fehler->find(f.enthaelt), std::string::npos) << f.was << ": " << *fehler;
    m.stopp();
  }
}

}  // namespace
}  // namespace volltunnel::maschine
