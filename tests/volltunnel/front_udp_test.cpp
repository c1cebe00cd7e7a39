// The UDP bridge behind the front's UDP ASSOCIATE, against a scripted phone proxy.
#include <socks.hpp>
#include <socksfront.hpp>
#include <zaehler.hpp>

#include <future>
#include <optional>

#include "hilfen.hpp"

using namespace testhilfe;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

// What the front sends the phone for a UDP ASSOCIATE: a CONNECT (command 1) to a fixed domain name
// on port 7.
const Bytes brueckenAnfrage = bytes({5, 1, 0, 3, 11, 'u', 'd', 'p', '.', 'v', 'e', 'l', 'm', 'o', 'r', 'a', 0, 7});
const Bytes udpAssociate = bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0});

std::optional<Bytes> udpLesen(udp::socket& s, std::chrono::milliseconds grenze = 3s) {
  pollfd p{s.native_handle(), POLLIN, 0};
  // `poll` with a timeout makes a missing datagram yield `nullopt` instead of blocking the test.
  if (::poll(&p, 1, static_cast<int>(grenze.count())) <= 0) return std::nullopt;
  // 65536 bytes hold any UDP payload.
  Bytes puffer(65536);
  udp::endpoint von;
  std::size_t n = s.receive_from(asio::buffer(puffer), von);
  puffer.resize(n);
  return puffer;
}

Bytes rahmen(const Bytes& nutzlast) {
  Bytes r(nutzlast.size() + 2);
  // The length is a 2-byte big-endian prefix: a 300-byte payload gives 01 2C.
  r[0] = static_cast<std::uint8_t>(nutzlast.size() >> 8);
  r[1] = static_cast<std::uint8_t>(nutzlast.size());
  std::copy(nutzlast.begin(), nutzlast.end(), r.begin() + 2);
  return r;
}

// An RFC 1928 UDP datagram to or from 192.0.2.1:53.
Bytes datagramm(std::string_view daten) {
  Bytes d(10 + daten.size());
  const std::uint8_t kopf[10]{0, 0, 0, 1, 192, 0, 2, 1, 0, 53};
  std::copy(kopf, kopf + 10, d.begin());
  std::copy(daten.begin(), daten.end(), d.begin() + 10);
  return d;
}

struct Stand {
  std::int64_t bruecken, gescheitert, offen, hin, zurueck;
  static Stand jetzt() {
    auto& z = volltunnel::zaehler();
    return {z.udpBruecken, z.udpGescheitert, z.udpOffen, z.datagrammeHin, z.datagrammeZurueck};
  }
};

struct Aufbau {
  SkriptServer handy;
  volltunnel::SocksFront front;
  asio::io_context io;
  explicit Aufbau(SkriptServer::Skript skript) : handy(std::move(skript)) {
    EXPECT_FALSE(front.starten("127.0.0.1:0", handy.adresse()));
  }
  // Greeting and UDP ASSOCIATE; the reply is left to the caller.
  tcp::socket associate() {
    tcp::socket s(io);
    auto hp = volltunnel::hostPortZerlegen(front.adresse());
    s.connect({asio::ip::make_address(hp->host), hp->port});
    schreiben(s, bytes({5, 1, 0}));
    EXPECT_EQ(lesen(s, 2).daten, bytes({5, 0}));
    schreiben(s, udpAssociate);
    return s;
  }
};

TEST(UdpBruecke, CarriesDatagramsBothWaysToTheLastEngineAddress) {
  // The script thread hands its socket to the test through this promise.
  std::promise<tcp::socket*> handySocket;
  std::promise<void> testFertig;
  // The script waits on this shared future, so the phone socket stays alive until the test ends
  // and the server's destructor can join the thread.
  auto fertig = testFertig.get_future().share();
  Bytes anfrageBeimHandy;
  Aufbau a([&](tcp::socket& s) {
    lesen(s, 3);
    schreiben(s, bytes({5, 0}));
    anfrageBeimHandy = lesen(s, brueckenAnfrage.size()).daten;
    schreiben(s, bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x12, 0x34}));
    handySocket.set_value(&s);
    fertig.wait();
  });
  auto vorher = Stand::jetzt();
  auto engine = a.associate();
  auto antwort = lesen(engine, 10).daten;
  ASSERT_EQ(antwort.size(), 10u);
  EXPECT_EQ(Bytes(antwort.begin(), antwort.begin() + 8), bytes({5, 0, 0, 1, 127, 0, 0, 1}));
  // The relay port is the last two reply bytes, in big-endian order.
  udp::endpoint relais(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(antwort[8] << 8 | antwort[9]));
  tcp::socket& handy = *handySocket.get_future().get();
  EXPECT_EQ(anfrageBeimHandy, brueckenAnfrage);
  EXPECT_EQ(Stand::jetzt().offen, vorher.offen + 1);
  EXPECT_EQ(Stand::jetzt().bruecken, vorher.bruecken + 1);

  // Before the engine has sent anything, an answer has nowhere to go: dropped, but counted.
  schreiben(handy, rahmen(datagramm("zu früh")));
  EXPECT_TRUE(warteBis([&] { return Stand::jetzt().zurueck == vorher.zurueck + 1; }));

  udp::socket ersterPort(a.io, {asio::ip::make_address("127.0.0.1"), 0});
  ersterPort.send_to(asio::buffer(datagramm("frage")), relais);
  // The datagram reaches the phone unchanged, header included, behind its length prefix.
  EXPECT_EQ(lesen(handy, 2 + datagramm("frage").size()).daten, rahmen(datagramm("frage")));
  schreiben(handy, rahmen(datagramm("antwort")));
  EXPECT_EQ(udpLesen(ersterPort), datagramm("antwort")) << "the early datagram must not arrive";

  // An empty datagram is the frame 00 00, both ways.
  ersterPort.send_to(asio::buffer(Bytes{}), relais);
  EXPECT_EQ(lesen(handy, 2).daten, bytes({0, 0}));
  schreiben(handy, bytes({0, 0}));
  EXPECT_EQ(udpLesen(ersterPort), Bytes{});

  // Another process on another loopback address may not use this association.
  udp::socket fremd(a.io, {asio::ip::make_address("127.0.0.2"), 0});
  // This datagram comes from 127.0.0.2.
  fremd.send_to(asio::buffer(datagramm("fremd")), relais);

  // The engine moves to a new port: later answers follow it.
  udp::socket neuerPort(a.io, {asio::ip::make_address("127.0.0.1"), 0});
  neuerPort.send_to(asio::buffer(datagramm("neu")), relais);
  EXPECT_EQ(lesen(handy, 2 + datagramm("neu").size()).daten, rahmen(datagramm("neu")))
      << "the stranger's datagram must not reach the phone";
  schreiben(handy, rahmen(datagramm("für neu")));
  EXPECT_EQ(udpLesen(neuerPort), datagramm("für neu"));
  // Answers go only to the newest engine address: the old port and the stranger get nothing.
  EXPECT_EQ(udpLesen(ersterPort, 50ms), std::nullopt);
  EXPECT_EQ(udpLesen(fremd, 50ms), std::nullopt);

  auto nachher = Stand::jetzt();
  // Three datagrams went out (frage, empty, neu) and four came back (zu früh, antwort, empty, für
  // neu).
  EXPECT_EQ(nachher.hin, vorher.hin + 3);
  EXPECT_EQ(nachher.zurueck, vorher.zurueck + 4);

  // Closing the control connection ends the bridge at once.
  engine.close();
  EXPECT_TRUE(bisEnde(handy).ende) << "the phone stream is closed with the association";
  EXPECT_TRUE(warteBis([&] { return Stand::jetzt().offen == vorher.offen; }));
  // Releases the phone script, so the server's destructor can join its thread.
  testFertig.set_value();
}

TEST(UdpBruecke, RefusalsAreCountedLoggedAndAnswered) {
  struct Fall {
    const char* was;
    std::function<void(tcp::socket&)> handy;
    Bytes erwartet;
    std::string logZeile;
  };
  // Every refusal reaches the engine as code 1 with an all-zero IPv4 address, whatever code the
  // phone gave.
  const Bytes allgemein = bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0});
  const Fall faelle[] = {
      {"phone refuses the bridge with code 4",
       [](tcp::socket& s) {
         lesen(s, 3);
         schreiben(s, bytes({5, 0}));
         lesen(s, brueckenAnfrage.size());
         schreiben(s, bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0}));
       },
       allgemein, "udp: Handy lehnt Brücke ab (Code 4, <nil>) -- Kern zu alt?"},
      {"phone closes after its greeting answer",
       [](tcp::socket& s) {
         lesen(s, 3);
         schreiben(s, bytes({5, 0}));
         s.shutdown(tcp::socket::shutdown_send);
         lesen(s, brueckenAnfrage.size());  // read before closing, so the close is no reset
       },
       allgemein, "udp: Handy lehnt Brücke ab (Code 255, End of file) -- Kern zu alt?"},
      {"phone closes before its greeting answer", [](tcp::socket& s) { lesen(s, 3); }, {}, ""},
  };
  for (const auto& fall : faelle) {
    SCOPED_TRACE(fall.was);
    Aufbau a(fall.handy);
    auto vorher = Stand::jetzt();
    Gelesen beimEngine;
    std::string log;
    {
      LogMitschnitt mitschnitt;
      auto engine = a.associate();
      beimEngine = bisEnde(engine);
      log = mitschnitt.text();
    }
    EXPECT_TRUE(beimEngine.ende);
    EXPECT_EQ(beimEngine.daten, fall.erwartet);
    if (fall.logZeile.empty())
      EXPECT_EQ(log, "");
    else
      EXPECT_NE(log.find(fall.logZeile + "\n"), std::string::npos) << log;
    // Each case counts exactly one failure and no bridge.
    EXPECT_EQ(Stand::jetzt().gescheitert, vorher.gescheitert + 1);
    EXPECT_EQ(Stand::jetzt().offen, vorher.offen);
    EXPECT_EQ(Stand::jetzt().bruecken, vorher.bruecken);
  }
}

}  // namespace
