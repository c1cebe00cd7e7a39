// Parsers of the stand-in's outside input: command line, HTTP head, adb messages.
#include "adbgeraet.hpp"
#include "api.hpp"
#include "http.hpp"
#include "optionen.hpp"

#include <gtest/gtest.h>

namespace attrappe {
namespace {

// A refusal is recorded as a non-fatal failure carrying its reason, and a default Optionen is
// returned, so later checks in the same test still run.
Optionen gelesen(std::vector<std::string> args) {
  auto r = optionenLesen(args);
  if (auto* f = std::get_if<std::string>(&r)) ADD_FAILURE() << *f;
  return std::holds_alternative<Optionen>(r) ? std::get<Optionen>(r) : Optionen{};
}

TEST(Optionen, DefaultsMatchThePhone) {
  auto o = gelesen({});
  EXPECT_EQ(o.apiPort, 8080);
  EXPECT_EQ(o.socksPort, 1080);
  // adbPort, austrittPort and berichte are optional and absent by default, so those services stay
  // off unless asked for.
  EXPECT_FALSE(o.adbPort);
  EXPECT_FALSE(o.austrittPort);
  EXPECT_EQ(o.modell, "SM_S911B");
  EXPECT_EQ(o.bind, "127.0.0.1");
  EXPECT_EQ(o.entscheidung.art, Entscheidung::Art::erlaubt);
  EXPECT_FALSE(o.unautorisiert);
  EXPECT_FALSE(o.berichte);
}

TEST(Optionen, EveryOptionInBothForms) {
  // Mixes "--name value" and "--name=value" forms. "--austritt-port=0" yields a present port of 0,
  // which differs from an absent one.
  auto o = gelesen({"--api-port", "18080", "--socks-port=11080", "--adb-port", "6520", "--austritt-port=0",
                    "--austritt", "198.51.100.4", "--entscheidung=nach:3", "--modell", "Pixel_7", "--unautorisiert",
                    "--berichte", "ordner", "--bind=::1"});
  EXPECT_EQ(o.apiPort, 18080);
  EXPECT_EQ(o.socksPort, 11080);
  EXPECT_EQ(o.adbPort, 6520);
  EXPECT_EQ(o.austrittPort, 0);
  EXPECT_EQ(o.austritt, "198.51.100.4");
  EXPECT_EQ(o.entscheidung.art, Entscheidung::Art::nach);
  EXPECT_EQ(o.entscheidung.nach, 3);
  EXPECT_EQ(o.modell, "Pixel_7");
  EXPECT_TRUE(o.unautorisiert);
  EXPECT_EQ(o.berichte, "ordner");
  EXPECT_EQ(o.bind, "::1");
  EXPECT_TRUE(std::holds_alternative<Hilfe>(optionenLesen({"--hilfe"})));
}

TEST(Optionen, BadInputIsRefusedWithAReason) {
  // Each input must be refused with a non-empty reason: a port out of range or with junk, an
  // option missing its value, a model with ';', a space or nothing, a host name where ::1 would
  // pass, an exit address of 46 characters, a value given to a flag, an unknown option, and a bare
  // argument.
  const std::vector<std::vector<std::string>> faelle = {
      {"--api-port", "65536"},        {"--api-port", "-1"},          {"--socks-port", "12a"},
      {"--adb-port"},                 {"--entscheidung", "vielleicht"}, {"--entscheidung", "nach:"},
      {"--entscheidung", "nach:-2"},  {"--modell", "SM;S911B"},      {"--modell", "mit leer"},
      {"--modell", ""},               {"--bind", "localhost"},       {"--austritt", ""},
      {"--austritt", std::string(46, '1')}, {"--unautorisiert=ja"}, {"--gibtsnicht"},
      {"18080"},
  };
  for (const auto& f : faelle) {
    auto r = optionenLesen(f);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << f[0];
    EXPECT_FALSE(std::get<std::string>(r).empty());
  }
}

TEST(HttpKopf, RequestsAreReadOrRefused) {
  struct Fall {
    const char* was;
    std::string text;
    bool gut;
  };
  // The text ends without the blank line that closes a head. Header names match in any case, and a
  // repeated Content-Length is accepted only when both values agree.
  const Fall faelle[] = {
      {"registration", "POST /api/kabel HTTP/1.1\r\nHost: x\r\nContent-Length: 12", true},
      {"header name in any case", "POST /api/kabel HTTP/1.1\r\ncOnTeNt-LeNgTh:  7 ", true},
      {"same length twice", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3", true},
      {"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4", false},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -3", false},
      {"length with junk", "POST / HTTP/1.1\r\nContent-Length: 3x", false},
      {"length overflowing", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999", false},
      {"no version", "GET /", false},
      {"HTTP/2 line", "GET / HTTP/2", false},
      {"target not a path", "GET http://x/ HTTP/1.1", false},
      {"header without colon", "GET / HTTP/1.1\r\nkaputt", false},
      {"empty", "", false},
      {"binary", std::string("\x05\x01\x00", 3), false},
  };
  for (const auto& f : faelle) EXPECT_EQ(kopfLesen(f.text).has_value(), f.gut) << f.was;

  // The query is split from the path and its value percent-decoded: %2D becomes '-' and %2E
  // becomes '.'. The Expect header sets weiterErwartet.
  auto k = kopfLesen("POST /api/bericht?name=mac%2Dfennrik%2Elog HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->pfad, "/api/bericht");
  EXPECT_EQ(k->laenge, 5u);
  EXPECT_TRUE(k->weiterErwartet);
  EXPECT_EQ(abfrageWert(k->abfrage, "name"), "mac-fennrik.log");
  EXPECT_EQ(abfrageWert("a=1&name=x%41", "name"), "xA");
  // A cut-off or non-hex escape yields no value, just as a missing key does.
  EXPECT_FALSE(abfrageWert("name=x%4", "name"));
  EXPECT_FALSE(abfrageWert("name=x%zz", "name"));
  EXPECT_FALSE(abfrageWert("other=1", "name"));
}

TEST(Bericht, OnlyPlainFileNamesAreSafe) {
  // The accepted names use only ASCII letters, digits, '-', '_' and '.'. A leading dot or dash,
  // separators, spaces, non-ASCII, NUL and a 129-character name are refused.
  for (const char* gut : {"mac-fennrik.log", "mac-volltunnel.log", "mac-diagnose.txt", "A_1"})
    EXPECT_TRUE(berichtNameGueltig(gut)) << gut;
  for (const std::string& schlecht : std::vector<std::string>{"", ".", "..", "../x", "a/b", ".versteckt", "-x", "a\\b", "a b", "ä.log",
                               std::string("a\0b", 3), std::string(129, 'a')})
    EXPECT_FALSE(berichtNameGueltig(schlecht)) << schlecht;
}

TEST(AdbNachricht, HeaderRoundTripsWithChecksumAndMagic) {
  // A message is the header of kopfLaenge bytes plus its payload. Its checksum is the byte sum of
  // the payload: 'a' + 'b' = 97 + 98 = 195.
  auto n = adb::nachricht(adb::WRTE, 7, 9, "ab");
  ASSERT_EQ(n.size(), adb::kopfLaenge + 2);
  std::array<std::uint8_t, adb::kopfLaenge> roh;
  std::copy_n(n.begin(), adb::kopfLaenge, roh.begin());
  EXPECT_EQ(std::string(n.begin(), n.begin() + 4), "WRTE");  // little-endian command word
  auto k = adb::kopfLesen(roh);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->befehl, adb::WRTE);
  EXPECT_EQ(k->arg0, 7u);
  EXPECT_EQ(k->arg1, 9u);
  EXPECT_EQ(k->laenge, 2u);
  EXPECT_EQ(k->pruefsumme, std::uint32_t('a' + 'b'));
  // Flipping one bit in the header makes kopfLesen refuse the whole header.
  roh[20] ^= 1;
  EXPECT_FALSE(adb::kopfLesen(roh));
}

TEST(AdbNachricht, TcpServicesNameAPhonePort) {
  // A trailing NUL, as adb sends it, is tolerated, and the host may be given as localhost or
  // 127.0.0.1. Port 0, ports above 65535, junk, other hosts and other services all yield nothing.
  EXPECT_EQ(adb::tcpDienst(std::string("tcp:8080\0", 9)), 8080);
  EXPECT_EQ(adb::tcpDienst("tcp:localhost:1080"), 1080);
  EXPECT_EQ(adb::tcpDienst("tcp:127.0.0.1:1080"), 1080);
  for (const char* nicht : {"tcp:", "tcp:0", "tcp:65536", "tcp:80a", "tcp:10.0.0.1:80", "shell:ls", "localabstract:x",
                            "tcp:123456"})
    EXPECT_FALSE(adb::tcpDienst(nicht)) << nicht;
}

}  // namespace
}  // namespace attrappe
