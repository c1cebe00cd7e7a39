// The marker files the root helper writes into the user's folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "stoppdateien.hpp"

namespace volltunnel {
namespace {

namespace fs = std::filesystem;

class Ordner : public ::testing::Test {
 protected:
  void SetUp() override {
    char vorlage[] = "/tmp/velmora-stopp-XXXXXX";
    ordner_ = ::mkdtemp(vorlage);
  }
  void TearDown() override { fs::remove_all(ordner_); }
  static std::string lesen(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  fs::path ordner_;
};

// Links to a victim file are planted at each marker name and at the temporary names .tmp-<pid>-0
// to -3 next to the failure file. Writing must replace the links with regular files and leave the
// victim unchanged.
TEST_F(Ordner, PlantedLinkIsReplacedAndItsTargetLeftAlone) {
  fs::path opfer = ordner_ / "opfer";
  std::ofstream(opfer) << "unberührt";
  StoppDateien d{(ordner_ / "volltunnel.stopp").string()};
  for (const auto& name : {d.laeuft(), d.fehler(), d.vpnsJson()}) fs::create_symlink(opfer, name);
  // A link at a temporary name must not be followed either.
  for (int i = 0; i < 4; ++i)
    fs::create_symlink(opfer, d.fehler() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(i));

  // A strict umask of 077 shows the files get mode 0644 regardless of it.
  mode_t alt = ::umask(077);
  // dateiSchreiben returns false on success and true on failure, as the unwritable-folder test
  // shows.
  EXPECT_FALSE(dateiSchreiben(d.laeuft(), "utun233\n192.0.2.53\n"));
  EXPECT_FALSE(dateiSchreiben(d.fehler(), "kein Netz"));
  EXPECT_FALSE(dateiSchreiben(d.vpnsJson(), "{\"vpns\":[]}"));
  ::umask(alt);

  EXPECT_EQ(lesen(opfer), "unberührt");
  EXPECT_EQ(lesen(d.laeuft()), "utun233\n192.0.2.53\n");
  EXPECT_EQ(lesen(d.fehler()), "kein Netz");
  for (const auto& name : {d.laeuft(), d.fehler(), d.vpnsJson()}) {
    struct stat st {};
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
  }
}

// Deleting removes the link itself; deleting again finds nothing and still succeeds. eintragDa
// looks at the entry, not its target, so a dangling link counts as present.
TEST_F(Ordner, DeletingRemovesTheLinkNotItsTargetAndMissingIsFine) {
  fs::path opfer = ordner_ / "opfer";
  std::ofstream(opfer) << "x";
  fs::path link = ordner_ / "S";
  fs::create_symlink(opfer, link);
  EXPECT_TRUE(eintragDa(link.string()));
  EXPECT_FALSE(dateiLoeschen(link.string()));
  EXPECT_FALSE(eintragDa(link.string()));
  EXPECT_TRUE(fs::exists(opfer));
  EXPECT_FALSE(dateiLoeschen(link.string())) << "a missing file is no error";
  fs::create_symlink(ordner_ / "fehlt", link);
  EXPECT_TRUE(eintragDa(link.string())) << "a dangling link at S still asks for a stop";
}

TEST_F(Ordner, UnwritableFolderIsAnError) {
  // A missing parent folder makes writing fail, so the return is true.
  EXPECT_TRUE(dateiSchreiben((ordner_ / "fehlt" / "S.laeuft").string(), "x"));
}

}  // namespace
}  // namespace volltunnel
