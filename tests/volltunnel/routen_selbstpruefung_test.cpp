// The self-test: attempts, order of the probes, reasons; and the real bound probe on loopback.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "befehle.hpp"
#include "selbstpruefung.hpp"

// The spawned openssl server inherits this environment.
extern char** environ;

namespace volltunnel {
namespace {

using ::testing::HasSubstr;

struct Protokoll {
  std::vector<std::string> schritte;
};

// A checker whose tunnel probe fails `tunnelFehler` times before it succeeds.
Pruefer pruefer(Protokoll& p, int tunnelFehler, Fehler gebunden, Fehler name, int versuche = 3) {
  // The counter is shared, so every copy of the lambda counts down the same value. A call fails
  // while the count was still positive before the decrement.
  auto rest = std::make_shared<int>(tunnelFehler);
  Pruefer pr;
  pr.tunnel = [&p, rest]() -> Fehler {
    p.schritte.push_back("tunnel");
    if ((*rest)-- > 0) return "connection refused";
    return std::nullopt;
  };
  pr.gebunden = [&p, gebunden](const std::string& s) {
    p.schritte.push_back("gebunden " + s);
    return gebunden;
  };
  pr.name = [&p, name] {
    p.schritte.push_back("name");
    return name;
  };
  // Sleeps are recorded rather than done, so the test runs fast and can check the 2000 ms delay.
  pr.schlafen = [&p](std::chrono::milliseconds d) { p.schritte.push_back("schlafen " + std::to_string(d.count())); };
  pr.versuche = versuche;
  return pr;
}

// The tunnel probe is retried with 2000 ms pauses, with none after the last attempt. The bound
// probe runs only with an interface, probing stops at the first failing probe, and its reason
// names the check address or the interface.
TEST(Selbstpruefung, ProbesAttemptsAndReasons) {
  struct Fall {
    const char* was;
    int tunnelFehler;
    Fehler gebunden, name;
    int versuche;
    std::string schnittstelle;
    std::string grund;
    std::vector<std::string> schritte;
  } faelle[] = {
      {"all pass, bound probe with interface", 0, {}, {}, 3, "en0", "", {"tunnel", "gebunden en0", "name"}},
      {"no interface: no bound probe", 0, {}, {}, 3, "", "", {"tunnel", "name"}},
      {"tunnel fails twice, third attempt passes", 2, {}, {}, 3, "", "",
       {"tunnel", "schlafen 2000", "tunnel", "schlafen 2000", "tunnel", "name"}},
      {"tunnel fails three times: no sleep after the last", 3, {}, {}, 3, "en0",
       "kein Netz durch den Tunnel (203.0.113.9): connection refused",
       {"tunnel", "schlafen 2000", "tunnel", "schlafen 2000", "tunnel"}},
      {"attempts below 1 count as 3", 5, {}, {}, 0, "", "kein Netz durch den Tunnel (203.0.113.9): connection refused",
       {"tunnel", "schlafen 2000", "tunnel", "schlafen 2000", "tunnel"}},
      {"bound probe fails", 0, "i/o timeout", {}, 3, "en0",
       "an en0 gebundene Programme kommen nicht mehr raus (Tailscale!): i/o timeout", {"tunnel", "gebunden en0"}},
      {"name probe fails", 0, {}, "no such host", 3, "", "Namensauflösung mit Volltunnel scheitert: no such host",
       {"tunnel", "name"}},
  };
  for (const auto& f : faelle) {
    Protokoll p;
    EXPECT_EQ(pruefe(pruefer(p, f.tunnelFehler, f.gebunden, f.name, f.versuche), f.schnittstelle, "203.0.113.9"),
              f.grund)
        << f.was;
    EXPECT_EQ(p.schritte, f.schritte) << f.was;
  }
}

TEST(Selbstpruefung, BoundProbeOnLoopback) {
  int lauscher = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lauscher, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lauscher, 4), 0);
  socklen_t laenge = sizeof a;
  ::getsockname(lauscher, reinterpret_cast<sockaddr*>(&a), &laenge);
  std::string ziel = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  // lo is bound to a listener on a kernel-chosen loopback port.
  Fehler f = gebundenErreichbar("lo", ziel);
  // Binding to a device needs CAP_NET_RAW on older kernels; as root it always works.
  if (::geteuid() == 0 || !f) {
    EXPECT_FALSE(f) << f.value_or("");
  }
  // A device that does not exist must fail, and its name must appear in the error.
  EXPECT_THAT(gebundenErreichbar("velmora-keins", ziel).value_or(""), HasSubstr("velmora-keins"));
  ::close(lauscher);
  // Nothing listens any more: refused, an error rather than a hang.
  EXPECT_TRUE(gebundenErreichbar("lo", ziel, std::chrono::seconds(2)));
  // A host name is refused: the target must be an IPv4 address, as the error text says.
  EXPECT_THAT(gebundenErreichbar("lo", "localhost:443").value_or(""), HasSubstr("IPv4"));
}

TEST(Selbstpruefung, NameProbeUsesTheSystemResolver) {
  // localhost is expected to resolve through the system resolver within 8 seconds.
  EXPECT_FALSE(nameAufloesen("localhost", std::chrono::seconds(8)));
}

TEST(Selbstpruefung, TunnelProbeFailsWithTheUrlWhenNothingAnswers) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t laenge = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &laenge);
  ::close(s);  // a port nobody listens on
  std::string url = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/cdn-cgi/trace";
  Fehler f = httpsAbrufen(url, "", std::chrono::seconds(5));
  ASSERT_TRUE(f);
  // The error text includes the full URL that was tried.
  EXPECT_THAT(*f, HasSubstr(url));
}

int freierPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t laenge = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &laenge);
  ::close(s);
  return ntohs(a.sin_port);
}

// An HTTPS server on loopback whose certificate (for the address 127.0.0.1) comes from a CA of
// the test's own, the way the lab's check address has one.
TEST(Selbstpruefung, TunnelProbeTrustsTheExtraCaBundle) {
  // mkdtemp replaces the six X characters in place, so the array must be writable.
  char vorlage[] = "/tmp/velmora-ca-XXXXXX";
  std::filesystem::path ordner = ::mkdtemp(vorlage);
  std::string schluessel = (ordner / "k.pem").string(), zertifikat = (ordner / "c.pem").string();
  // A self-signed certificate with an IP subjectAltName, valid one day. -nodes leaves the key
  // unencrypted so s_server can start unattended.
  Lauf erzeugt = ausfuehren("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                        "-nodes", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                        "-days", "1", "-keyout", schluessel, "-out", zertifikat});
  if (!erzeugt.ok()) GTEST_SKIP() << "no openssl: " << erzeugt.fehler;
  std::string port = std::to_string(freierPort());
  std::vector<std::string> argumente = {"openssl", "s_server", "-accept", "127.0.0.1:" + port, "-cert", zertifikat,
                                        "-key", schluessel, "-www", "-quiet"};
  std::vector<char*> argv;
  for (auto& a : argumente) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t server = -1;
  // The server runs in its own process until it is killed below.
  ASSERT_EQ(::posix_spawnp(&server, "openssl", nullptr, nullptr, argv.data(), environ), 0);

  std::string url = "https://127.0.0.1:" + port + "/cdn-cgi/trace";
  Fehler mitCa = "nicht versucht";
  // Up to 50 attempts 100 ms apart give the server time to start listening. The loop stops at the
  // first success.
  for (int i = 0; i < 50 && mitCa; ++i) {  // until the server listens
    mitCa = httpsAbrufen(url, zertifikat, std::chrono::seconds(5));
    if (mitCa) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The same server, without the extra CA, must be rejected on its certificate.
  Fehler ohneCa = httpsAbrufen(url, "", std::chrono::seconds(5));
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  // The certificate and key are removed only after the server has exited.
  std::filesystem::remove_all(ordner);

  EXPECT_FALSE(mitCa) << *mitCa;
  ASSERT_TRUE(ohneCa) << "a certificate from an unknown CA must not pass";
  EXPECT_THAT(*ohneCa, HasSubstr("certificate"));
}

}  // namespace
}  // namespace volltunnel
