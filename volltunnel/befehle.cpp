/*
 * Runs external programs and collects their output, with an optional time limit. `starten` spawns
 * the program with standard input from /dev/null and standard output and error on two separate
 * pipes. `ausfuehren` then polls both read ends until each reports end of stream or the limit
 * forces a stop, reaps the child and turns its end into a `Lauf`. `muss` and `kann` build on
 * `ausfuehren`: `muss` hands a failure to `fatal`, and `kann` only logs it. `fatal` shares one
 * clean-up slot with `beiFatal`, guarded by a mutex, so the clean-up only runs if `beiFatal` was
 * called before.
 */
#include "befehle.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "protokoll.hpp"

extern char** environ;

namespace volltunnel {
namespace {

// Guards `fatalAufraeumen`, which `beiFatal` writes and `fatal` empties.
std::mutex fatalSperre;
std::function<void()> fatalAufraeumen;

// Owns both pipe ends; the destructor closes any end still at 0 or above, so code that closes an
// end by hand must set it to -1.
struct Rohr {
  int lesen = -1;
  int schreiben = -1;
  ~Rohr() {
    if (lesen >= 0) ::close(lesen);
    if (schreiben >= 0) ::close(schreiben);
  }
  bool oeffnen() {
    int fd[2];
    // Close-on-exec, so children started at the same time by other threads do not inherit the
    // write end and keep our reader waiting.
    if (::pipe2(fd, O_CLOEXEC) != 0) return false;
    lesen = fd[0];
    schreiben = fd[1];
    return true;
  }
};

// Short names used in `fehler` as "signal: killed"; any other number gives text such as "signal
// 10".
std::string signalText(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    case SIGPIPE: return "broken pipe";
    default: return "signal " + std::to_string(sig);
  }
}

// Starts the child in a process group of its own with default signal handling and nothing
// blocked: the helper itself ignores SIGPIPE and takes over the stop signals, and neither may
// leak into the tools it runs.
int starten(const std::string& programm, const std::vector<std::string>& argumente, Rohr& aus, Rohr& err,
            pid_t& pid) {
  posix_spawn_file_actions_t aktionen;
  posix_spawn_file_actions_init(&aktionen);
  posix_spawn_file_actions_addopen(&aktionen, 0, "/dev/null", O_RDONLY, 0);
  // dup2 copies do not carry close-on-exec, so the child keeps descriptors 1 and 2 while the
  // originals close at exec.
  posix_spawn_file_actions_adddup2(&aktionen, aus.schreiben, 1);
  posix_spawn_file_actions_adddup2(&aktionen, err.schreiben, 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t leer, standard;
  sigemptyset(&leer);
  sigemptyset(&standard);
  // These signals are reset to their default action in the child.
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&standard, s);
  posix_spawnattr_setsigmask(&attr, &leer);
  posix_spawnattr_setsigdefault(&attr, &standard);
  // Group 0 makes the child's own pid its group id, which lets `beenden` signal the whole group
  // with -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  // argv is the program name, then the arguments, then a null end; the pointers stay valid because
  // the strings outlive the call.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(programm.c_str()));
  for (const auto& a : argumente) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Returns an error number instead of setting errno.
  int rc = ::posix_spawnp(&pid, programm.c_str(), &aktionen, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&aktionen);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Signals the whole group first; if that fails, the child alone is signalled.
void beenden(pid_t pid, int sig) {
  if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

}  // namespace

Lauf ausfuehren(const std::string& programm, const std::vector<std::string>& argumente,
                std::optional<std::chrono::milliseconds> grenze) {
  Lauf lauf;
  Rohr aus, err;
  if (!aus.oeffnen() || !err.oeffnen()) {
    lauf.fehler = std::strerror(errno);
    return lauf;
  }
  pid_t pid = -1;
  if (int rc = starten(programm, argumente, aus, err, pid); rc != 0) {
    // `rc` is an errno value, so `strerror(rc)` gives the reason.
    lauf.fehler = "\"" + programm + "\" nicht startbar: " + std::strerror(rc);
    return lauf;
  }
  ::close(aus.schreiben);
  ::close(err.schreiben);
  aus.schreiben = err.schreiben = -1;

  using Uhr = std::chrono::steady_clock;
  // Without a limit, `warte` stays -1 below and poll waits without end.
  const auto ende = grenze ? Uhr::now() + *grenze : Uhr::time_point::max();
  bool zuSpaet = false;
  std::optional<Uhr::time_point> hart;  // when the polite stop turns into SIGKILL
  pollfd fds[2] = {{aus.lesen, POLLIN, 0}, {err.lesen, POLLIN, 0}};
  int offen = 2;
  char puffer[4096];
  while (offen > 0) {
    int warte = -1;
    if (grenze) {
      // Once SIGTERM is sent, the wait runs to the hard deadline instead; with a 2000 ms limit and
      // 1500 ms gone, it waits 500 ms.
      auto bis = hart ? *hart : ende;
      auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(bis - Uhr::now()).count();
      warte = rest > 0 ? static_cast<int>(rest) : 0;
    }
    int n = ::poll(fds, 2, warte);
    if (n < 0 && errno == EINTR) continue;
    // The first time-out sends SIGTERM and allows 500 ms more. A second time-out sends SIGKILL and
    // stops reading.
    if (n == 0) {
      if (!zuSpaet) {
        zuSpaet = true;
        beenden(pid, SIGTERM);
        hart = Uhr::now() + std::chrono::milliseconds(500);
      } else {
        beenden(pid, SIGKILL);
        // Grandchildren may still hold the pipes; stop reading, the status below is what counts.
        break;
      }
      continue;
    }
    for (auto& f : fds) {
      // POLLHUP and POLLERR are read as well, so the closing of a pipe shows up as a read of 0.
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(f.fd, puffer, sizeof puffer);
      if (r < 0 && errno == EINTR) continue;
      // An end of stream or a read error retires the descriptor; poll ignores a negative fd.
      if (r <= 0) {
        f.fd = -1;
        --offen;
        continue;
      }
      // Both streams are joined chunk by chunk in arrival order, and standard output is also kept
      // on its own.
      lauf.ausgabe.append(puffer, static_cast<size_t>(r));
      if (f.fd == aus.lesen) lauf.standardAusgabe.append(puffer, static_cast<size_t>(r));
    }
  }
  int zustand = 0;
  // Retrying on EINTR makes sure the child is reaped.
  while (::waitpid(pid, &zustand, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(zustand)) {
    lauf.status = WEXITSTATUS(zustand);
    if (lauf.status != 0) lauf.fehler = "exit status " + std::to_string(lauf.status);
  } else if (WIFSIGNALED(zustand)) {
    lauf.fehler = "signal: " + signalText(WTERMSIG(zustand));
  }
  // A time-out overrides whatever status the child ended with.
  if (zuSpaet) {
    lauf.status = -1;
    lauf.fehler = "Zeitgrenze von " + std::to_string(grenze->count()) + " ms überschritten";
  }
  return lauf;
}

// For example, "  ab \n" gives "ab", and text that is only white space gives an empty string.
std::string getrimmt(std::string_view text) {
  constexpr std::string_view weiss = " \t\r\n\v\f";
  auto a = text.find_first_not_of(weiss);
  if (a == std::string_view::npos) return {};
  auto b = text.find_last_not_of(weiss);
  return std::string(text.substr(a, b - a + 1));
}

// For example, " a  b\t" gives {"a", "b"}, and empty input gives an empty vector.
std::vector<std::string> woerter(std::string_view text) {
  std::vector<std::string> ergebnis;
  constexpr std::string_view weiss = " \t\r\n\v\f";
  size_t i = 0;
  while ((i = text.find_first_not_of(weiss, i)) != std::string_view::npos) {
    size_t j = text.find_first_of(weiss, i);
    if (j == std::string_view::npos) j = text.size();
    ergebnis.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return ergebnis;
}

// The program and its arguments are joined by single spaces, then the error and the trimmed
// combined output follow, each after ": ".
std::string fehlerZeile(const Befehl& befehl, const Lauf& lauf) {
  std::string zeile = befehl.programm + " ";
  for (size_t i = 0; i < befehl.argumente.size(); ++i) {
    if (i) zeile += ' ';
    zeile += befehl.argumente[i];
  }
  return zeile + ": " + lauf.fehler + ": " + getrimmt(lauf.ausgabe);
}

// This overload passes no time limit.
void muss(const Befehl& befehl) {
  Lauf lauf = ausfuehren(befehl);
  if (!lauf.ok()) fatal(fehlerZeile(befehl, lauf));
}

bool kann(const Befehl& befehl) {
  Lauf lauf = ausfuehren(befehl);
  if (lauf.ok()) return true;
  protokoll(fehlerZeile(befehl, lauf));
  return false;
}

// A new registration replaces any earlier one.
void beiFatal(std::function<void()> aufraeumen) {
  std::lock_guard sperre(fatalSperre);
  fatalAufraeumen = std::move(aufraeumen);
}

void fatal(std::string_view text) {
  std::function<void()> aufraeumen;
  {
    std::lock_guard sperre(fatalSperre);
    // Swapping the clean-up out under the lock means each registration runs at most once. It runs
    // after the lock is released, so the clean-up itself may call `beiFatal` or `fatal`.
    aufraeumen.swap(fatalAufraeumen);
  }
  if (aufraeumen) aufraeumen();
  protokollFatal(text);
}

}  // namespace volltunnel
