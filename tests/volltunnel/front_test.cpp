// The SOCKS front against a scripted phone proxy: pass-through, every refusal path, the UDP
// bridge, the target text and the counters log.
#include <socks.hpp>
#include <socksfront.hpp>
#include <zaehler.hpp>

#include "hilfen.hpp"
#include <asio/experimental/awaitable_operators.hpp>

using namespace testhilfe;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

// Snapshot of the shared counters; each test takes one before acting and checks growth against it,
// so counts left by earlier tests do not matter.
struct Stand {
  std::int64_t tcpAuf, tcpGescheitert, tcpOffen, udpBruecken, udpGescheitert, udpOffen, hin, zurueck;
  static Stand jetzt() {
    auto& z = volltunnel::zaehler();
    return {z.tcpAuf, z.tcpGescheitert, z.tcpOffen, z.udpBruecken, z.udpGescheitert, z.udpOffen,
            z.datagrammeHin, z.datagrammeZurueck};
  }
};

// The phone's half of a handshake: greeting (checked), answer 05 00, then the request.
Bytes handyHandshake(tcp::socket& s, std::size_t anfrageLaenge) {
  // The phone always sees exactly 5 1 0 here, even when the engine offered other methods, so the
  // front sends its own greeting rather than forwarding the engine's.
  EXPECT_EQ(lesen(s, 3).daten, bytes({5, 1, 0})) << "the front offers only 'no authentication'";
  schreiben(s, bytes({5, 0}));
  // Reads exactly `anfrageLaenge` bytes, so the caller must know the request's length: for
  // `verbindeName` that is 4 + 1 + 11 + 2 = 18.
  return lesen(s, anfrageLaenge).daten;
}

// A front towards a phone whose every connection runs `skript`.
struct FrontMitHandy {
  // Declared before `front`, so the phone's address exists when the constructor starts the front,
  // and the phone is destroyed only after the front.
  SkriptServer handy;
  volltunnel::SocksFront front;
  asio::io_context io;
  explicit FrontMitHandy(SkriptServer::Skript skript) : handy(std::move(skript)) {
    // Port 0 lets the system pick a free port; a false result means the start worked, and
    // `front.adresse()` then reports the real port.
    EXPECT_FALSE(front.starten("127.0.0.1:0", handy.adresse()));
  }
  tcp::socket engine() {
    tcp::socket s(io);
    // The parsed address is dereferenced unchecked; it is the front's own address.
    auto hp = volltunnel::hostPortZerlegen(front.adresse());
    s.connect({asio::ip::make_address(hp->host), hp->port});
    return s;
  }
  // Greeting with the given methods; expects 05 00 whatever was offered.
  tcp::socket engineNachGruss(const Bytes& gruss = bytes({5, 1, 0})) {
    auto s = engine();
    schreiben(s, gruss);
    // The answer is 05 00 whatever methods the engine offered.
    EXPECT_EQ(lesen(s, 2).daten, bytes({5, 0}));
    return s;
  }
};

// CONNECT with address type 3: a name of length 11, then port 0x01bb = 443.
const Bytes verbindeName = bytes({5, 1, 0, 3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x01, 0xbb});

TEST(SocksFront, PassesRequestAndReplyThroughUnchangedThenPipesWithHalfClose) {
  // A bound address of type IPv6 in the phone's reply must reach the engine byte for byte.
  const Bytes antwort = bytes({5, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0x12, 0x34});
  // Filled on the phone's script thread. They are read only after `handyFertig` is seen true, and
  // that atomic flag orders the reads after the writes.
  Bytes beimHandy;
  Bytes spaeteDaten;
  std::atomic<bool> handyFertig{false};
  FrontMitHandy f([&](tcp::socket& s) {
    beimHandy = handyHandshake(s, verbindeName.size());
    schreiben(s, antwort);
    schreiben(s, bytes("vom server"));
    // The phone half-closes. The front must pass this EOF on to the engine, checked at
    // `rest.ende`, and still carry the engine's bytes the other way.
    s.shutdown(tcp::socket::shutdown_send);
    // The phone keeps reading until the front closes its side, which happens only after the
    // engine's own half-close.
    spaeteDaten = bisEnde(s).daten;
    handyFertig = true;
  });
  auto vorher = Stand::jetzt();
  // An engine that offers only user/password still gets "no authentication".
  auto engine = f.engineNachGruss(bytes({5, 1, 2}));
  schreiben(engine, verbindeName);
  EXPECT_EQ(lesen(engine, antwort.size()).daten, antwort);
  auto rest = bisEnde(engine);
  EXPECT_EQ(rest.daten, bytes("vom server"));
  EXPECT_TRUE(rest.ende) << "the server's half-close reaches the engine";
  // The counter is updated on the front's thread, so the test polls for it instead of reading it
  // once.
  EXPECT_TRUE(warteBis([&] { return Stand::jetzt().tcpOffen == vorher.tcpOffen + 1; }));
  schreiben(engine, bytes("noch vom engine"));  // the other direction still flows
  engine.shutdown(tcp::socket::shutdown_send);
  // Both directions have now ended, so the connection no longer counts as open and the phone
  // script has seen EOF.
  EXPECT_TRUE(warteBis([&] { return Stand::jetzt().tcpOffen == vorher.tcpOffen && handyFertig; }));
  f.front.stoppen();
  EXPECT_EQ(beimHandy, verbindeName);
  EXPECT_EQ(spaeteDaten, bytes("noch vom engine"));
  // One successful connection is counted, and no failure.
  EXPECT_EQ(Stand::jetzt().tcpAuf, vorher.tcpAuf + 1);
  EXPECT_EQ(Stand::jetzt().tcpGescheitert, vorher.tcpGescheitert);
}

struct Fehlerfall {
  const char* was;
  Bytes vomEngine;                  // after a successful greeting (unless `ohneGruss`)
  std::function<void(tcp::socket&)> handy;
  Bytes erwartet;                   // what the engine receives before the connection closes
  std::string logZeile;             // expected log text (empty: no log line at all)
  int gescheitert;                  // growth of tcpGescheitert
  // Set when `vomEngine` is the very first thing sent, so it is itself the greeting under test.
  bool ohneGruss = false;
};

// A phone that does nothing. It is used where the front must reject the engine's bytes alone, with
// no reply data, no log line and no failure counted.
void schweigen(tcp::socket&) {}

TEST(SocksFront, EveryFailureGivesItsReplyLogLineAndCount) {
  // "greeting cut short" claims 3 methods but carries one. BIND (command 2) gets reply code 7 with
  // an all-zero IPv4 address. Only the cases that reach the phone count as failures.
  const Fehlerfall faelle[] = {
      {"greeting of another version", bytes({4, 1, 0}), schweigen, {}, "", 0, true},
      {"greeting cut short", bytes({5, 3, 0}), schweigen, {}, "", 0, true},
      {"request of another version", bytes({4, 1, 0, 1, 1, 2, 3, 4, 0, 80}), schweigen, {}, "", 0},
      {"unknown address type 5", bytes({5, 1, 0, 5, 1, 2, 3, 4, 0, 80}), schweigen, {}, "", 0},
      {"domain request cut short", bytes({5, 1, 0, 3, 20, 'a', 'b'}), schweigen, {}, "", 0},
      {"BIND", bytes({5, 2, 0, 1, 1, 2, 3, 4, 0, 80}), schweigen, bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}), "", 0},
      {"phone picks another method", verbindeName,
       [](tcp::socket& s) {
         // The read of the forwarded greeting succeeds, so the log shows <nil> as the error when
         // the phone answers with method 0xff.
         lesen(s, 3);
         schreiben(s, bytes({5, 0xff}));
       },
       {}, "tcp: Handy lehnt Greeting ab (<nil>)", 1},
      {"phone closes before its method choice", verbindeName, [](tcp::socket& s) { lesen(s, 3); }, {},
       "tcp: Handy lehnt Greeting ab (End of file)", 1},
      {"phone sends no reply", verbindeName, [](tcp::socket& s) { handyHandshake(s, verbindeName.size()); }, {},
       "tcp: kein Reply vom Handy (End of file)", 1},
      {"phone's bound address of unknown type", verbindeName,
       [](tcp::socket& s) {
         handyHandshake(s, verbindeName.size());
         // Address type 9 gives the front no way to know the reply's length. The engine gets
         // nothing, a failure is counted, and no log line is written.
         schreiben(s, bytes({5, 0, 0, 9, 1, 2, 3, 4, 0, 0}));
       },
       {}, "", 1},
      {"phone refuses a domain target with code 5", verbindeName,
       [](tcp::socket& s) {
         handyHandshake(s, verbindeName.size());
         // A refusal is passed to the engine byte for byte. The log names the engine's own target,
         // example.com:443, not the address in the reply.
         schreiben(s, bytes({5, 5, 0, 3, 3, 'a', 'b', 'c', 0, 1}));
       },
       bytes({5, 5, 0, 3, 3, 'a', 'b', 'c', 0, 1}),
       "tcp: Handy verweigert example.com:443: SOCKS-Code 5 (Verbindung abgelehnt -- kein Weg zum Server?)", 1},
  };
  // Each case gets a fresh phone and front, destroyed at the end of the iteration.
  for (const auto& fall : faelle) {
    SCOPED_TRACE(fall.was);
    FrontMitHandy f(fall.handy);
    auto vorher = Stand::jetzt();
    Gelesen beimEngine;
    std::string log;
    {
      // Scoped so that stderr is restored before the checks run; `text()` ends the capture once
      // the engine has seen the close.
      LogMitschnitt mitschnitt;
      auto engine = fall.ohneGruss ? f.engine() : f.engineNachGruss();
      schreiben(engine, fall.vomEngine);
      std::error_code ignoriert;  // the front may have closed already
      engine.shutdown(tcp::socket::shutdown_send, ignoriert);  // a request cut short stays short
      // Waits at most five seconds for the front to close; if `ende` is false, the front kept the
      // connection open.
      beimEngine = bisEnde(engine);
      log = mitschnitt.text();
    }
    EXPECT_TRUE(beimEngine.ende) << "the front closes the connection";
    EXPECT_EQ(beimEngine.daten, fall.erwartet);
    if (fall.logZeile.empty()) {
      EXPECT_EQ(log, "");
    } else {
      // The trailing newline makes the expected text end the line, so extra text after it fails
      // the check.
      EXPECT_NE(log.find(fall.logZeile + "\n"), std::string::npos) << log;
    }
    EXPECT_EQ(Stand::jetzt().tcpGescheitert, vorher.tcpGescheitert + fall.gescheitert);
    // A refusal never leaves a connection counted as open.
    EXPECT_EQ(Stand::jetzt().tcpOffen, vorher.tcpOffen);
  }
}

TEST(SocksFront, UnreachableProxyGivesGeneralFailureEveryTime) {
  // A port that was just free: nothing listens there.
  std::string tot;
  {
    // The port is bound only to learn a free number. The acceptor closes at the end of the block,
    // so a connection there is refused.
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    tot = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  volltunnel::SocksFront front;
  // Starting works even though the proxy is dead, because the proxy is only contacted per engine
  // connection.
  ASSERT_FALSE(front.starten("127.0.0.1:0", tot));
  auto hp = volltunnel::hostPortZerlegen(front.adresse());
  auto vorher = Stand::jetzt();
  LogMitschnitt mitschnitt;
  // Three rounds show that each attempt gets the same answer and is counted, with no state kept
  // from an earlier failure.
  for (int i = 0; i < 3; ++i) {
    asio::io_context io;
    tcp::socket engine(io);
    engine.connect({asio::ip::make_address(hp->host), hp->port});
    schreiben(engine, bytes({5, 1, 0}));
    // Greeting and request go out back to back, without waiting for 05 00.
    schreiben(engine, verbindeName);
    auto g = bisEnde(engine);
    // The greeting answer 05 00, then reply code 1 (general failure) with an all-zero IPv4 address
    // and port: 2 + 10 bytes.
    EXPECT_EQ(g.daten, bytes({5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
  }
  auto log = mitschnitt.text();
  EXPECT_EQ(Stand::jetzt().tcpGescheitert, vorher.tcpGescheitert + 3);
  EXPECT_NE(log.find("tcp: Proxy des Handys nicht erreichbar: Connection refused\n"), std::string::npos) << log;
}

TEST(SocksFront, RefusesToStartOnBadOrBusyAddress) {
  volltunnel::SocksFront eins, zwei, drei;
  ASSERT_FALSE(eins.starten("127.0.0.1:0", "127.0.0.1:1080"));
  // A true result is an error: `eins` already holds that exact port.
  EXPECT_TRUE(zwei.starten(eins.adresse(), "127.0.0.1:1080")) << "the port is taken";
  // Addresses without a port are rejected, both for listening and for the proxy.
  EXPECT_TRUE(drei.starten("127.0.0.1", "127.0.0.1:1080"));
  EXPECT_TRUE(drei.starten("127.0.0.1:0", "kein-port"));
}

TEST(SocksFront, LogsTheCountersLineAtEveryTick) {
  LogMitschnitt mitschnitt;
  {
    volltunnel::SocksFront front;
    // The tick is set before the start.
    front.zaehlerTakt(100ms);
    ASSERT_FALSE(front.starten("127.0.0.1:0", "127.0.0.1:1080"));
    // 350 ms at 100 ms per tick gives about three lines; the bounds 2 to 4 allow for timing
    // jitter.
    std::this_thread::sleep_for(350ms);
  }
  auto log = mitschnitt.text();
  std::size_t zeilen = 0;
  // Searching again from pos + 1 moves past each match, so every line is counted once.
  for (auto pos = log.find("Zähler: tcp: "); pos != std::string::npos; pos = log.find("Zähler: tcp: ", pos + 1))
    ++zeilen;
  EXPECT_GE(zeilen, 2u) << log;
  EXPECT_LE(zeilen, 4u) << log;
}

TEST(Frist, EndsPendingWorkAsTimeOutAndCanBeLifted) {
  asio::io_context io;
  auto [a, b] = tcpPaar(io);
  // The deadline is tied to socket `a`.
  volltunnel::Frist frist(a);
  std::error_code gelesen;
  bool abgelaufen = false;
  auto start = std::chrono::steady_clock::now();
  laufen(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    frist.setzen(50ms);
    auto lesenBisFrist = [&]() -> asio::awaitable<void> {
      std::uint8_t puffer[4];
      // Nothing is ever sent on `b` before this read, so it can end only through the deadline.
      // `alsTupel` yields the error instead of throwing it.
      auto [f, n] = co_await asio::async_read(a, asio::buffer(puffer), alsTupel);
      // `deuten` turns the error of the cut-short read into `timed_out`, as checked below.
      gelesen = frist.deuten(f);
      abgelaufen = frist.abgelaufen();
      // Lifted again, the socket works as before.
      frist.aufheben();
      co_await asio::async_write(b, asio::buffer(bytes("abcd")), asio::use_awaitable);
      // After `aufheben`, a 4-byte write and a 4-byte read complete without being cut off.
      co_await asio::async_read(a, asio::buffer(puffer), asio::use_awaitable);
    };
    // The `||` operator ends as soon as the reader finishes and cancels `wachen`, so the test does
    // not wait on the watcher.
    co_await (lesenBisFrist() || frist.wachen());
  });
  EXPECT_EQ(gelesen, asio::error::timed_out);
  EXPECT_TRUE(abgelaufen);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(ZielText, NamesTheTargetOfEveryAddressType) {
  struct Fall {
    const char* was;
    Bytes anfrage;
    std::string text;
  };
  const Fall faelle[] = {
      {"IPv4", bytes({5, 1, 0, 1, 192, 0, 2, 7, 0x1f, 0x90}), "192.0.2.7:8080"},
      {"IPv6 in its short form", bytes({5, 1, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}),
       "[2001:db8::1]:53"},
      {"domain name", verbindeName, "example.com:443"},
      {"control bytes in a name", bytes({5, 1, 0, 3, 3, 'a', '\n', 'b', 0, 80}), "a?b:80"},
      {"too short for anything", bytes({5, 1, 0, 1}), "?"},
      {"IPv4 cut short", bytes({5, 1, 0, 1, 1, 2, 3, 4, 0}), "?"},
      {"IPv6 cut short", bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "?"},
      {"name cut short", bytes({5, 1, 0, 3, 5, 'a', 'b', 0, 80}), "?"},
      {"unknown type", bytes({5, 1, 0, 2, 1, 2, 3, 4, 0, 80}), "?"},
  };
  for (const auto& fall : faelle) EXPECT_EQ(volltunnel::zielText(fall.anfrage), fall.text) << fall.was;
}

TEST(CodeText, LabelsEveryReplyCode) {
  const std::pair<int, const char*> faelle[] = {
      {1, "allgemeiner Fehler"},      {2, "nicht erlaubt -- Freigabe am Handy?"},
      {3, "Netz nicht erreichbar"},   {4, "Ziel nicht erreichbar"},
      {5, "Verbindung abgelehnt -- kein Weg zum Server?"},
      {6, "TTL abgelaufen"},          {7, "Kommando nicht unterstützt"},
      {0, "unbekannt"},               {9, "unbekannt"},
      {255, "unbekannt"},
  };
  // Codes outside 1 to 7, such as 0, 9 and 255, all give "unbekannt".
  for (auto [code, text] : faelle) EXPECT_EQ(volltunnel::codeText(code), text) << code;
}

}  // namespace
