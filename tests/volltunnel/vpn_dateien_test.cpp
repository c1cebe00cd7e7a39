// The watcher's contact with files and programs: the time limit on tools, the targets file
// read by a root process in the user's folder, the state file written there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "fristlauf.hpp"
#include "vpnstand.hpp"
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

TEST(FristLauf, SeparatesStreamsAndReportsStatus) {
  auto l = fristLauf({"sh", "-c", "echo raus; echo rein >&2; exit 3"}, 5s);
  EXPECT_EQ(l.status, 3);
  EXPECT_EQ(l.ausgabe, "raus\n");
  EXPECT_EQ(l.fehler, "rein\n");
  EXPECT_TRUE(fristLauf({"true"}, 5s).ok());
  auto fehlt = fristLauf({"/gibt/es/nicht"}, 5s);
  EXPECT_EQ(fehlt.status, -1);
  EXPECT_FALSE(fehlt.fehler.empty());
}

TEST(FristLauf, HangingToolAndItsChildrenAreKilledAtTheLimit) {
  auto vorher = std::chrono::steady_clock::now();
  // The child keeps the output pipe open too: the limit must not wait for it.
  auto l = fristLauf({"sh", "-c", "sleep 30 & echo halb; sleep 30"}, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - vorher, 10s);
  EXPECT_EQ(l.status, -1);
  EXPECT_EQ(l.ausgabe, "halb\n");
  EXPECT_NE(l.fehler.find("abgebrochen"), std::string::npos);
}

TEST(FristLauf, EndlessOutputIsCappedAtOneMebibyte) {
  auto l = fristLauf({"head", "-c", "3000000", "/dev/zero"}, 10s);
  EXPECT_TRUE(l.ok());
  EXPECT_EQ(l.ausgabe.size(), 1u << 20);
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

TEST_F(Ordner, StateFileReplacesAPlantedLinkInsteadOfFollowingIt) {
  schreib(pfad / "fremd", "unberührt");
  fs::create_symlink(pfad / "fremd", pfad / "stand.json");
  mode_t alt = umask(077);
  bool ok = schreibeOhneLink(pfad / "stand.json", "{\"vpns\":[]}");
  umask(alt);
  ASSERT_TRUE(ok);
  EXPECT_EQ(lies(pfad / "fremd"), "unberührt");
  EXPECT_FALSE(fs::is_symlink(pfad / "stand.json"));
  EXPECT_EQ(lies(pfad / "stand.json"), "{\"vpns\":[]}");
  struct stat st {};
  ASSERT_EQ(stat((pfad / "stand.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(pfad), fs::directory_iterator()), 2);
}

TEST_F(Ordner, StateFileIsNotWrittenThroughALinkedFolder) {
  fs::create_directory(pfad / "wahr");
  fs::create_directory_symlink(pfad / "wahr", pfad / "umweg");
  EXPECT_FALSE(schreibeOhneLink(pfad / "umweg" / "stand.json", "x"));
  EXPECT_TRUE(fs::is_empty(pfad / "wahr"));
}

TEST(Aufloesen, AddressesStayAsTheyAreAndFailuresGiveNothing) {
  EXPECT_EQ(aufloesenIPv4("203.0.113.5", 4s), std::vector<std::string>{"203.0.113.5"});
  EXPECT_TRUE(aufloesenIPv4("", 4s).empty());
  EXPECT_TRUE(aufloesenIPv4("gibt-es-nicht.invalid", 4s).empty());
  auto lokal = aufloesenIPv4("localhost", 4s);
  EXPECT_TRUE(lokal.empty() || lokal.front() == "127.0.0.1");
}
