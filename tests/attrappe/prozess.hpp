// Child processes for the stand-in's end-to-end tests: the stand-in itself (its log lines
// collected as they come) and short runs of the real adb.
#pragma once
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace attrappe::test {

// Starts the program with its standard output and error on one pipe; nothing on failure.
inline pid_t starten(const std::vector<std::string>& args, int& lesEnde) {
  int rohr[2];
  if (::pipe2(rohr, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t aktionen;
  posix_spawn_file_actions_init(&aktionen);
  posix_spawn_file_actions_adddup2(&aktionen, rohr[1], 1);
  posix_spawn_file_actions_adddup2(&aktionen, rohr[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &aktionen, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&aktionen);
  ::close(rohr[1]);
  lesEnde = rohr[0];
  return pid;
}

struct Lauf {
  int status = -1;
  std::string ausgabe;
};

// Runs a program to its end (bounded by `timeout`) and returns its status and output.
inline Lauf lauf(std::vector<std::string> args, int sekunden = 20) {
  args.insert(args.begin(), {"timeout", std::to_string(sekunden)});
  int rohr = -1;
  Lauf l;
  pid_t pid = starten(args, rohr);
  if (pid < 0) return l;
  char puffer[4096];
  ssize_t n;
  while ((n = ::read(rohr, puffer, sizeof puffer)) > 0) l.ausgabe.append(puffer, n);
  ::close(rohr);
  int st = 0;
  ::waitpid(pid, &st, 0);
  l.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return l;
}

// A long-running child whose output is collected by a thread.
class Kind {
 public:
  explicit Kind(const std::vector<std::string>& args) {
    pid_ = starten(args, rohr_);
    if (pid_ > 0) leser_ = std::thread([this] { lesen(); });
  }
  ~Kind() {
    if (pid_ > 0 && !beendet_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (leser_.joinable()) leser_.join();
    if (rohr_ >= 0) ::close(rohr_);
  }
  bool laeuft() const { return pid_ > 0; }

  // Waits until the output contains the text.
  bool warteAuf(const std::string& text, std::chrono::milliseconds frist = std::chrono::seconds(10)) {
    std::unique_lock lock(sperre_);
    return neu_.wait_for(lock, frist, [&] { return ausgabe_.find(text) != std::string::npos || zu_; }) &&
           ausgabe_.find(text) != std::string::npos;
  }
  std::string ausgabe() {
    std::lock_guard lock(sperre_);
    return ausgabe_;
  }
  // Sends the signal and returns the exit status (-1 when it did not exit by itself in time).
  int beenden(int signal = SIGTERM) {
    ::kill(pid_, signal);
    for (int i = 0; i < 500; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        beendet_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  void lesen() {
    char puffer[4096];
    ssize_t n;
    while ((n = ::read(rohr_, puffer, sizeof puffer)) > 0) {
      std::lock_guard lock(sperre_);
      ausgabe_.append(puffer, n);
      neu_.notify_all();
    }
    std::lock_guard lock(sperre_);
    zu_ = true;
    neu_.notify_all();
  }
  pid_t pid_ = -1;
  int rohr_ = -1;
  bool beendet_ = false;
  std::thread leser_;
  std::mutex sperre_;
  std::condition_variable neu_;
  std::string ausgabe_;
  bool zu_ = false;
};

}  // namespace attrappe::test
