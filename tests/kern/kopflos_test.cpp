// VelmoraFennrik --kopflos as a user runs it: own HOME and XDG folders, no adb anywhere.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hilfen.hpp"
#include "werkzeuge.hpp"

namespace velmora {
namespace {

using Uhr = std::chrono::steady_clock;
const std::string programm = std::string(VELMORA_BIN_DIR) + "/VelmoraFennrik";

[[maybe_unused]] bool warteAufText(const std::string& pfad, const std::string& text, std::chrono::seconds grenze) {
  const auto ende = Uhr::now() + grenze;
  while (Uhr::now() < ende) {
    if (pruefung::lies(pfad).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Waits for the process to end; kills it after the limit. The raw wait status, or nothing.
std::optional<int> warteAufEnde(pid_t pid, std::chrono::seconds grenze) {
  const auto ende = Uhr::now() + grenze;
  while (Uhr::now() < ende) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

class Kopflos : public ::testing::TestWithParam<int> {};

TEST_P(Kopflos, MeldetKeinAdbUndRaeumtBeimSignalAufMitStatusNull) {
  const int signal = GetParam();
  pruefung::TempOrdner tmp;
  std::filesystem::create_directories(tmp / "leer");
  const std::string ausgabe = tmp / "ausgabe.txt";
  const std::string log = tmp / "state/velmora-fennrik/VelmoraFennrik.log";
  std::vector<std::string> umgebung = {"HOME=" + tmp.pfad(), "XDG_CONFIG_HOME=" + (tmp / "config"),
                                       "XDG_STATE_HOME=" + (tmp / "state"), "PATH=" + (tmp / "leer"),
                                       // adb may be installed in one of its fixed places: then the
                                       // first phase is keinHandy, from an adb server of this test's own.
                                       "ANDROID_ADB_SERVER_PORT=5039"};
  std::vector<char*> envp;
  for (auto& e : umgebung) envp.push_back(e.data());
  envp.push_back(nullptr);
  // As root, an installed adb is hidden behind an empty, non-executable file in a mount namespace
  // of the program's own, so "no adb anywhere" is what the program really sees.
  const bool adbVerstecken = ::geteuid() == 0 && std::filesystem::exists("/usr/bin/adb") &&
                             std::filesystem::exists("/usr/bin/unshare");
  const std::string leereDatei = tmp / "kein-adb";
  pruefung::schreibe(leereDatei, "");
  std::vector<std::string> aufruf = {programm, "--kopflos"};
  if (adbVerstecken) {
    aufruf = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
              "/bin/mount --bind \"$0\" /usr/bin/adb && exec \"$1\" --kopflos", leereDatei, programm};
  }
  std::vector<char*> argv;
  for (auto& a : aufruf) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t aktionen;
  posix_spawn_file_actions_init(&aktionen);
  posix_spawn_file_actions_addopen(&aktionen, 1, ausgabe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t leer;
  sigemptyset(&leer);
  posix_spawnattr_setsigmask(&attr, &leer);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, aufruf[0].c_str(), &aktionen, &attr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&aktionen);
  posix_spawnattr_destroy(&attr);

  bool keinAdb = false;
  for (int i = 0; i < 2000 && !keinAdb; ++i) {  // an adb server may have to start first
    const std::string bisher = pruefung::lies(log);
    keinAdb = bisher.find("adb nicht gefunden — ") != std::string::npos ||
              (!adbVerstecken && bisher.find("Kein Handy am Kabel — ") != std::string::npos);
    if (!keinAdb) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, signal);
  const auto status = warteAufEnde(pid, std::chrono::seconds(15));
  ASSERT_TRUE(keinAdb) << pruefung::lies(log);
  ASSERT_TRUE(status.has_value()) << "did not end on signal " << signal;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "raw status " << *status;
  const std::string signalZeile = "Signal " + std::to_string(signal) + " -- räume auf und beende";
  EXPECT_NE(pruefung::lies(log).find(signalZeile), std::string::npos) << pruefung::lies(log);
  // Every log line also appears on standard output.
  EXPECT_EQ(pruefung::lies(ausgabe), pruefung::lies(log));
  EXPECT_TRUE(std::filesystem::exists(tmp / "config/velmora-fennrik/einstellungen.json"));
  if (std::filesystem::exists("/usr/bin/adb")) {
    ::setenv("ANDROID_ADB_SERVER_PORT", "5039", 1);
    lauf("/usr/bin/adb", {"kill-server"}, 10);
    ::unsetenv("ANDROID_ADB_SERVER_PORT");
  }
}

INSTANTIATE_TEST_SUITE_P(Signale, Kopflos, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

TEST(KopflosHilfe, HilfeUndUnbekannteOption) {
  const Ergebnis hilfe = lauf(programm, {"--hilfe"}, 10);
  EXPECT_EQ(hilfe.status, 0);
  EXPECT_NE(hilfe.ausgabe.find("--kopflos"), std::string::npos);
  const Ergebnis falsch = lauf(programm, {"--gibtsnicht"}, 10);
  EXPECT_EQ(falsch.status, 2);
  EXPECT_NE(falsch.fehlerausgabe.find("--gibtsnicht"), std::string::npos);
}

}  // namespace
}  // namespace velmora
