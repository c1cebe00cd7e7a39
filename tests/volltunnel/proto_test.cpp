// Datagram frames and the half-closing pipe, on real loopback sockets.
#include <datagram.hpp>
#include <pipe.hpp>

#include "hilfen.hpp"

using namespace testhilfe;
using asio::ip::tcp;

namespace {

// Bytes follow i*7+3 mod 256, so 0, 1, 2 give 3, 10, 17, and a shifted or truncated copy does not
// compare equal.
Bytes muster(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

// Everything the peer receives until the writer's side is shut down.
Bytes allesLesen(tcp::socket& s) {
  Bytes alles;
  std::error_code f;
  std::uint8_t puffer[8192];
  for (;;) {
    // Reads until any error, normally eof after the writer's shutdown_send. The bytes of each read
    // are appended before the error is checked.
    std::size_t n = s.read_some(asio::buffer(puffer), f);
    alles.insert(alles.end(), puffer, puffer + n);
    if (f) return alles;
  }
}

TEST(Datagramm, FrameCarriesLengthBigEndianThenPayloadAndReadsBack) {
  // 258 is picked so that both length bytes are nonzero (0x01, 0x02). The maximum checks the upper
  // bound is still accepted.
  for (std::size_t laenge : {std::size_t{0}, std::size_t{1}, std::size_t{258}, proto::maxDatagramm}) {
    SCOPED_TRACE(laenge);
    asio::io_context io;
    auto [schreiber, leser] = tcpPaar(io);
    Bytes nutzlast = muster(laenge);
    Bytes auf_dem_draht;
    proto::Datagramm gelesen;
    laufen(io, [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await proto::WriteDatagram(schreiber, nutzlast));
      // Without the shutdown, allesLesen would block waiting for more bytes.
      schreiber.shutdown(tcp::socket::shutdown_send);
      auf_dem_draht = allesLesen(leser);
    });
    // Two length bytes, high byte first, then the payload, so 258 bytes of payload travel as 260.
    ASSERT_EQ(auf_dem_draht.size(), laenge + 2);
    EXPECT_EQ(auf_dem_draht[0], laenge >> 8);
    EXPECT_EQ(auf_dem_draht[1], laenge & 0xff);
    EXPECT_TRUE(std::equal(nutzlast.begin(), nutzlast.end(), auf_dem_draht.begin() + 2));

    // And back through the reader, from a stream that carries exactly this frame.
    auto [s2, l2] = tcpPaar(io);
    // The frame is written and the send side shut before reading, so the second read meets the end
    // of the stream.
    asio::write(s2, asio::buffer(auf_dem_draht));
    s2.shutdown(tcp::socket::shutdown_send);
    proto::Datagramm naechstes;
    laufen(io, [&]() -> asio::awaitable<void> {
      gelesen = co_await proto::ReadDatagram(l2);
      naechstes = co_await proto::ReadDatagram(l2);
    });
    EXPECT_FALSE(gelesen.fehler) << gelesen.fehler.message();
    EXPECT_EQ(gelesen.nutzlast, nutzlast);
    EXPECT_EQ(naechstes.fehler, asio::error::eof) << "a stream ending right after a frame is a clean end";
  }
}

// The refusal happens before any byte is written: the reader gets eof with nothing before it.
TEST(Datagramm, TooBigPayloadIsRefusedAndNothingIsWritten) {
  asio::io_context io;
  auto [schreiber, leser] = tcpPaar(io);
  Bytes zuGross = muster(proto::maxDatagramm + 1);
  std::error_code fehler;
  laufen(io, [&]() -> asio::awaitable<void> { fehler = co_await proto::WriteDatagram(schreiber, zuGross); });
  EXPECT_EQ(fehler, proto::Fehler::datagrammZuGross);
  EXPECT_EQ(fehler.message(), "datagramm zu groß");
  schreiber.shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(allesLesen(leser).empty());
}

TEST(Datagramm, StreamEndingInsideAFrameIsAnUnexpectedEnd) {
  struct Fall {
    const char* was;
    Bytes strom;
    std::error_code erwartet;
  };
  // A stream ending before any byte is a plain eof. Ending after one or more bytes of a frame is
  // unerwartetesEnde, and in every case the payload stays empty.
  const Fall faelle[] = {
      {"nothing at all", {}, asio::error::eof},
      {"one length byte", bytes({0x00}), proto::Fehler::unerwartetesEnde},
      {"length but no payload", bytes({0x00, 0x03}), proto::Fehler::unerwartetesEnde},
      {"payload cut short", bytes({0x00, 0x03, 'a', 'b'}), proto::Fehler::unerwartetesEnde},
  };
  for (const auto& fall : faelle) {
    SCOPED_TRACE(fall.was);
    asio::io_context io;
    auto [schreiber, leser] = tcpPaar(io);
    if (!fall.strom.empty()) asio::write(schreiber, asio::buffer(fall.strom));
    schreiber.shutdown(tcp::socket::shutdown_send);
    proto::Datagramm d;
    laufen(io, [&]() -> asio::awaitable<void> { d = co_await proto::ReadDatagram(leser); });
    EXPECT_EQ(d.fehler, fall.erwartet) << d.fehler.message();
    EXPECT_TRUE(d.nutzlast.empty());
  }
}

TEST(Datagramm, FramesBackToBackAreReadOneByOne) {
  asio::io_context io;
  auto [schreiber, leser] = tcpPaar(io);
  // Frames of length 2, 0 and 1. The zero-length frame reads as an empty payload, not as an end.
  asio::write(schreiber, asio::buffer(bytes({0, 2, 'h', 'i', 0, 0, 0, 1, '!'})));
  std::vector<Bytes> gelesen;
  laufen(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) gelesen.push_back((co_await proto::ReadDatagram(leser)).nutzlast);
  });
  EXPECT_EQ(gelesen, (std::vector<Bytes>{bytes("hi"), Bytes{}, bytes("!")}));
}

// client ⇄ a ═ PipeRWC ═ b ⇄ server
struct PipeAufbau {
  asio::io_context io;
  // The pipe joins a and b; client and server are their peers from two separate loopback pairs.
  tcp::socket client{io}, a{io}, b{io}, server{io};
  PipeAufbau() {
    std::tie(client, a) = tcpPaar(io);
    std::tie(b, server) = tcpPaar(io);
  }
};

TEST(Pipe, HalfCloseFromServerReachesClientWhileClientStillSends) {
  PipeAufbau p;
  Bytes beimClient, beimServer;
  bool pipeFertig = false;
  // The pipe runs detached, so the test coroutine can drive both ends and poll pipeFertig.
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
    co_await proto::PipeRWC(p.a, p.b);
    pipeFertig = true;
  }, asio::detached);
  laufen(p.io, [&]() -> asio::awaitable<void> {
    co_await asio::async_write(p.server, asio::buffer(bytes("antwort")), asio::use_awaitable);
    p.server.shutdown(tcp::socket::shutdown_send);
    // The client sees the server's end of stream …
    std::uint8_t puffer[64];
    for (;;) {
      auto [f, n] = co_await p.client.async_read_some(asio::buffer(puffer), alsTupel);
      beimClient.insert(beimClient.end(), puffer, puffer + n);
      if (f) {
        EXPECT_EQ(f, asio::error::eof);
        break;
      }
    }
    // … and can still send, which the server receives.
    co_await asio::async_write(p.client, asio::buffer(bytes("noch was")), asio::use_awaitable);
    p.client.shutdown(tcp::socket::shutdown_send);
    for (;;) {
      auto [f, n] = co_await p.server.async_read_some(asio::buffer(puffer), alsTupel);
      beimServer.insert(beimServer.end(), puffer, puffer + n);
      if (f) break;
    }
    // Polls every millisecond until PipeRWC has returned, so the is_open checks below run after
    // the pipe has finished.
    asio::steady_timer t(p.io, std::chrono::milliseconds(1));
    while (!pipeFertig) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
  });
  EXPECT_EQ(beimClient, bytes("antwort"));
  EXPECT_EQ(beimServer, bytes("noch was"));
  EXPECT_TRUE(p.a.is_open()) << "PipeRWC leaves closing to the caller";
  EXPECT_TRUE(p.b.is_open());
}

TEST(Pipe, CarriesLargeTransfersBothWaysAtOnceUnchanged) {
  PipeAufbau p;
  // Several megabytes in each direction, with odd remainders, check that nothing is lost or
  // reordered across many reads.
  const Bytes hin = muster(3 * 1024 * 1024 + 17), zurueck = muster(2 * 1024 * 1024 + 5);
  Bytes beimServer, beimClient;
  auto senden = [](tcp::socket& s, const Bytes& daten) -> asio::awaitable<void> {
    co_await asio::async_write(s, asio::buffer(daten), asio::use_awaitable);
    s.shutdown(tcp::socket::shutdown_send);
  };
  auto empfangen = [](tcp::socket& s, Bytes& ziel) -> asio::awaitable<void> {
    std::uint8_t puffer[16384];
    for (;;) {
      auto [f, n] = co_await s.async_read_some(asio::buffer(puffer), alsTupel);
      ziel.insert(ziel.end(), puffer, puffer + n);
      if (f) co_return;
    }
  };
  laufen(p.io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // The && operator waits for all five operations, so the pipe and both transfers run at the
    // same time on one io_context.
    co_await (proto::PipeRWC(p.a, p.b) && senden(p.client, hin) && senden(p.server, zurueck) &&
              empfangen(p.server, beimServer) && empfangen(p.client, beimClient));
  });
  EXPECT_TRUE(beimServer == hin);
  EXPECT_TRUE(beimClient == zurueck);
}

TEST(Pipe, ResetOnOneSideStillEndsBothDirections) {
  PipeAufbau p;
  bool fertig = false;
  laufen(p.io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto zuDrehen = [&]() -> asio::awaitable<void> {
      // The server vanishes hard; the client then sees the end and closes too.
      p.server.set_option(asio::socket_base::linger(true, 0));
      p.server.close();
      std::uint8_t puffer[16];
      auto [f, n] = co_await p.client.async_read_some(asio::buffer(puffer), alsTupel);
      (void)n;
      EXPECT_TRUE(f);
      p.client.close();
    };
    // fertig is set only once PipeRWC returns, so the test shows the pipe ends after a reset on
    // one side and a close on the other.
    co_await (proto::PipeRWC(p.a, p.b) && zuDrehen());
    fertig = true;
  });
  EXPECT_TRUE(fertig);
}

}  // namespace
