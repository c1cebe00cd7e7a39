// The emulated device against the real adb: connect, device list, forwards to the stand-in's
// API and proxy in both directions, and the unauthorized and stopped phone. Each case runs
// in a network namespace of its own with its own adb server and home folder.
#include "netz.hpp"
#include "prozess.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace attrappe {
namespace {

using namespace test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string attrappeProgramm = std::string(VELMORA_BIN_DIR) + "/velmora-handy-attrappe";
const std::string geraet = "127.0.0.1:6520";  // outside the range the adb server scans by itself

class MitAdb : public ::testing::Test {
 protected:
  void SetUp() override {
    heim_ = fs::temp_directory_path() / ("attrappe-adb-" + std::to_string(::getpid()));
    fs::remove_all(heim_);
    fs::create_directories(heim_);
    ::setenv("HOME", heim_.c_str(), 1);  // the adb server keeps its key there
    if (lauf({"adb", "version"}).status != 0) GTEST_SKIP() << "adb fehlt";
  }
  void TearDown() override {
    adb({"disconnect", geraet});
    adb({"kill-server"});
    fs::remove_all(heim_);
  }
  static Lauf adb(std::vector<std::string> args) {
    args.insert(args.begin(), {"adb", "-P", "15037"});
    return lauf(args);
  }
  // The device's line of "adb devices -l" once it has the state, or the last listing.
  static std::string warteAufZustand(const std::string& zustand) {
    std::string liste;
    for (int i = 0; i < 100; ++i) {
      liste = adb({"devices", "-l"}).ausgabe;
      std::istringstream zeilen(liste);
      std::string zeile;
      while (std::getline(zeilen, zeile)) {
        std::istringstream woerter(zeile);
        std::string serial, z;
        woerter >> serial >> z;
        if (serial == geraet && z == zustand) return zeile;
      }
      std::this_thread::sleep_for(100ms);
    }
    return "nicht " + zustand + ": " + liste;
  }
  fs::path heim_;
};

TEST_F(MitAdb, ConnectedDeviceListsItsModelAndForwardsReachApiAndProxy) {
  fs::path berichte = heim_ / "berichte";
  fs::create_directories(berichte);
  Kind attrappe({attrappeProgramm, "--api-port", "18080", "--socks-port", "11080", "--adb-port", "6520", "--berichte",
                 berichte.string()});
  ASSERT_TRUE(attrappe.warteAuf("Attrappe bereit")) << attrappe.ausgabe();

  auto verbunden = adb({"connect", geraet});  // exits 0 either way: the text tells
  EXPECT_NE(verbunden.ausgabe.find("connected to " + geraet), std::string::npos) << verbunden.ausgabe;
  std::string zeile = warteAufZustand("device");
  EXPECT_NE(zeile.find(" model:SM_S911B"), std::string::npos) << zeile;
  EXPECT_EQ(adb({"-s", geraet, "shell", "getprop", "ro.product.model"}).ausgabe, "SM_S911B\n");

  // The phone's port 8080: a registration and an upload larger than one adb message.
  ASSERT_EQ(adb({"forward", "tcp:28080", "tcp:8080"}).status, 0);
  asio::io_context io;
  {
    auto s = verbinden(io, 28080);
    std::string rumpf = R"({"id":"m","name":"Ilka","vpn":[]})";
    senden(s, "POST /api/kabel HTTP/1.1\r\nContent-Length: " + std::to_string(rumpf.size()) + "\r\n\r\n" + rumpf);
    std::string antwort = allesLesen(s);
    EXPECT_TRUE(antwort.starts_with("HTTP/1.1 200 ")) << antwort;
    EXPECT_NE(antwort.find(R"("app":"velmora")"), std::string::npos);
  }
  std::string bericht(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bericht.size(); ++i) bericht[i] = static_cast<char>('a' + i % 23);
  {
    auto s = verbinden(io, 28080);
    senden(s, "POST /api/bericht?name=mac%2Dfennrik%2Elog HTTP/1.1\r\nContent-Length: " + std::to_string(bericht.size()) +
                  "\r\n\r\n" + bericht);
    EXPECT_TRUE(allesLesen(s).starts_with("HTTP/1.1 200 "));
    std::ifstream datei(berichte / "mac-fennrik.log", std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(datei), {}) == bericht);
  }

  // The phone's port 1080: a download larger than one adb message arrives whole before the
  // stream closes.
  ASSERT_EQ(adb({"forward", "tcp:21080", "tcp:1080"}).status, 0);
  std::string menge(5 * 1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < menge.size(); ++i) menge[i] = static_cast<char>(i * 31 + i / 7);
  {
    TestServer quelle([&menge](tcp::socket& s) {
      asio::error_code f;
      asio::write(s, asio::buffer(menge), f);
      s.shutdown(tcp::socket::shutdown_send, f);
    });
    auto s = verbinden(io, 21080);
    ASSERT_EQ(socksAnfragen(s, connectV4(quelle.port())).substr(0, 2), bytes({5, 0}));
    EXPECT_TRUE(allesLesen(s) == menge);
  }

  // A phone port where nothing listens: the forwarded connection is closed at once.
  ASSERT_EQ(adb({"forward", "tcp:29999", "tcp:4444"}).status, 0);
  {
    auto s = verbinden(io, 29999);
    EXPECT_EQ(allesLesen(s), "");
  }

  // A stopped phone stays in the list as offline: neither "device" nor "unauthorized".
  EXPECT_EQ(attrappe.beenden(SIGTERM), 0);
  EXPECT_NE(warteAufZustand("offline").find(geraet), std::string::npos);
}

TEST_F(MitAdb, UnauthorizedPhoneNeverAcceptsTheHost) {
  Kind attrappe({attrappeProgramm, "--api-port", "18080", "--socks-port", "11080", "--adb-port", "6520", "--unautorisiert"});
  ASSERT_TRUE(attrappe.warteAuf("Attrappe bereit")) << attrappe.ausgabe();
  auto verbunden = adb({"connect", geraet});
  EXPECT_EQ(verbunden.ausgabe.find("connected to"), std::string::npos) << verbunden.ausgabe;
  std::string zeile = warteAufZustand("unauthorized");
  EXPECT_NE(zeile.find("unauthorized"), std::string::npos) << zeile;
  EXPECT_NE(adb({"-s", geraet, "forward", "tcp:28080", "tcp:8080"}).status, 0);
  EXPECT_EQ(attrappe.beenden(SIGTERM), 0);
}

}  // namespace
}  // namespace attrappe
