// Test surroundings for the phone path with the real adb and the stand-in phone: starts the
// stand-in, an adb server of its own (the test runs in its own network namespace), connects
// the emulated device, and builds a controller whose files live in a temporary folder.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../kern/hilfen.hpp"
#include "handy.hpp"
#include "kabel.hpp"
#include "testumgebung.hpp"
#include "text.hpp"
#include "werkzeuge.hpp"

extern char** environ;

namespace velmora::test {

inline const std::string kAdb = "/usr/bin/adb";
inline const std::string kAttrappe = std::string(VELMORA_BIN_DIR) + "/velmora-handy-attrappe";
// The stand-in's own ports: apart from the app's fixed 1080/8080 and the guest candidates,
// and outside 5555-5585, which the adb server scans by itself.
constexpr int kApiPort = 38080, kSocksPort = 31080, kAustrittPort = 39090;
inline const std::string kAustritt = "203.0.113.9";

// A child program with its error output in a file; ended with SIGTERM.
class Prozess {
 public:
  Prozess(const std::vector<std::string>& argumente, const std::string& fehlerDatei) {
    std::vector<char*> argv;
    for (const auto& a : argumente) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t aktionen;
    posix_spawn_file_actions_init(&aktionen);
    posix_spawn_file_actions_addopen(&aktionen, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&aktionen, 2, fehlerDatei.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (posix_spawn(&pid_, argv[0], &aktionen, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&aktionen);
  }
  ~Prozess() { beenden(); }
  Prozess(const Prozess&) = delete;
  Prozess& operator=(const Prozess&) = delete;
  bool laeuft() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // SIGTERM, then SIGKILL after 5 s; returns the exit status (or -signal).
  int beenden() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    int st = 0;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return status_ = -SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

inline std::string adbText(const std::vector<std::string>& argumente, double sekunden = 10) {
  Ergebnis e = lauf(kAdb, argumente, sekunden);
  return e.ausgabe + e.fehlerausgabe;
}

// Waits (bounded) until `adb devices` shows `serial` in `zustand`.
inline bool warteAufGeraet(const std::string& serial, const std::string& zustand) {
  for (int i = 0; i < 100; ++i) {
    for (const auto& zeile : text::teile(adbText({"devices"}), "\n")) {
      if (zeile == serial + "\t" + zustand) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// One stand-in phone with its emulated device connected to the adb server.
class Telefon {
 public:
  Telefon(const std::string& ordner, int adbPort, std::vector<std::string> optionen) : adbPort_(adbPort) {
    std::vector<std::string> a = {kAttrappe,      "--api-port",     std::to_string(kApiPort),
                                  "--socks-port", std::to_string(kSocksPort), "--adb-port",
                                  std::to_string(adbPort), "--austritt-port", std::to_string(kAustrittPort),
                                  "--austritt",   kAustritt};
    a.insert(a.end(), optionen.begin(), optionen.end());
    prozess_ = std::make_unique<Prozess>(a, ordner + "/attrappe.log");
  }
  ~Telefon() { stoppen(); }
  std::string serial() const { return "127.0.0.1:" + std::to_string(adbPort_); }
  // Connects the device; true once adb lists it in the expected state.
  bool verbinden(const std::string& zustand = "device") {
    for (int i = 0; i < 50; ++i) {
      // adb connect exits 0 even when it fails; only its text tells.
      if (adbText({"connect", serial()}).find("connected to") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return warteAufGeraet(serial(), zustand);
  }
  void stoppen() {
    if (!prozess_) return;
    prozess_->beenden();
    adbText({"disconnect", serial()});
    prozess_.reset();
  }
  // The stand-in alone (the device stays listed as offline until adb notices).
  int nurProzessBeenden() { return prozess_->beenden(); }

 private:
  int adbPort_;
  std::unique_ptr<Prozess> prozess_;
};

// A controller with its files in a temporary folder and a hand-drained main thread.
class Aufbau {
 public:
  Aufbau() {
    // The adb server keeps its key below HOME: a fresh one per test.
    ::setenv("HOME", ordner.pfad().c_str(), 1);
    ::setenv("VELMORA_AUSTRITTS_URL", ("http://127.0.0.1:" + std::to_string(kAustrittPort) + "/").c_str(), 1);
    adbText({"start-server"}, 20);
    KabelUmgebung u = testUmgebung(einstellungen, schleife, ordner);
    u.adbKandidaten = [this] { return adbKandidaten; };
    einstellungen.setze("proxy.automatisch", false);  // the system proxy is not ours to touch here
    kabel = std::make_unique<Kabel>(u);
    Handy::gastPort = 8080;
  }
  ~Aufbau() {
    if (kabel) kabel->aufraeumen();
    kabel.reset();
    adbText({"kill-server"});
    Handy::gastPort = 8080;
  }
  Kabel::Phase schritt() {
    kabel->q.sync([this] { kabel->schritt(); });
    schleife.abarbeiten();
    return kabel->anzeige().phase;
  }
  std::vector<std::string> log() {
    std::vector<std::string> z;
    for (const auto& zeile : text::teile(pruefung::lies(ordner / "log/VelmoraFennrik.log"), "\n")) {
      if (zeile.size() > 21) z.push_back(zeile.substr(21));  // without the time stamp
    }
    return z;
  }
  bool geloggt(const std::string& zeile) {
    auto l = log();
    return std::find(l.begin(), l.end(), zeile) != l.end();
  }

  pruefung::TempOrdner ordner;
  std::vector<std::string> adbKandidaten = {kAdb};
  SpeicherEinstellungen einstellungen;
  Hauptschleife schleife;
  std::unique_ptr<Kabel> kabel;
};

}  // namespace velmora::test
