// The stand-in's services against real sockets: the phone API, the SOCKS5 proxy and the
// exit-address service, each on a port the system chose.
#include "attrappe.hpp"
#include "netz.hpp"
#include "prozess.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace attrappe {
namespace {

using namespace test;
using json = nlohmann::json;
namespace fs = std::filesystem;

// The whole stand-in on a thread of its own, every port chosen by the system.
struct LaufendeAttrappe {
  explicit LaufendeAttrappe(Optionen o = {}) {
    o.apiPort = 0;
    o.socksPort = 0;
    o.austrittPort = 0;
    attrappe = std::make_unique<Attrappe>(o);
    if (auto f = attrappe->starten(io)) throw std::runtime_error(*f);
    faden = std::thread([this] { io.run(); });
  }
  // Stopping io first makes run() return so the join can finish. Only then is the Attrappe
  // destroyed, so its sockets are never torn down while the thread may still be using them.
  ~LaufendeAttrappe() {
    io.stop();
    faden.join();
    attrappe.reset();
  }
  asio::io_context io;
  // Used only for the test's own client sockets in the blocking helpers; faden never runs it.
  asio::io_context klient;
  std::unique_ptr<Attrappe> attrappe;
  std::thread faden;

  // Opens a fresh connection for every request and returns whatever allesLesen collects from it,
  // so each call sees exactly one answer.
  std::string http(std::uint16_t port, const std::string& anfrage) {
    auto s = verbinden(klient, port);
    senden(s, anfrage);
    return allesLesen(s);
  }
  // Content-Length comes from rumpf.size(); a body of "{}" is sent with "Content-Length: 2".
  std::string post(const std::string& ziel, const std::string& rumpf) {
    return http(attrappe->apiPort(), "POST " + ziel + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                     "Content-Length: " + std::to_string(rumpf.size()) + "\r\n\r\n" + rumpf);
  }
  // The body starts four bytes past the first blank line. A missing separator yields an empty
  // json. nlohmann's parse with exceptions off returns a discarded value for bad JSON instead of
  // throwing, so callers check is_object() before using it.
  json anmelden(const std::string& id, const std::string& name) {
    std::string antwort = post("/api/kabel", json{{"id", id}, {"name", name}, {"vpn", json::array()}}.dump());
    auto rumpf = antwort.find("\r\n\r\n");
    EXPECT_TRUE(antwort.starts_with("HTTP/1.1 200 ")) << antwort;
    if (rumpf == std::string::npos) return {};
    return json::parse(antwort.substr(rumpf + 4), nullptr, false);
  }
  // A new, unused connection to the proxy; the caller sends the SOCKS greeting itself.
  tcp::socket socks() { return verbinden(klient, attrappe->socksPort()); }
};

// Goes through the real command-line parser. If the text is refused, std::get throws, so a
// mistyped case fails loudly instead of silently running with defaults.
Optionen mitEntscheidung(const std::string& e) {
  return std::get<Optionen>(optionenLesen({"--entscheidung", e}));
}

TEST(Api, AnswersEachDecisionAsTheAppDecodesIt) {
  struct Fall {
    std::string entscheidung;
    std::vector<std::string> zustaende;  // answers to successive registrations of one Mac
  };
  const Fall faelle[] = {
      {"erlaubt", {"erlaubt", "erlaubt"}},
      {"abgelehnt", {"abgelehnt", "abgelehnt"}},
      {"offen", {"offen", "offen", "offen"}},
      {"nach:0", {"erlaubt"}},
      {"nach:2", {"offen", "offen", "erlaubt", "erlaubt"}},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.entscheidung);
    LaufendeAttrappe a(mitEntscheidung(f.entscheidung));
    for (const auto& erwartet : f.zustaende) {
      json j = a.anmelden("mac-1", "Ilkas MacBook");
      ASSERT_TRUE(j.is_object());
      EXPECT_EQ(j["app"], "velmora");
      EXPECT_TRUE(j["proxy_port"].is_number_integer());
      EXPECT_EQ(j["zustand"], erwartet);
      const json& kabel = j["kabel"];
      ASSERT_TRUE(kabel.is_object());
      const json wer = {{"id", "mac-1"}, {"name", "Ilkas MacBook"}};
      // "gast" appears exactly when the answer is "erlaubt" and "anfrage" exactly when it is
      // "offen". A refused Mac therefore carries neither key.
      EXPECT_EQ(kabel.contains("gast"), erwartet == "erlaubt");
      EXPECT_EQ(kabel.contains("anfrage"), erwartet == "offen");
      if (kabel.contains("gast")) {
        EXPECT_EQ(kabel["gast"], wer);
      }
      if (kabel.contains("anfrage")) {
        EXPECT_EQ(kabel["anfrage"], wer);
      }
      // The status always lists two paths, wifi first and cellular second. It has exactly one
      // guest, named "kabel:" followed by the registered name.
      const json& status = j["status"];
      ASSERT_EQ(status["paths"].size(), 2u);
      EXPECT_EQ(status["paths"][0]["iface"], "wifi");
      EXPECT_EQ(status["paths"][1]["iface"], "cellular");
      EXPECT_TRUE(status["paths"][0]["healthy"].is_boolean());
      EXPECT_TRUE(status["alles"].is_boolean());
      EXPECT_TRUE(status["funkloecher"].is_number_integer());
      EXPECT_TRUE(status["gerettet"].is_number_integer());
      ASSERT_EQ(status["guests"].size(), 1u);
      EXPECT_EQ(status["guests"][0]["IP"], "kabel:Ilkas MacBook");
    }
  }
}

// Counts are kept per Mac id: mac-2 starts at "offen" again even though mac-1 has already been
// allowed.
TEST(Api, WaitingCountsPerMac) {
  LaufendeAttrappe a(mitEntscheidung("nach:1"));
  EXPECT_EQ(a.anmelden("mac-1", "Eins")["zustand"], "offen");
  EXPECT_EQ(a.anmelden("mac-1", "Eins")["zustand"], "erlaubt");
  EXPECT_EQ(a.anmelden("mac-2", "Zwei")["zustand"], "offen");
}

TEST(Socks, ConnectReachesTheTargetByAddressOrName) {
  TestServer echoV4(echo);
  std::unique_ptr<TestServer> echoV6;
  // Where no IPv6 loopback can be bound, the constructor throws and the IPv6 case is simply left
  // out.
  try {
    echoV6 = std::make_unique<TestServer>(echo, "::1");
  } catch (const std::exception&) {
  }
  LaufendeAttrappe a;
  struct Fall {
    const char* was;
    std::string anfrage;
    int adresstyp;
  };
  std::vector<Fall> faelle = {{"IPv4", connectV4(echoV4.port()), 1},
                              {"name", connectName("localhost", echoV4.port()), 1}};
  if (echoV6) {
    // Built by hand: version 5, CONNECT (1), reserved 0, address type 4. Fifteen zero bytes and a
    // 1 form ::1, then the port big-endian; port 40000 becomes 0x9C, 0x40.
    std::string v6 = bytes({5, 1, 0, 4}) + std::string(15, '\0') + bytes({1, echoV6->port() >> 8, echoV6->port() & 0xff});
    faelle.push_back({"IPv6", v6, 4});
  }
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.was);
    auto s = a.socks();
    std::string antwort = socksAnfragen(s, f.anfrage);
    ASSERT_GE(antwort.size(), 4u);
    // The fourth reply byte is the address type of the bound address. A name resolved to the IPv4
    // echo server is answered with type 1, like a plain IPv4 request.
    EXPECT_EQ(antwort.substr(0, 4), bytes({5, 0, 0, f.adresstyp}));
    std::string daten(100000, 'x');
    // 100000 bytes of a moving pattern, so lost, doubled or reordered bytes in the relay would
    // change the echoed text.
    for (std::size_t i = 0; i < daten.size(); ++i) daten[i] = static_cast<char>(i * 7);
    senden(s, daten);
    EXPECT_EQ(lesen(s, daten.size()), daten);
    // The client's half-close reaches the target, whose own end comes back as end of stream.
    s.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(allesLesen(s), "");
  }
}

TEST(Socks, CarriedBytesGrowTheGuestsCounters) {
  TestServer echoServer(echo);
  LaufendeAttrappe a;
  a.anmelden("mac-1", "Ilka");
  {
    auto s = a.socks();
    ASSERT_EQ(socksAnfragen(s, connectV4(echoServer.port())).substr(0, 2), bytes({5, 0}));
    // 5000 bytes go up, and the echo server sends the same 5000 back down. The scope then closes
    // the connection before the counters are read.
    senden(s, std::string(5000, 'a'));
    EXPECT_EQ(lesen(s, 5000).size(), 5000u);
  }
  json gast;
  for (int i = 0; i < 50; ++i) {  // the counters move right after the bytes; allow for the thread switch
    // Registering the same Mac again returns the current status. There is only one Mac, so
    // guests[0] is its entry.
    gast = a.anmelden("mac-1", "Ilka")["status"]["guests"][0];
    // Stops as soon as the download counter is complete; after 50 tries of 20 ms (about one
    // second) the checks below report whatever was last seen.
    if (gast["BytesDown"] == 5000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(gast["IP"], "kabel:Ilka");
  EXPECT_EQ(gast["BytesUp"], 5000);
  EXPECT_EQ(gast["BytesDown"], 5000);
}

TEST(Socks, RefusalsCarryTheRightCode) {
  TestServer echoServer(echo);
  // An acceptor bound to port 0 reveals a free port and releases it at the end of the scope, so a
  // connect there is refused.
  std::uint16_t frei;  // a port nobody listens on
  {
    asio::io_context io;
    tcp::acceptor h(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    frei = h.local_endpoint().port();
  }
  LaufendeAttrappe a;
  struct Fall {
    const char* was;
    std::string anfrage;
    int code;
  };
  // Expected SOCKS5 reply codes: 5 for a refused connection, 7 for the unsupported commands BIND
  // (2) and UDP ASSOCIATE (3), and 8 for an unknown address type (5) or a name of length 0.
  const Fall faelle[] = {
      {"nothing listens", connectV4(frei), 5},
      {"BIND", connectV4(echoServer.port(), 2), 7},
      {"UDP ASSOCIATE", connectV4(echoServer.port(), 3), 7},
      {"unknown address type", bytes({5, 1, 0, 5, 1, 2, 3, 4, 0, 80}), 8},
      {"empty name", bytes({5, 1, 0, 3, 0, 0, 80}), 8},
  };
  for (const auto& f : faelle) {
    auto s = a.socks();
    std::string antwort = socksAnfragen(s, f.anfrage);
    ASSERT_GE(antwort.size(), 2u) << f.was;
    // antwort[1] is a char; the small positive codes compare equal to the int.
    EXPECT_EQ(antwort[1], f.code) << f.was;
    EXPECT_EQ(allesLesen(s), "") << f.was;  // and closed
  }
}

// Under "nach:1", a proxy request made before any registration gets reply 2. After two
// registrations of mac-1, the first answered "offen" and the second "erlaubt", CONNECT succeeds.
TEST(Socks, PendingOrRefusedPhoneCarriesNothingUntilAllowed) {
  TestServer echoServer(echo);
  LaufendeAttrappe a(mitEntscheidung("nach:1"));
  auto vorher = a.socks();
  EXPECT_EQ(socksAnfragen(vorher, connectV4(echoServer.port())).substr(0, 2), bytes({5, 2}));
  a.anmelden("mac-1", "Ilka");
  a.anmelden("mac-1", "Ilka");
  auto nachher = a.socks();
  EXPECT_EQ(socksAnfragen(nachher, connectV4(echoServer.port())).substr(0, 2), bytes({5, 0}));

  LaufendeAttrappe nein(mitEntscheidung("abgelehnt"));
  nein.anmelden("mac-1", "Ilka");
  auto s = nein.socks();
  EXPECT_EQ(socksAnfragen(s, connectV4(echoServer.port())).substr(0, 2), bytes({5, 2}));
}

TEST(Socks, MalformedClientsAreDroppedAndTheProxyGoesOn) {
  TestServer echoServer(echo);
  LaufendeAttrappe a;
  struct Fall {
    const char* was;
    std::string gruss;     // sent first
    std::string antwort;   // the proxy's answer to it
    std::string anfrage;   // sent after that answer; the proxy then closes without a word
  };
  const std::string ok = bytes({5, 0});
  // With an empty anfrage, everything the proxy sends before closing must equal antwort: nothing
  // for SOCKS4, HTTP or a short greeting, and {5, 0xff} when no offered method is acceptable.
  // Otherwise the greeting's answer is read, the broken request follows, and the proxy must close
  // without replying.
  const Fall faelle[] = {
      {"SOCKS4", bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), "", ""},
      {"HTTP", "GET / HTTP/1.1\r\n\r\n", "", ""},
      {"greeting cut short", bytes({5, 3, 0}), "", ""},
      {"no methods", bytes({5, 0}), bytes({5, 0xff}), ""},
      {"only user/password", bytes({5, 1, 2}), bytes({5, 0xff}), ""},
      {"request of version 4", bytes({5, 1, 0}), ok, bytes({4, 1, 0, 1})},
      {"request cut in the address", bytes({5, 1, 0}), ok, bytes({5, 1, 0, 1, 127, 0})},
      {"name cut short", bytes({5, 1, 0}), ok, bytes({5, 1, 0, 3, 20, 'a', 'b'})},
  };
  for (const auto& f : faelle) {
    auto s = a.socks();
    asio::error_code ignoriert;
    asio::write(s, asio::buffer(f.gruss), ignoriert);
    if (!f.anfrage.empty()) {
      EXPECT_EQ(lesen(s, f.antwort.size()), f.antwort) << f.was;
      asio::write(s, asio::buffer(f.anfrage), ignoriert);
    }
    // Half-closing makes truncated input final. The proxy sees end of stream instead of waiting
    // for more, as with greeting {5,3,0}, which announces three methods but carries one.
    s.shutdown(tcp::socket::shutdown_send, ignoriert);
    EXPECT_EQ(allesLesen(s), f.anfrage.empty() ? f.antwort : "") << f.was;
  }
  // A last, well-formed CONNECT proves that the proxy still serves after all the dropped clients.
  auto s = a.socks();
  EXPECT_EQ(socksAnfragen(s, connectV4(echoServer.port())).substr(0, 2), ok);
}

TEST(Api, MalformedRequestsGetAnErrorAndTheApiGoesOn) {
  LaufendeAttrappe a;
  struct Fall {
    const char* was;
    std::string anfrage;
    int status;
  };
  auto post = [](const std::string& ziel, const std::string& rumpf) {
    return "POST " + ziel + " HTTP/1.1\r\nContent-Length: " + std::to_string(rumpf.size()) + "\r\n\r\n" + rumpf;
  };
  // Every case uses its own connection and must get exactly the listed status. A 20000-byte header
  // line is already over the head limit. A Content-Length of 99999999 is refused as 413 from the
  // head alone, with no body sent.
  const Fall faelle[] = {
      {"garbage", "\x16\x03\x01 hallo\r\n\r\n", 400},
      {"no length", "POST /api/kabel HTTP/1.1\r\n\r\n", 411},
      {"chunked", "POST /api/kabel HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"header too big", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"registration too big", "POST /api/kabel HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", 413},
      {"body not JSON", post("/api/kabel", "{kaputt"), 400},
      {"body not an object", post("/api/kabel", "[1,2]"), 400},
      {"name missing", post("/api/kabel", R"({"id":"x","vpn":[]})"), 400},
      {"id a number", post("/api/kabel", R"({"id":1,"name":"x","vpn":[]})"), 400},
      {"invalid UTF-8", post("/api/kabel", "{\"id\":\"x\",\"name\":\"\xff\",\"vpn\":[]}"), 400},
      {"registration by GET", "GET /api/kabel HTTP/1.1\r\n\r\n", 405},
      {"unknown path", "GET /nichts HTTP/1.1\r\n\r\n", 404},
  };
  for (const auto& f : faelle) {
    std::string antwort = a.http(a.attrappe->apiPort(), f.anfrage);
    EXPECT_TRUE(antwort.starts_with("HTTP/1.1 " + std::to_string(f.status) + " ")) << f.was << ": " << antwort;
  }
  // A valid registration still works after all the refusals.
  EXPECT_EQ(a.anmelden("mac-1", "Ilka")["app"], "velmora");
}

// Only the head is sent at first. The test reads exactly the 25 bytes of "HTTP/1.1 100
// Continue\r\n\r\n" (9 + 4 + 8 + 4) before sending the body, so the interim answer must come
// unprompted.
TEST(Api, ClientThatWaitsForContinueGetsItBeforeTheBody) {
  LaufendeAttrappe a;
  auto s = verbinden(a.klient, a.attrappe->apiPort());
  std::string rumpf = R"({"id":"m","name":"n","vpn":[]})";
  senden(s, "POST /api/kabel HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(rumpf.size()) +
                "\r\n\r\n");
  EXPECT_EQ(lesen(s, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  senden(s, rumpf);
  EXPECT_TRUE(allesLesen(s).starts_with("HTTP/1.1 200 "));
}

TEST(Api, UploadsAreStoredUnderTheirNameAndNowhereElse) {
  // The upload folder "innen" sits inside a scratch folder that also holds "fremd" with the text
  // "bleibt". A link named like a real upload points at it, so writing through the link would be
  // visible.
  auto ordner = fs::temp_directory_path() / ("attrappe-berichte-" + std::to_string(::getpid()));
  fs::remove_all(ordner);
  fs::create_directories(ordner / "innen");
  std::ofstream(ordner / "fremd") << "bleibt";
  fs::create_symlink(ordner / "fremd", ordner / "innen" / "mac-fennrik.log");
  Optionen o;
  o.berichte = (ordner / "innen").string();
  {
    LaufendeAttrappe a(o);
    std::string inhalt(300000, 'L');
    EXPECT_TRUE(a.post("/api/bericht?name=mac%2Ddiagnose%2Etxt", inhalt).starts_with("HTTP/1.1 200 "));
    EXPECT_TRUE(a.post("/api/bericht?name=mac%2Dfennrik%2Elog", "neu").starts_with("HTTP/1.1 200 "));
    // Refused: names with path separators or dots that reach outside, a leading dot, an empty
    // name, an embedded NUL, and a cut-off escape "x%2". Each must get 400.
    for (const char* boese : {"..%2Ffremd", "%2E%2E", "%2Fetc%2Fpasswd", "%2Eversteckt", "", "a%00b", "x%2"}) {
      EXPECT_TRUE(a.post(std::string("/api/bericht?name=") + boese, "x").starts_with("HTTP/1.1 400 ")) << boese;
    }
    EXPECT_TRUE(a.post("/api/bericht", "ohne Namen").starts_with("HTTP/1.1 400 "));

    std::ifstream gelesen(ordner / "innen" / "mac-diagnose.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(gelesen), {}), inhalt);
    struct stat st {};
    ASSERT_EQ(::stat((ordner / "innen" / "mac-diagnose.txt").c_str(), &st), 0);
    // Stored uploads are readable and writable by their owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The planted link was replaced by the upload, its target left alone.
  EXPECT_FALSE(fs::is_symlink(ordner / "innen" / "mac-fennrik.log"));
  std::ifstream fremd(ordner / "fremd");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(fremd), {}), "bleibt");
  std::size_t dateien = std::distance(fs::directory_iterator(ordner / "innen"), fs::directory_iterator());
  EXPECT_EQ(dateien, 2u);
  fs::remove_all(ordner);
}

TEST(Austritt, GetAnswersTheConfiguredAddressAsPlainText) {
  Optionen o;
  o.austritt = "198.51.100.23";
  LaufendeAttrappe a(o);
  // Present because the constructor set austrittPort to 0; the dereference relies on that.
  std::uint16_t port = *a.attrappe->austrittPort();
  std::string antwort = a.http(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(antwort.starts_with("HTTP/1.1 200 "));
  EXPECT_NE(antwort.find("Content-Type: text/plain"), std::string::npos);
  // The body is the configured address followed by a single newline.
  EXPECT_TRUE(antwort.ends_with("\r\n\r\n198.51.100.23\n")) << antwort;
  EXPECT_TRUE(a.http(port, "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n").starts_with("HTTP/1.1 405 "));
  EXPECT_TRUE(a.http(port, "Unsinn\r\n\r\n").starts_with("HTTP/1.1 400 "));
  // Through the proxy, as the app proves the way out.
  auto s = a.socks();
  // The proxy resolves "localhost" itself, reaching the exit service as the app's route check
  // would.
  ASSERT_EQ(socksAnfragen(s, connectName("localhost", port)).substr(0, 2), bytes({5, 0}));
  senden(s, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(allesLesen(s).ends_with("198.51.100.23\n"));
}

}  // namespace
}  // namespace attrappe

namespace attrappe {
namespace {

const std::string programm = std::string(VELMORA_BIN_DIR) + "/velmora-handy-attrappe";

// Exit statuses: 0 for help, 2 for a refused option (the message names the bad value), and 1 when
// a port cannot be bound.
TEST(Programm, HelpBadOptionsAndTakenPortsEndWithTheirStatus) {
  auto hilfe = test::lauf({programm, "--hilfe"});
  EXPECT_EQ(hilfe.status, 0);
  for (const char* option : {"--api-port", "--socks-port", "--adb-port", "--austritt-port", "--austritt", "--entscheidung",
                             "--modell", "--unautorisiert", "--berichte", "--bind"})
    EXPECT_NE(hilfe.ausgabe.find(option), std::string::npos) << option;

  auto falsch = test::lauf({programm, "--entscheidung", "vielleicht"});
  EXPECT_EQ(falsch.status, 2);
  EXPECT_NE(falsch.ausgabe.find("vielleicht"), std::string::npos);

  asio::io_context io;
  // Held open for the whole check, so the program's SOCKS port is taken while its API port (0)
  // would still bind.
  test::tcp::acceptor belegt(io, test::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::string port = std::to_string(belegt.local_endpoint().port());
  auto besetzt = test::lauf({programm, "--api-port", "0", "--socks-port", port});
  EXPECT_EQ(besetzt.status, 1);
  EXPECT_NE(besetzt.ausgabe.find("Port " + port), std::string::npos) << besetzt.ausgabe;
}

TEST(Programm, EndsCleanlyOnSigterm) {
  test::Kind attrappe({programm, "--api-port", "0", "--socks-port", "0", "--austritt-port", "0"});
  ASSERT_TRUE(attrappe.warteAuf("Attrappe bereit")) << attrappe.ausgabe();
  EXPECT_EQ(attrappe.beenden(SIGTERM), 0);
  // The farewell line names the signal that ended the program.
  EXPECT_TRUE(attrappe.warteAuf("Attrappe beendet (SIGTERM)")) << attrappe.ausgabe();
}

}  // namespace
}  // namespace attrappe
