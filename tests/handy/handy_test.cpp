/*
 * Tests the HTTP client that reaches the phone through the guest port, against a local peer that
 * records each raw request. Fixture tests point the static Handy::gastPort at their peer. TearDown
 * puts it back to 8080 so no test leaks its port into the next. Free tests cover name escaping and
 * the trimming of the exit address text.
 */
#include "handy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testserver.hpp"

namespace velmora {
namespace {

using test::HttpPeer;
using namespace std::chrono_literals;

constexpr const char* kAntwort = R"({"app":"velmora","proxy_port":1080,"zustand":"erlaubt","kabel":{}})";

class HandyApi : public ::testing::Test {
 protected:
  void TearDown() override { Handy::gastPort = 8080; }
};

TEST_F(HandyApi, RegistrationGoesToTheGuestPort) {
  HttpPeer telefon(HttpPeer::ok(kAntwort));
  Handy::gastPort = telefon.port();
  auto a = Handy::anmelden("id-1", "Mac", {"vpn.example:443"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->zustand, "erlaubt");
  // Each recorded request holds headers and body together as raw text.
  auto anfrage = telefon.anfragen().at(0);
  EXPECT_TRUE(anfrage.starts_with("POST /api/kabel HTTP/1.1\r\n")) << anfrage;
  EXPECT_NE(anfrage.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(anfrage.find("\r\nHost: 127.0.0.1:" + std::to_string(telefon.port())), std::string::npos);
  // The body must come last and be exactly the compact registration JSON.
  EXPECT_TRUE(anfrage.ends_with(R"({"id":"id-1","name":"Mac","vpn":["vpn.example:443"]})"));
}

// None of these counts as an answer: a 204 without body, an error status even with a valid body,
// an app name differing only in case, garbage, an oversized body, or a non-HTTP reply. Port 1 is
// used as a port where nothing listens.
TEST_F(HandyApi, AnswersThatDoNotCountGiveNothing) {
  const std::pair<const char*, std::string> faelle[] = {
      {"204 without body", HttpPeer::ok("", 204)},
      {"500 with a valid answer", HttpPeer::ok(kAntwort, 500)},
      {"another app", HttpPeer::ok(R"({"app":"Velmora","proxy_port":1,"kabel":{}})")},
      {"garbage", HttpPeer::ok("<html>")},
      {"huge body", HttpPeer::ok(std::string(3 << 20, ' ') + kAntwort)},
      {"not HTTP at all", "SSH-2.0-x\r\n"},
  };
  for (const auto& [was, antwort] : faelle) {
    HttpPeer telefon(antwort);
    Handy::gastPort = telefon.port();
    EXPECT_FALSE(Handy::anmelden("i", "n", {})) << was;
  }
  Handy::gastPort = 1;  // nobody listens
  EXPECT_FALSE(Handy::anmelden("i", "n", {}));
}

// Every proxy variable points at a dead address; success shows the request did not go through any
// of them.
TEST_F(HandyApi, DirectClientIgnoresProxiesFromTheEnvironment) {
  HttpPeer telefon(HttpPeer::ok(kAntwort));
  Handy::gastPort = telefon.port();
  // A dead proxy everywhere it could be picked up from.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(v, "socks5h://127.0.0.1:9", 1);
  auto a = Handy::anmelden("i", "n", {});
  for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  EXPECT_TRUE(a);
}

TEST_F(HandyApi, SilentPhoneCostsAtMostTheTransferLimit) {
  // A peer that never answers, so only the client's own limit can end the upload.
  HttpPeer telefon(HttpPeer::ok(""), -1ms);
  Handy::gastPort = telefon.port();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(Handy::bericht("mac-diagnose.txt", "x"));
  // Bounded by the client's own limit, not by the callers' much longer wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
}

TEST_F(HandyApi, UploadPathAndBody) {
  HttpPeer telefon(HttpPeer::ok("", 201));
  Handy::gastPort = telefon.port();
  EXPECT_TRUE(Handy::bericht("mac-diagnose.txt", std::string(5000, 'x')));
  auto anfrage = telefon.anfragen().at(0);
  // Every character that is not a letter or digit is percent-encoded, so the dash becomes %2D and
  // the dot %2E.
  EXPECT_TRUE(anfrage.starts_with("POST /api/bericht?name=mac%2Ddiagnose%2Etxt HTTP/1.1\r\n")) << anfrage;
  EXPECT_NE(anfrage.find("Content-Type: text/plain\r\n"), std::string::npos);
  EXPECT_TRUE(anfrage.ends_with("\r\n\r\n" + std::string(5000, 'x')));

  // A 413 counts as failure, while the 201 above counts as success.
  HttpPeer abweisend(HttpPeer::ok("", 413));
  Handy::gastPort = abweisend.port();
  EXPECT_FALSE(Handy::bericht("mac.log", "x"));
}

TEST(HandyName, PercentEscapesAllButLettersAndDigits) {
  EXPECT_EQ(Handy::kodiereName("mac-volltunnel.log"), "mac%2Dvolltunnel%2Elog");
  EXPECT_EQ(Handy::kodiereName("a b&c=ö"), "a%20b%26c%3D%C3%B6");
}

TEST(HandyAustritt, TrimmedAndAtMost45Characters) {
  EXPECT_EQ(Handy::austrittAus("203.0.113.7\n"), "203.0.113.7");
  EXPECT_EQ(Handy::austrittAus(" \r\n2001:db8::1 \t"), "2001:db8::1");
  EXPECT_EQ(Handy::austrittAus(""), std::nullopt);
  EXPECT_EQ(Handy::austrittAus(" \n "), std::nullopt);
  EXPECT_EQ(Handy::austrittAus(std::string(45, 'a')), std::string(45, 'a'));
  EXPECT_EQ(Handy::austrittAus(std::string(46, 'a')), std::nullopt);
  // Forty-five characters is the limit. The invalid byte becomes the three-byte replacement
  // character, so 45 input bytes give 47 output bytes and still pass.
  EXPECT_EQ(Handy::austrittAus(std::string(44, 'a') + "\xff"), std::string(44, 'a') + "\xEF\xBF\xBD");
}

// A set variable overrides the built-in https URL. It is removed at the end so later tests see the
// default.
TEST(HandyAustritt, UrlFromTheEnvironmentOrBuiltIn) {
  ::unsetenv("VELMORA_AUSTRITTS_URL");
  EXPECT_TRUE(Handy::austrittsURL().starts_with("https://"));
  ::setenv("VELMORA_AUSTRITTS_URL", "http://127.0.0.1:9/", 1);
  EXPECT_EQ(Handy::austrittsURL(), "http://127.0.0.1:9/");
  ::unsetenv("VELMORA_AUSTRITTS_URL");
}

}  // namespace
}  // namespace velmora
