// Start-up of the helper program itself: refusal without root, the utun name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "befehle.hpp"
#include "helfer.hpp"

namespace volltunnel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(Start, WithoutRootEndsWithStatusOneBeforeAnythingIsCreated) {
  char vorlage[] = "/tmp/velmora-start-XXXXXX";
  fs::path ordner = ::mkdtemp(vorlage);
  fs::permissions(ordner, fs::perms::all);  // the unprivileged run may look, the test cleans up
  fs::path stopp = ordner / "volltunnel.stopp";
  std::ofstream(stopp) << "";

  std::string programm = VELMORA_BIN_DIR "/velmora-volltunnel";
  std::vector<std::string> argumente = {"-stopp", stopp.string(), "-proxy", "127.0.0.1:1"};
  Lauf l;
  if (::geteuid() == 0) {
    // As root, drop to nobody for the run; the binary's folder must be reachable for it.
    if (ausfuehren("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "true"}).status != 0)
      GTEST_SKIP() << "setpriv cannot drop to nobody here";
    argumente.insert(argumente.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", programm});
    l = ausfuehren("setpriv", argumente);
    if (l.ausgabe.find("Permission denied") != std::string::npos) GTEST_SKIP() << "build folder closed to nobody";
  } else {
    l = ausfuehren(programm, argumente);
  }
  EXPECT_EQ(l.status, 1);
  EXPECT_THAT(l.ausgabe, ::testing::MatchesRegex("[0-9/]{10} [0-9:]{8} braucht root \\(utun, Routen\\)\n"));
  EXPECT_TRUE(fs::exists(stopp)) << "nothing touched: not even the old stop file";
  EXPECT_EQ(std::distance(fs::directory_iterator(ordner), fs::directory_iterator()), 1);
  fs::remove_all(ordner);
}

TEST(Start, InjectedUserIdIsCheckedFirst) {
  EXPECT_EXIT(
      {
        Erweiterungen e;
        e.effektiveNutzerId = [] { return 501u; };
        Optionen o;  // no -stopp either: the root check comes first
        helferLaufen(o, e);
      },
      ::testing::ExitedWithCode(1), "braucht root \\(utun, Routen\\)\n$");
  EXPECT_EXIT(
      {
        Erweiterungen e;
        e.effektiveNutzerId = [] { return 0u; };
        helferLaufen(Optionen{}, e);
      },
      ::testing::ExitedWithCode(1), " -stopp fehlt\n$");
}

TEST(Start, NewUtunNameOrNothingAfterTwentyLooks) {
  int blicke = 0;
  auto spaeter = [&] {
    ++blicke;
    return blicke < 3 ? std::set<std::string>{"utun0"} : std::set<std::string>{"utun0", "utun7"};
  };
  EXPECT_EQ(neueUtun({"utun0"}, spaeter, std::chrono::milliseconds(0)), "utun7");
  EXPECT_EQ(blicke, 3);
  blicke = 0;
  auto nie = [&] {
    ++blicke;
    return std::set<std::string>{"utun0"};
  };
  EXPECT_EQ(neueUtun({"utun0"}, nie, std::chrono::milliseconds(0)), "");
  EXPECT_EQ(blicke, 20);
}

TEST(Start, QuotedTexts) {
  EXPECT_EQ(zitiert(""), "\"\"");
  EXPECT_EQ(zitiert("192.0.2.53 2001:db8::1"), "\"192.0.2.53 2001:db8::1\"");
  EXPECT_EQ(zitiert("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\x01\"");
}

}  // namespace
}  // namespace volltunnel
