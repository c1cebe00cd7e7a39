/*
 * Tests lauf, which runs a program with an argument list and a time limit in seconds and returns
 * an Ergebnis with status, standard output and standard error. A missing or non-executable program
 * gives status -1 quickly with an error text. Output is read completely with invalid UTF-8
 * replaced, each argument arrives unchanged, and death by a signal reports the signal number.
 * Overtime runs end near the limit with no process left.
 */
#include "werkzeuge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "hilfen.hpp"
#include "text.hpp"

namespace velmora {
namespace {

using Uhr = std::chrono::steady_clock;

// Elapsed wall time in seconds on the steady clock.
double sekundenSeit(Uhr::time_point t0) { return std::chrono::duration<double>(Uhr::now() - t0).count(); }

TEST(Lauf, FehlenderPfadGibtMinusEinsUndStartfehler) {
  const auto t0 = Uhr::now();
  const Ergebnis e = lauf("/gibt/es/nicht/adb", {"devices"}, 10);
  EXPECT_EQ(e.status, -1);
  EXPECT_EQ(e.ausgabe, "");
  EXPECT_FALSE(e.fehlerausgabe.empty());
  // A start failure must return at once instead of waiting out the 10-second limit.
  EXPECT_LT(sekundenSeit(t0), 1.0);
}

TEST(Lauf, NichtAusfuehrbareDateiGibtMinusEins) {
  pruefung::TempOrdner tmp;
  pruefung::schreibe(tmp / "daten", "kein Programm");
  EXPECT_EQ(lauf(tmp / "daten", {}, 5).status, -1);
}

TEST(Lauf, MegabyteAusgabeUndFehlerzeileVollstaendigMitStatus) {
  // One mebibyte on standard output plus a line on standard error checks that both pipes are
  // drained fully, with the exit code 3 kept.
  const Ergebnis e = lauf("/bin/sh", {"-c", "head -c 1048576 /dev/zero | tr '\\000' x; echo kaputt >&2; exit 3"}, 20);
  EXPECT_EQ(e.status, 3);
  EXPECT_EQ(e.ausgabe, std::string(1048576, 'x'));
  EXPECT_EQ(e.fehlerausgabe, "kaputt\n");
}

TEST(Lauf, ArgumentMitLeerzeichenBleibtEinArgument) {
  // "sh" fills $0, so the next two strings become $1 and $2; spaces, quotes and $HOME must arrive
  // literally, not split or expanded.
  const Ergebnis e = lauf("/bin/sh", {"-c", "printf '%s|' \"$@\"", "sh", "USB 10/100/1000 LAN", "it's \"x\" $HOME"}, 5);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.ausgabe, "USB 10/100/1000 LAN|it's \"x\" $HOME|");
}

TEST(Lauf, UngueltigesUtf8WirdErsetzt) {
  // Octal 377 is never valid and the trailing 303 is cut off, so each becomes one replacement; the
  // three-byte sequence on standard error gets one per byte.
  const Ergebnis e = lauf("/bin/sh", {"-c", "printf 'a\\377b\\303'; printf '\\355\\240\\200' >&2"}, 5);
  EXPECT_EQ(e.ausgabe, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(e.fehlerausgabe, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Lauf, ProgrammDurchSignalBeendetGibtSignalnummer) {
  // kill -9 on the shell itself makes lauf report 9.
  EXPECT_EQ(lauf("/bin/sh", {"-c", "kill -9 $$"}, 5).status, 9);
}

// True while the process exists and is not a zombie.
bool lebt(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string p, name, zustand;
  // The third field of /proc/<pid>/stat is the process state; an unreadable file means the process
  // is gone.
  if (!(stat >> p >> name >> zustand)) return false;
  return zustand != "Z";
}

struct Ueberzeitfall {
  const char* was;
  const char* skript;
  std::int32_t status;  // expected; 0 means "anything non-zero"
};

class LaufUeberzeit : public ::testing::TestWithParam<Ueberzeitfall> {};

// The call returns about the limit later (plus at most the 2-second grace), with a
// non-zero status and the output read so far, and leaves nothing of the program behind.
TEST_P(LaufUeberzeit, KehrtNachGrenzeUndGnadenfristZurueck) {
  const auto& fall = GetParam();
  const auto t0 = Uhr::now();
  // A 1-second limit; the run must take at least 0.9 s and stay well below 8 s including the
  // grace.
  const Ergebnis e = lauf("/bin/sh", {"-c", fall.skript}, 1.0);
  const double dauer = sekundenSeit(t0);
  EXPECT_GE(dauer, 0.9) << fall.was;
  EXPECT_LT(dauer, 8.0) << fall.was;
  if (fall.status != 0) {
    EXPECT_EQ(e.status, fall.status) << fall.was;
  } else {
    EXPECT_NE(e.status, 0) << fall.was;
  }
  ASSERT_FALSE(e.ausgabe.empty()) << fall.was;
  // Each script prints the pid of the process that must not outlive the call; the 100 ms pause
  // gives the kernel time to reap it.
  const std::string pid = text::ohneWeissraum(e.ausgabe);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(lebt(pid)) << fall.was << ": process " << pid << " survived";
}

// SIGTERM ends a plain sleeper with 15; a shell ignoring TERM is killed with 9 after the grace; in
// the last case the grandchild sleep keeps the pipes open after sh ends, and only a non-zero
// status is required.
INSTANTIATE_TEST_SUITE_P(
    Faelle, LaufUeberzeit,
    ::testing::Values(
        Ueberzeitfall{"sleeper past its limit ends on SIGTERM", "echo $$; exec sleep 30", 15},
        Ueberzeitfall{"program ignoring SIGTERM is killed after the grace", "trap '' TERM; echo $$; sleep 30; sleep 30", 9},
        Ueberzeitfall{"grandchild keeps the pipes open after its parent ended", "sleep 30 & echo $!", 0}));

}  // namespace
}  // namespace velmora
