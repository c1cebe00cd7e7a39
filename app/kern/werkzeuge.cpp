#include "werkzeuge.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "text.hpp"

extern char** environ;

namespace velmora {

namespace {

using Uhr = std::chrono::steady_clock;

// Grace between the polite SIGTERM and the forced end of the process group.
constexpr auto gnadenfrist = std::chrono::seconds(2);

struct Rohr {
  int lesen = -1;
  int schreiben = -1;
  bool oeffnen() {
    int fd[2];
    if (::pipe(fd) != 0) return false;
    lesen = fd[0];
    schreiben = fd[1];
    // Only the child's copies (dup2'ed onto 1 and 2) survive exec.
    ::fcntl(lesen, F_SETFD, FD_CLOEXEC);
    ::fcntl(schreiben, F_SETFD, FD_CLOEXEC);
    return true;
  }
  static void zu(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Rohr() {
    zu(lesen);
    zu(schreiben);
  }
};

std::string fehlerText(int fehler) {
  char puffer[256] = {};
  // GNU and POSIX strerror_r differ; strerror_l-free variant that works with both.
  auto ergebnis = ::strerror_r(fehler, puffer, sizeof puffer);
  if constexpr (std::is_same_v<decltype(ergebnis), char*>) {
    return ergebnis;
  } else {
    return ergebnis == 0 ? puffer : "Fehler " + std::to_string(fehler);
  }
}

Ergebnis startFehler(int fehler) { return {-1, "", fehlerText(fehler)}; }

std::int32_t statusAus(int roh) {
  if (WIFEXITED(roh)) return WEXITSTATUS(roh);
  if (WIFSIGNALED(roh)) return WTERMSIG(roh);
  return -1;
}

int bisZu(Uhr::time_point ziel) {
  const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(ziel - Uhr::now()).count();
  return rest <= 0 ? 0 : static_cast<int>(std::min<long long>(rest + 1, 60'000));
}

// Reads whatever is ready on the pipes; closes a pipe at end of file.
void lies(pollfd* fds, int anzahl, std::string* puffer[], int* fdsQuelle[]) {
  for (int k = 0; k < anzahl; ++k) {
    if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char block[65536];
    const ssize_t n = ::read(fds[k].fd, block, sizeof block);
    if (n > 0) {
      puffer[k]->append(block, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      Rohr::zu(*fdsQuelle[k]);
    }
  }
}

}  // namespace

Ergebnis lauf(const std::string& programm, const std::vector<std::string>& argumente, double sekunden) {
  Rohr aus, fehler, ende;
  if (!aus.oeffnen() || !fehler.oeffnen() || !ende.oeffnen()) return startFehler(errno);

  posix_spawn_file_actions_t aktionen;
  posix_spawn_file_actions_init(&aktionen);
  posix_spawn_file_actions_adddup2(&aktionen, aus.schreiben, 1);
  posix_spawn_file_actions_adddup2(&aktionen, fehler.schreiben, 2);

  // Own process group, so a stuck program and its children can be ended together. The
  // child starts with no blocked signals and default handlers: the app blocks or ignores
  // the termination signals on its own threads.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t leer, standard;
  sigemptyset(&leer);
  sigemptyset(&standard);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&standard, s);
  posix_spawnattr_setsigmask(&attr, &leer);
  posix_spawnattr_setsigdefault(&attr, &standard);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(programm.c_str()));
  for (const auto& a : argumente) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, programm.c_str(), &aktionen, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&aktionen);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return startFehler(rc);
  Rohr::zu(aus.schreiben);
  Rohr::zu(fehler.schreiben);

  // The end of the process is noticed by a waiting thread that writes to a pipe, so one
  // poll() waits on the output and on the end at the same time.
  int rohStatus = 0;
  const int endeMelder = ende.schreiben;
  std::thread warter([pid, &rohStatus, endeMelder] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    rohStatus = st;
    const char x = 1;
    [[maybe_unused]] auto n = ::write(endeMelder, &x, 1);
  });

  Ergebnis erg{0, "", ""};
  std::string* puffer[2] = {&erg.ausgabe, &erg.fehlerausgabe};
  int* quellen[2] = {&aus.lesen, &fehler.lesen};

  const auto grenze = Uhr::now() + std::chrono::duration_cast<Uhr::duration>(std::chrono::duration<double>(sekunden > 0 ? sekunden : 0));
  const auto hart = grenze + gnadenfrist;
  bool beendet = false;
  bool termGesendet = false;

  while (true) {
    const bool pipesZu = aus.lesen < 0 && fehler.lesen < 0;
    if (beendet && pipesZu) break;
    auto jetzt = Uhr::now();
    if (!beendet && !termGesendet && jetzt >= grenze) {
      ::kill(pid, SIGTERM);
      termGesendet = true;
    }
    if (jetzt >= hart) break;  // survivor of the grace, or a grandchild holding the pipes
    pollfd fds[3] = {{aus.lesen, POLLIN, 0}, {fehler.lesen, POLLIN, 0}, {beendet ? -1 : ende.lesen, POLLIN, 0}};
    const int warte = bisZu(beendet || termGesendet ? hart : grenze);
    const int n = ::poll(fds, 3, warte);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    lies(fds, 2, puffer, quellen);
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP))) beendet = true;
  }

  bool erzwungen = false;
  if (!beendet || aus.lesen >= 0 || fehler.lesen >= 0) {
    erzwungen = true;
    ::kill(-pid, SIGKILL);
    if (!beendet) ::kill(pid, SIGKILL);
  }
  warter.join();
  erg.status = statusAus(rohStatus);
  // Output cut short is never success.
  if (erzwungen && erg.status == 0) erg.status = SIGKILL;
  erg.ausgabe = text::utf8Bereinigt(erg.ausgabe);
  erg.fehlerausgabe = text::utf8Bereinigt(erg.fehlerausgabe);
  return erg;
}

}  // namespace velmora
