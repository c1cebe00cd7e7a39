// Running external programs: outputs, failures, time limits, muss and kann.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "befehle.hpp"

namespace volltunnel {
namespace {

using ::testing::HasSubstr;

// ausfuehren keeps the exit code in status with the text exit status N, standard output alone in
// standardAusgabe, and both streams in ausgabe. The two lines are matched separately since their
// order there is not checked.
TEST(Befehle, StandardOutputIsKeptApartFromTheCombinedOutput) {
  Lauf l = ausfuehren("sh", {"-c", "echo aus; echo fehler >&2; exit 3"});
  EXPECT_EQ(l.status, 3);
  EXPECT_EQ(l.fehler, "exit status 3");
  EXPECT_EQ(l.standardAusgabe, "aus\n");
  EXPECT_THAT(l.ausgabe, HasSubstr("aus\n"));
  EXPECT_THAT(l.ausgabe, HasSubstr("fehler\n"));
  EXPECT_FALSE(l.ok());
}

// printf reuses its format for each argument, so every argument comes out verbatim: a space, $HOME
// and quotes are not interpreted, and the empty one stays an empty field.
TEST(Befehle, ArgumentsReachTheProgramUntouchedWithoutAShell) {
  Lauf l = ausfuehren("printf", {"%s|", "a b", "$HOME", "'x'", ""});
  EXPECT_TRUE(l.ok());
  EXPECT_EQ(l.standardAusgabe, "a b|$HOME|'x'||");
}

TEST(Befehle, MissingProgramIsAnErrorNotACrash) {
  Lauf l = ausfuehren("velmora-gibt-es-nicht", {});
  EXPECT_EQ(l.status, -1);
  EXPECT_THAT(l.fehler, HasSubstr("nicht startbar"));
}

// Both sleeps, the foreground one and the one sent to the background, must end within the bound
// for the run to return in time.
TEST(Befehle, TimeLimitEndsTheProgramAndItsChildren) {
  auto anfang = std::chrono::steady_clock::now();
  Lauf l = ausfuehren("sh", {"-c", "sleep 30 & sleep 30"}, std::chrono::milliseconds(200));
  auto dauer = std::chrono::steady_clock::now() - anfang;
  EXPECT_EQ(l.status, -1);
  EXPECT_THAT(l.fehler, HasSubstr("Zeitgrenze"));
  EXPECT_LT(dauer, std::chrono::seconds(10)) << "bounded, not the 30 s of the child";
}

TEST(Befehle, ProgramKilledBySignalIsAFailure) {
  Lauf l = ausfuehren("sh", {"-c", "kill -TERM $$"});
  EXPECT_EQ(l.fehler, "signal: terminated");
}

// The log line is a date and time stamp, the command with its arguments, the error, and the output
// with surrounding spaces cut.
TEST(Befehle, KannLogsTheFailureLineAndReturns) {
  ::testing::internal::CaptureStderr();
  bool ok = kann("sh", {"-c", "echo '  kaputt  '; exit 1"});
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_THAT(log, ::testing::MatchesRegex(
                       "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} sh -c echo '  kaputt  '; exit 1: "
                       "exit status 1: kaputt\n"));
}

// The function registered with beiFatal runs before the failure line is logged; then the process
// exits with 1.
TEST(Befehle, MussStopsWhatWasRegisteredAndEndsWithStatusOne) {
  EXPECT_EXIT(
      {
        beiFatal([] { std::fputs("Maschine gestoppt\n", stderr); });
        muss("sh", {"-c", "echo nein >&2; exit 2"});
      },
      ::testing::ExitedWithCode(1), "Maschine gestoppt\n.* sh -c echo nein >&2; exit 2: exit status 2: nein\n");
}

}  // namespace
}  // namespace volltunnel
