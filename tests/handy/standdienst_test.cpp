/*
 * Tests the local status HTTP service over loopback. Each client reads until the server closes the
 * connection, so every check also shows the server closed the connection. daten() and kVorab build
 * the exact bytes expected: a 200 with the JSON body, or a 204 preflight, both with the same CORS
 * headers. The fixture starts a Standdienst on port 0 and reads the port the system gave it. The
 * tests cover content before and after inhalt(), odd request lines, silent and resetting clients,
 * and a port already in use.
 */
#include "standdienst.hpp"

#include <gtest/gtest.h>

#include "testserver.hpp"

namespace velmora {
namespace {

// Shared by both expected responses. Comparisons are byte-exact, so header order and spelling
// matter.
const std::string kHerkunft =
    "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: *\r\nAccess-Control-Allow-Private-Network: true\r\n";

// The length comes from std::string::size, so it counts bytes.
std::string daten(const std::string& json) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n" +
         kHerkunft + "Content-Length: " + std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n" + json;
}
const std::string kVorab = "HTTP/1.1 204 No Content\r\n" + kHerkunft + "Content-Length: 0\r\nConnection: close\r\n\r\n";

int verbinde(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A 5 s receive timeout makes recv fail rather than hang forever if the server never closes the
  // connection.
  timeval t{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  return fd;
}

// Sends `anfrage` (then half-closes if asked) and reads until the server closes.
std::string frage(int port, const std::string& anfrage, bool halbZu = false) {
  int fd = verbinde(port);
  if (!anfrage.empty()) ::send(fd, anfrage.data(), anfrage.size(), MSG_NOSIGNAL);
  if (halbZu) ::shutdown(fd, SHUT_WR);
  std::string antwort;
  char puffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, puffer, sizeof puffer, 0)) > 0) antwort.append(puffer, static_cast<std::size_t>(n));
  ::close(fd);
  return antwort;
}

// Port 0 lets the system choose a port. port() is read only after start() so it holds the real
// one. The ASSERT in SetUp stops the test if the service did not start.
class StanddienstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dienst.start();
    ASSERT_TRUE(dienst.laeuft());
    port = dienst.port();
  }
  Standdienst dienst{0};
  int port = 0;
};

// Before any inhalt() call the body is "{}". In the table, method, path, body text and the
// keep-alive header all get the same 200 answer. Only an exact uppercase "OPTIONS" gets the 204
// preflight; lowercase "options" is served like a GET.
TEST_F(StanddienstTest, ExactAnswersForEveryRequest) {
  EXPECT_EQ(frage(port, "GET /stand HTTP/1.1\r\nHost: x\r\n\r\n"), daten("{}"));  // before the first snapshot
  const std::string json = "{\n  \"dienst\": \"WLAN-Büro\"\n}";
  dienst.inhalt(json);
  const std::pair<const char*, std::string> faelle[] = {
      {"GET /stand", daten(json)},
      {"GET /anderes", daten(json)},
      {"POST / with body", daten(json)},
      {"OPTIONS /stand", kVorab},
      {"options /stand", daten(json)},
      {"keep-alive asked", daten(json)},
      {"\x01\xff\xfe garbage", daten(json)},
  };
  for (const auto& [zeile, erwartet] : faelle) {
    // Every case gets the same version and keep-alive header, so only the request line differs.
    std::string anfrage = std::string(zeile) + " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
    EXPECT_EQ(frage(port, anfrage), erwartet) << zeile;  // also: the server closed afterwards
  }
  // The umlaut is two bytes: the length header counts bytes, not characters.
  EXPECT_NE(frage(port, "GET / HTTP/1.1\r\n\r\n").find("Content-Length: 28\r\n"), std::string::npos);
}

// A client that sends nothing and half-closes must still be answered. A 1 MiB body makes sure the
// 20 resets below hit the server while it is still sending.
TEST_F(StanddienstTest, SurvivesSilentAndVanishingClients) {
  // Sends nothing, then closes its sending side: answered as GET.
  EXPECT_EQ(frage(port, "", true), daten("{}"));
  // Connects and vanishes at once, many times, with a large body being served.
  dienst.inhalt(std::string(1 << 20, 'x'));
  for (int i = 0; i < 20; ++i) {
    int fd = verbinde(port);
    ::send(fd, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL);
    linger l{1, 0};  // reset instead of an orderly close
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }
  // Swapping the content after the resets shows the service still runs and serves the current
  // content.
  dienst.inhalt("{}");
  EXPECT_EQ(frage(port, "GET / HTTP/1.1\r\n\r\n"), daten("{}"));
}

// HttpPeer holds the port first, so binding fails. start() must return normally and leave laeuft()
// false.
TEST(Standdienst, TakenPortLeavesNoServiceAndNoFuss) {
  test::HttpPeer besetzer("");
  Standdienst dienst(static_cast<std::uint16_t>(besetzer.port()));
  dienst.start();
  EXPECT_FALSE(dienst.laeuft());
}

}  // namespace
}  // namespace velmora
