// The stand-in's side of the UDP bridge, alone and behind the helper's front.
#include <handy-attrappe/udpbruecke.hpp>
#include <socks.hpp>
#include <socksfront.hpp>

#include <optional>

#include "hilfen.hpp"

using namespace testhilfe;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

// A UDP server on 127.0.0.1 that answers every datagram with "echo:" and the datagram.
class UdpEcho {
 public:
  // The first receive is queued before the thread starts, so io_.run has work and does not return
  // at once.
  UdpEcho() {
    empfangen();
    faden_ = std::thread([this] { io_.run(); });
  }
  ~UdpEcho() {
    // Closing on the io thread cancels the pending receive; with no handler left io_.run returns
    // and the join completes.
    asio::post(io_, [this] { socket_.close(); });
    faden_.join();
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  void empfangen() {
    // One buffer and one sender endpoint serve all datagrams; the next receive is queued from
    // inside the handler, only after the answer's send has started.
    socket_.async_receive_from(asio::buffer(puffer_), von_, [this](std::error_code f, std::size_t n) {
      if (f) return;
      // The answer lives in a shared_ptr held by the send handler, so its bytes stay valid until
      // the send completes.
      auto antwort = std::make_shared<std::string>("echo:" + std::string(puffer_.data(), n));
      socket_.async_send_to(asio::buffer(*antwort), von_, [antwort](std::error_code, std::size_t) {});
      empfangen();
    });
  }
  asio::io_context io_;
  udp::socket socket_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  udp::endpoint von_;
  std::array<char, 65536> puffer_;
  std::thread faden_;
};

// Two-byte big-endian length before the payload: 5 bytes of payload give 0, 5, then the bytes.
Bytes rahmen(const Bytes& nutzlast) {
  Bytes r(nutzlast.size() + 2);
  r[0] = static_cast<std::uint8_t>(nutzlast.size() >> 8);
  r[1] = static_cast<std::uint8_t>(nutzlast.size());
  std::copy(nutzlast.begin(), nutzlast.end(), r.begin() + 2);
  return r;
}

Bytes nachLoopback(std::uint16_t port, std::string_view daten, std::uint8_t frag = 0) {
  Bytes d{0, 0, frag, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  d.insert(d.end(), daten.begin(), daten.end());
  return d;
}

Bytes anName(const std::string& name, std::uint16_t port, std::string_view daten) {
  // Address type 3: a length byte, the name, then the port.
  Bytes d{0, 0, 0, 3, static_cast<std::uint8_t>(name.size())};
  d.insert(d.end(), name.begin(), name.end());
  d.push_back(static_cast<std::uint8_t>(port >> 8));
  d.push_back(static_cast<std::uint8_t>(port));
  d.insert(d.end(), daten.begin(), daten.end());
  return d;
}

// Reads one frame from a blocking socket.
std::optional<Bytes> rahmenLesen(tcp::socket& s) {
  auto kopf = lesen(s, 2);
  if (kopf.daten.size() != 2) return std::nullopt;
  // Only the 2-byte header is checked; the body is whatever lesen returns for the announced
  // length.
  return lesen(s, std::size_t{kopf.daten[0]} << 8 | kopf.daten[1]).daten;
}

struct Lauf {
  asio::io_context io;
  // The work guard keeps io.run from returning while nothing is queued; the destructor drops it
  // and stops the context, and joins only if starten ran.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> arbeit{io.get_executor()};
  std::thread faden;
  void starten() {
    faden = std::thread([this] { io.run(); });
  }
  ~Lauf() {
    arbeit.reset();
    io.stop();
    if (faden.joinable()) faden.join();
  }
};

TEST(AttrappenBruecke, RelaysFramedDatagramsAsRealUdpAndFramesTheAnswersWithTheirSource) {
  UdpEcho echo;
  Lauf lauf;
  // A connected TCP pair: the test talks on client, and the bridge is served on handy.
  auto [client, handy] = tcpPaar(lauf.io);
  std::atomic<std::size_t> hin{0}, zurueck{0};
  std::atomic<bool> fertig{false};
  asio::co_spawn(lauf.io,
                 attrappe::udpBrueckeBedienen(std::move(handy), [&](std::size_t h, std::size_t z) {
                   hin += h;
                   zurueck += z;
                 }),
                 [&](std::exception_ptr) { fertig = true; });
  lauf.starten();

  // The bridge opens with a 10-byte reply starting 5, 0, 0, 1.
  auto antwort = lesen(client, 10).daten;
  ASSERT_EQ(antwort.size(), 10u);
  EXPECT_EQ(Bytes(antwort.begin(), antwort.begin() + 4), bytes({5, 0, 0, 1}));

  // Malformed and fragmented datagrams are dropped; the bridge goes on.
  schreiben(client, rahmen(bytes({0, 0, 0})));
  schreiben(client, rahmen(nachLoopback(echo.port(), "fragment", 1)));
  // Address type 9, which the bridge does not parse.
  schreiben(client, rahmen(bytes({0, 0, 0, 9, 1, 2, 3})));
  schreiben(client, rahmen(anName("x", 1, "")));  // a name cut short

  const Bytes quelle = nachLoopback(echo.port(), "");
  struct Fall {
    const char* was;
    Bytes datagramm;
    std::string erwartet;
  };
  const Fall faelle[] = {
      {"IPv4 target", nachLoopback(echo.port(), "hallo"), "echo:hallo"},
      {"named target", anName("localhost", echo.port(), "name"), "echo:name"},
      {"empty payload", nachLoopback(echo.port(), ""), "echo:"},
  };
  for (const auto& fall : faelle) {
    SCOPED_TRACE(fall.was);
    schreiben(client, rahmen(fall.datagramm));
    auto zurueckGekommen = rahmenLesen(client);
    ASSERT_TRUE(zurueckGekommen);
    Bytes erwartet = quelle;
    erwartet.insert(erwartet.end(), fall.erwartet.begin(), fall.erwartet.end());
    EXPECT_EQ(*zurueckGekommen, erwartet) << "the answer carries the echo server as its source";
  }
  // Only the three valid payloads count: 5 for hallo, 4 for name, 0 for the empty one; it is read
  // at once because each answer has already come back.
  EXPECT_EQ(hin.load(), 5u + 4u + 0u);
  // Each answer is echo: plus the payload, 10, 9 and 5 bytes; this count is polled with warteBis
  // instead of read at once.
  EXPECT_TRUE(warteBis([&] { return zurueck.load() == 10u + 9u + 5u; })) << zurueck.load();

  client.close();
  EXPECT_TRUE(warteBis([&] { return fertig.load(); })) << "the bridge ends with its client";
}

// A stand-in proxy that knows only the bridge request.
asio::awaitable<void> brueckenProxy(tcp::socket s) {
  std::uint8_t gruss[2];
  co_await asio::async_read(s, asio::buffer(gruss), asio::use_awaitable);
  std::vector<std::uint8_t> methoden(gruss[1]);
  co_await asio::async_read(s, asio::buffer(methoden), asio::use_awaitable);
  static constexpr std::uint8_t keineAnmeldung[2]{5, 0};
  co_await asio::async_write(s, asio::buffer(keineAnmeldung), asio::use_awaitable);
  volltunnel::Bytes anfrage(4);
  co_await asio::async_read(s, asio::buffer(anfrage), asio::use_awaitable);
  // socksAdresseRoh reads the rest of the address for type anfrage[3] into anfrage; a true result
  // ends the session.
  if (co_await volltunnel::socksAdresseRoh(s, anfrage[3], anfrage)) co_return;
  // Any target other than this one closes the connection without a reply.
  if (volltunnel::zielText(anfrage) != "udp.velmora:7") co_return;
  co_await attrappe::udpBrueckeBedienen(std::move(s));
}

TEST(AttrappenBruecke, SpeaksTheSameWireAsTheFront) {
  UdpEcho echo;
  Lauf lauf;
  tcp::acceptor lauscher(lauf.io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(lauf.io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto s = co_await lauscher.async_accept(asio::use_awaitable);
      asio::co_spawn(lauf.io, brueckenProxy(std::move(s)), asio::detached);
    }
  }, asio::detached);
  lauf.starten();
  volltunnel::SocksFront front;
  ASSERT_FALSE(front.starten("127.0.0.1:0", "127.0.0.1:" + std::to_string(lauscher.local_endpoint().port())));

  asio::io_context io;
  tcp::socket engine(io);
  auto hp = volltunnel::hostPortZerlegen(front.adresse());
  engine.connect({asio::ip::make_address(hp->host), hp->port});
  schreiben(engine, bytes({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  // 2 bytes of method choice plus the 10-byte reply; bytes 10 and 11 hold the relay's port.
  auto antwort = lesen(engine, 12).daten;
  ASSERT_EQ(antwort.size(), 12u);
  udp::endpoint relais(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(antwort[10] << 8 | antwort[11]));
  udp::socket udpEngine(io, {asio::ip::make_address("127.0.0.1"), 0});
  udpEngine.send_to(asio::buffer(nachLoopback(echo.port(), "ping")), relais);

  pollfd p{udpEngine.native_handle(), POLLIN, 0};
  // Waits at most 5 seconds, so a lost datagram fails the test instead of blocking.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  Bytes puffer(2048);
  puffer.resize(udpEngine.receive(asio::buffer(puffer)));
  // The answer carries the echo server as its source and echo:ping as data.
  EXPECT_EQ(puffer, [&] {
    Bytes e = nachLoopback(echo.port(), "echo:ping");
    return e;
  }());
  front.stoppen();
  // The listener is closed on the io thread that runs its accept loop; Lauf's destructor then
  // stops that thread.
  asio::post(lauf.io, [&] { lauscher.close(); });
}

}  // namespace
