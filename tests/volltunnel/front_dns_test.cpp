// The DNS forwarder against a scripted proxy that plays the resolver itself.
#include <dnsweiterleiter.hpp>
#include <socks.hpp>
#include <zaehler.hpp>

#include <optional>

#include "hilfen.hpp"

using namespace testhilfe;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

const Bytes connectZumResolver = bytes({5, 1, 0, 1, 9, 9, 9, 9, 0, 53});

// A query with the given message ID and some padding to `laenge` bytes.
Bytes anfrage(std::uint16_t id, std::size_t laenge, std::uint8_t fuell = 'q') {
  Bytes q(laenge, fuell);
  // Message ID big-endian in the first two bytes; laenge must be at least 2.
  q[0] = static_cast<std::uint8_t>(id >> 8);
  q[1] = static_cast<std::uint8_t>(id);
  return q;
}

// Proxy and resolver in one: takes the CONNECT, then answers the framed query with `antwort`
// (or closes without an answer when that gives none).
using Antwort = std::function<std::optional<Bytes>(const Bytes&)>;
struct ProxyResolver {
  Antwort antwort;
  std::mutex mutex;
  std::vector<Bytes> anfragen;
  std::vector<Bytes> connects;
  // Runs once per accepted connection, on the server's own thread, hence the mutex around the
  // records.
  SkriptServer server{[this](tcp::socket& s) {
    // The forwarder's 3-byte greeting is read and not checked.
    lesen(s, 3);
    schreiben(s, bytes({5, 0}));
    auto connect = lesen(s, connectZumResolver.size()).daten;
    schreiben(s, bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    auto kopf = lesen(s, 2).daten;
    // A connection that ends before a frame header leaves no record.
    if (kopf.size() != 2) return;
    auto q = lesen(s, std::size_t{kopf[0]} << 8 | kopf[1]).daten;
    auto beantwortet = antwort(q);
    {
      std::lock_guard sperre(mutex);
      anfragen.push_back(q);
      connects.push_back(connect);
    }
    // No answer: returning closes the connection, which the forwarder reports as end of file.
    if (!beantwortet) return;
    Bytes a = *beantwortet;
    // Answer sent with the same 2-byte big-endian length frame as the query.
    Bytes rahmen{static_cast<std::uint8_t>(a.size() >> 8), static_cast<std::uint8_t>(a.size())};
    schreiben(s, rahmen);
    schreiben(s, a);
  }};
};

struct Aufbau {
  // Declared before weiterleiter, so the proxy is built first and destroyed last.
  ProxyResolver proxy;
  volltunnel::DnsWeiterleiter weiterleiter;
  asio::io_context io;
  udp::endpoint ziel;
  explicit Aufbau(Antwort antwort, std::string proxyAdresse = "") {
    proxy.antwort = std::move(antwort);
    if (proxyAdresse.empty()) proxyAdresse = proxy.server.adresse();
    // starten returns a false value on success; the forwarder listens on a free loopback UDP port
    // whose real address is read back below.
    EXPECT_FALSE(weiterleiter.starten(proxyAdresse, "9.9.9.9", "127.0.0.1:0"));
    auto hp = volltunnel::hostPortZerlegen(weiterleiter.adresse());
    ziel = {asio::ip::make_address(hp->host), hp->port};
  }
  udp::socket client() { return udp::socket(io, {asio::ip::make_address("127.0.0.1"), 0}); }
};

std::optional<Bytes> antwortLesen(udp::socket& s, std::chrono::milliseconds grenze = 5s) {
  pollfd p{s.native_handle(), POLLIN, 0};
  // A timeout or error gives nullopt; otherwise exactly one datagram is received.
  if (::poll(&p, 1, static_cast<int>(grenze.count())) <= 0) return std::nullopt;
  // Larger than any UDP datagram, so the answer is never cut.
  Bytes puffer(70000);
  std::size_t n = s.receive(asio::buffer(puffer));
  puffer.resize(n);
  return puffer;
}

// Reversing makes the answer differ from the query while keeping its length, so a mixed-up or cut
// answer shows.
Bytes umgedreht(const Bytes& b) { return Bytes(b.rbegin(), b.rend()); }
// Same as umgedreht, wrapped to fit the Antwort type.
std::optional<Bytes> umdrehen(const Bytes& b) { return umgedreht(b); }

TEST(DnsWeiterleiter, ForwardsQueriesWholeAndAnswersUnchanged) {
  // 4096 bytes is the classic limit; a larger query must not be cut either.
  for (std::size_t laenge : {std::size_t{29}, std::size_t{4096}, std::size_t{5000}}) {
    SCOPED_TRACE(laenge);
    Aufbau a(umdrehen);
    auto vorher = volltunnel::zaehler().dnsOk.load();
    auto c = a.client();
    auto q = anfrage(0x1234, laenge);
    // The last byte differs from the padding, so a cut query or answer loses the z that should end
    // the query and start the answer.
    q.back() = 'z';
    c.send_to(asio::buffer(q), a.ziel);
    EXPECT_EQ(antwortLesen(c), umgedreht(q));
    EXPECT_EQ(volltunnel::zaehler().dnsOk.load(), vorher + 1);
    // The forwarder is stopped before the proxy's records are read; warteBis waits for the proxy
    // thread to store them.
    a.weiterleiter.stoppen();
    ASSERT_TRUE(warteBis([&] {
      std::lock_guard s(a.proxy.mutex);
      return a.proxy.anfragen.size() == 1;
    }));
    EXPECT_EQ(a.proxy.anfragen[0], q);
    EXPECT_EQ(a.proxy.connects[0], connectZumResolver) << "CONNECT to the resolver's IPv4 address, port 53";
  }
}

TEST(DnsWeiterleiter, EmptyAnswerIsSentBackAndCountedOk) {
  Aufbau a([](const Bytes&) { return std::optional<Bytes>(Bytes{}); });
  auto vorher = volltunnel::zaehler().dnsOk.load();
  auto c = a.client();
  c.send_to(asio::buffer(anfrage(7, 20)), a.ziel);
  EXPECT_EQ(antwortLesen(c), Bytes{});
  EXPECT_EQ(volltunnel::zaehler().dnsOk.load(), vorher + 1);
}

TEST(DnsWeiterleiter, ClientsWithTheSameMessageIdEachGetTheirOwnAnswer) {
  Aufbau a(umdrehen);
  auto eins = a.client(), zwei = a.client();
  auto q1 = anfrage(0xabcd, 30, 'a'), q2 = anfrage(0xabcd, 30, 'b');
  eins.send_to(asio::buffer(q1), a.ziel);
  zwei.send_to(asio::buffer(q2), a.ziel);
  EXPECT_EQ(antwortLesen(eins), umgedreht(q1));
  EXPECT_EQ(antwortLesen(zwei), umgedreht(q2));
  // Two connections: the forwarder opens one proxy connection per query, so equal IDs never share
  // one.
  EXPECT_EQ(a.proxy.server.verbindungen(), 2);
}

TEST(DnsWeiterleiter, FailedQueryIsLoggedCountedAndLeftUnanswered) {
  std::string tot;
  {
    asio::io_context io;
    tcp::acceptor frei(io, {asio::ip::make_address("127.0.0.1"), 0});
    tot = "127.0.0.1:" + std::to_string(frei.local_endpoint().port());
  }
  struct Fall {
    const char* was;
    bool proxyTot;
    std::string logZeile;
  };
  const Fall faelle[] = {
      {"proxy gone", true, "dns: Connection refused"},
      {"resolver ends without an answer", false, "dns: End of file"},
  };
  for (const auto& fall : faelle) {
    SCOPED_TRACE(fall.was);
    LogMitschnitt mitschnitt;
    Aufbau a([](const Bytes&) { return std::optional<Bytes>(); }, fall.proxyTot ? tot : "");
    auto vorher = volltunnel::zaehler().dnsGescheitert.load();
    auto c = a.client();
    c.send_to(asio::buffer(anfrage(1, 20)), a.ziel);
    EXPECT_TRUE(warteBis([&] { return volltunnel::zaehler().dnsGescheitert.load() == vorher + 1; }));
    // The failure is counted already, so a short wait is enough to confirm no answer came.
    EXPECT_EQ(antwortLesen(c, 100ms), std::nullopt);
    a.weiterleiter.stoppen();
    auto log = mitschnitt.text();
    // The log line is dns: and the error text, ending with a newline.
    EXPECT_NE(log.find(fall.logZeile + "\n"), std::string::npos) << log;
  }
}

TEST(DnsWeiterleiter, StartFailsWhenThePortIsTaken) {
  asio::io_context io;
  udp::socket belegt(io, {asio::ip::make_address("127.0.0.1"), 0});
  volltunnel::DnsWeiterleiter w;
  // starten returns a true value on failure: the listen port is held by belegt.
  EXPECT_TRUE(w.starten("127.0.0.1:1080", "9.9.9.9", "127.0.0.1:" + std::to_string(belegt.local_endpoint().port())));
}

}  // namespace
