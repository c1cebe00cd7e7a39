// Start-up of the helper program itself: refusal without root, the utun name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <thread>

#include "befehle.hpp"
#include "helfer.hpp"

namespace volltunnel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A run without root must end with status 1 and leave the folder exactly as it was: the old stop
// file stays and remains the only entry.
TEST(Start, WithoutRootEndsWithStatusOneBeforeAnythingIsCreated) {
  char vorlage[] = "/tmp/velmora-start-XXXXXX";
  fs::path ordner = ::mkdtemp(vorlage);
  fs::permissions(ordner, fs::perms::all);  // the unprivileged run may look, the test cleans up
  fs::path stopp = ordner / "volltunnel.stopp";
  std::ofstream(stopp) << "";

  std::string programm = VELMORA_BIN_DIR "/velmora-volltunnel";
  std::vector<std::string> argumente = {"-stopp", stopp.string(), "-proxy", "127.0.0.1:1"};
  Lauf l;
  // As root the program is run through setpriv as uid and gid 65534. A probe with true first shows
  // whether setpriv can do that here; otherwise the test is skipped.
  if (::geteuid() == 0) {
    // As root, drop to nobody for the run; the binary's folder must be reachable for it.
    if (ausfuehren("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "true"}).status != 0)
      GTEST_SKIP() << "setpriv cannot drop to nobody here";
    argumente.insert(argumente.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", programm});
    l = ausfuehren("setpriv", argumente);
    // If the unprivileged user cannot reach the binary, the run fails for that reason rather than
    // at the root check, so the test is skipped.
    if (l.ausgabe.find("Permission denied") != std::string::npos) GTEST_SKIP() << "build folder closed to nobody";
  } else {
    l = ausfuehren(programm, argumente);
  }
  EXPECT_EQ(l.status, 1);
  // The whole output is one log line: date, time and the refusal.
  EXPECT_THAT(l.ausgabe, ::testing::MatchesRegex("[0-9/]{10} [0-9:]{8} braucht root \\(utun, Routen\\)\n"));
  EXPECT_TRUE(fs::exists(stopp)) << "nothing touched: not even the old stop file";
  EXPECT_EQ(std::distance(fs::directory_iterator(ordner), fs::directory_iterator()), 1);
  fs::remove_all(ordner);
}

// The user id from Erweiterungen decides, not the real one. 501 is refused even though -stopp is
// also missing, while with 0 it is the missing -stopp that ends the run, also with status 1.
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

// neueUtun polls the function up to twenty times, with the given pause between looks, and returns
// the first name not in the earlier set. Here utun7 appears on the third look; a name that never
// appears gives an empty string after exactly twenty looks.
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

class Laufschleife : public ::testing::Test {
 protected:
  void SetUp() override {
    char vorlage[] = "/tmp/velmora-lauf-XXXXXX";
    ordner_ = ::mkdtemp(vorlage);
    dateien_.stopp = (ordner_ / "volltunnel.stopp").string();
  }
  void TearDown() override { fs::remove_all(ordner_); }
  fs::path ordner_;
  StoppDateien dateien_;
};

// The stop file appears after 1.5 s. The loop ends with status 0 without calling the watch once,
// so at tick 1 only the stop file is checked.
TEST_F(Laufschleife, StopFileEndsTheLoopWithStatusZeroAtTheNextTick) {
  int wachen = 0;
  std::thread spaeter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::ofstream(dateien_.stopp) << "";
  });
  ::testing::internal::CaptureStderr();
  int status = laufschleife(dateien_, [&] { return ++wachen, std::string(); });
  std::string log = ::testing::internal::GetCapturedStderr();
  spaeter.join();
  EXPECT_EQ(status, 0);
  EXPECT_THAT(log, HasSubstr(" Stopp-Datei da\n"));
  EXPECT_EQ(wachen, 0) << "the watch runs first at tick 2, the stop file was seen at tick 1";
}

// A non-empty watch result ends the loop with status 3 after one call; the reason is logged and
// written to the failure file without a newline.
TEST_F(Laufschleife, WatchReasonGoesToTheFailureFileWithStatusThree) {
  int wachen = 0;
  ::testing::internal::CaptureStderr();
  auto anfang = std::chrono::steady_clock::now();
  int status = laufschleife(dateien_, [&] { return ++wachen, std::string("Fennrik (PID 4711) ist weg"); });
  auto dauer = std::chrono::steady_clock::now() - anfang;
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 3);
  EXPECT_EQ(wachen, 1);
  EXPECT_GE(dauer, std::chrono::milliseconds(2900)) << "tick 2 comes three seconds into the loop";
  EXPECT_THAT(log, HasSubstr(" Wache: Fennrik (PID 4711) ist weg -- baue zurück\n"));
  std::ifstream f(dateien_.fehler());
  std::stringstream inhalt;
  inhalt << f.rdbuf();
  EXPECT_EQ(inhalt.str(), "Fennrik (PID 4711) ist weg");
}

TEST_F(Laufschleife, QueuedSignalEndsTheLoopWithStatusZero) {
  // Without taking over the signals first, SIGHUP would end the test process by its default
  // action.
  signaleUebernehmen();
  ::raise(SIGHUP);  // arrives before the loop and waits for it
  ::testing::internal::CaptureStderr();
  // The loop is given no watch; the queued signal ends it with status 0 and logs the signal's
  // name.
  int status = laufschleife(dateien_, {});
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0);
  EXPECT_THAT(log, HasSubstr(" Signal hangup\n"));
}

// zitiert wraps text in double quotes and escapes quotes and backslashes, a newline as \n and
// other control bytes in hex, as \x01.
TEST(Start, QuotedTexts) {
  EXPECT_EQ(zitiert(""), "\"\"");
  EXPECT_EQ(zitiert("192.0.2.53 2001:db8::1"), "\"192.0.2.53 2001:db8::1\"");
  EXPECT_EQ(zitiert("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\x01\"");
}

}  // namespace
}  // namespace volltunnel
