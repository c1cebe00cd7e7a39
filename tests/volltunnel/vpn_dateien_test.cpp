// The watcher's contact with files and programs: the time limit on tools, the targets file
// read by a root process in the user's folder, name resolution.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "vpnwaechter.hpp"

using namespace volltunnel;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Ordner : ::testing::Test {
  fs::path pfad;
  void SetUp() override {
    char vorlage[] = "/tmp/vpn_dateien_XXXXXX";
    ASSERT_NE(mkdtemp(vorlage), nullptr);
    pfad = vorlage;
  }
  void TearDown() override { fs::remove_all(pfad); }
  std::string lies(const fs::path& p) {
    std::ifstream f(p);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  void schreib(const fs::path& p, const std::string& inhalt) { std::ofstream(p) << inhalt; }
};

}  // namespace

TEST(VpnBefehle, HangingToolEndsAtTheWatchersLimit) {
  auto vorher = std::chrono::steady_clock::now();
  auto l = mitFrist({"sh", "-c", "echo halb; sleep 30"}, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - vorher, 10s);
  EXPECT_FALSE(l.ok());
  EXPECT_EQ(l.standardAusgabe, "halb\n");
}

TEST_F(Ordner, TargetsFileIsReadOnlyWhenItIsAPlainFile) {
  schreib(pfad / "echt", "192.0.2.1\n");
  EXPECT_EQ(leseKleineDatei(pfad / "echt"), "192.0.2.1\n");
  // A link planted at the name is not followed (it could show root-only files to the user).
  fs::create_symlink(pfad / "echt", pfad / "link");
  EXPECT_FALSE(leseKleineDatei(pfad / "link"));
  // A FIFO would block the pass for ever, a directory is no list.
  ASSERT_EQ(mkfifo((pfad / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(leseKleineDatei(pfad / "fifo"));
  EXPECT_FALSE(leseKleineDatei(pfad.string()));
  EXPECT_FALSE(leseKleineDatei(pfad / "fehlt"));
}

TEST_F(Ordner, HugeTargetsFileIsCutAtALineEnd) {
  std::string viel;
  while (viel.size() < (1u << 20) - 5) viel += "# Kommentar\n";
  viel += "10.1.2.34\n203.0.113.5\n";
  schreib(pfad / "gross", viel);
  auto gelesen = leseKleineDatei(pfad / "gross");
  ASSERT_TRUE(gelesen);
  EXPECT_LE(gelesen->size(), 1u << 20);
  EXPECT_EQ(gelesen->find("10.1.2.3"), std::string::npos);
}

TEST(Aufloesen, AddressesStayAsTheyAreAndFailuresGiveNothing) {
  EXPECT_EQ(aufloesenIPv4("203.0.113.5", 4s), std::vector<std::string>{"203.0.113.5"});
  EXPECT_TRUE(aufloesenIPv4("", 4s).empty());
  EXPECT_TRUE(aufloesenIPv4("gibt-es-nicht.invalid", 4s).empty());
  auto lokal = aufloesenIPv4("localhost", 4s);
  EXPECT_TRUE(lokal.empty() || lokal.front() == "127.0.0.1");
}
