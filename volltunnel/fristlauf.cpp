/*
 * Runs a program with a hard time limit. The child starts in its own process group with every
 * signal at its default action, nothing blocked and standard input from /dev/null. The parent
 * polls the output and error pipes in slices of at most a second, copying them into `ausgabe` and
 * `fehler` up to `kappe` bytes each. When both streams have ended, it reaps the child by polling
 * `waitpid` until the same deadline. At any overrun it kills the group and the child, reaps it and
 * appends a note to `fehler`.
 */
#include "fristlauf.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace volltunnel {
namespace {

// 1 MiB per stream; further data is still read and dropped, so the child never stalls on a full
// pipe.
constexpr std::size_t kappe = 1 << 20;

// Has no destructor; every return path calls `zu` itself.
struct Rohr {
  int lesen = -1, schreiben = -1;
  bool auf() { int fd[2]; if (pipe2(fd, O_CLOEXEC) != 0) return false; lesen = fd[0]; schreiben = fd[1]; return true; }
  void zu() { if (lesen >= 0) close(lesen); if (schreiben >= 0) close(schreiben); lesen = schreiben = -1; }
};

// Reads whatever is there; false at the end of the stream.
bool schoepfe(int fd, std::string& ziel) {
  char puffer[16384];
  ssize_t n = read(fd, puffer, sizeof puffer);
  // EINTR and EAGAIN keep the stream open; any other read error ends it like end of file.
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  // With 1048000 bytes already kept and 1000 read, only 576 are appended.
  if (ziel.size() < kappe) ziel.append(puffer, std::min<std::size_t>(static_cast<std::size_t>(n), kappe - ziel.size()));
  return true;
}

// Returns -1 when the child did not exit normally, for instance when killed.
int warteAuf(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return -1;
}

}  // namespace

Lauf fristLauf(const std::vector<std::string>& argv, std::chrono::milliseconds frist) {
  Lauf l;
  if (argv.empty()) { l.fehler = "kein Programm"; return l; }
  Rohr aus, err;
  if (!aus.auf() || !err.auf()) { l.fehler = std::strerror(errno); aus.zu(); err.zu(); return l; }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, aus.schreiben, 1);
  posix_spawn_file_actions_adddup2(&fa, err.schreiben, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so a time-out also ends whatever the tool started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t leer, alle;
  sigemptyset(&leer);
  sigfillset(&alle);
  posix_spawnattr_setsigmask(&attr, &leer);
  posix_spawnattr_setsigdefault(&attr, &alle);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's write ends are closed before `rc` is checked, so end of stream arrives once the
  // child and its descendants close theirs.
  close(aus.schreiben); aus.schreiben = -1;
  close(err.schreiben); err.schreiben = -1;
  if (rc != 0) { l.fehler = argv[0] + ": " + std::strerror(rc); aus.zu(); err.zu(); return l; }

  auto ende = std::chrono::steady_clock::now() + frist;
  bool ausOffen = true, errOffen = true, zuLang = false;
  while (ausOffen || errOffen) {
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(ende - std::chrono::steady_clock::now());
    if (rest.count() <= 0) { zuLang = true; break; }
    pollfd p[2] = {{aus.lesen, POLLIN, 0}, {err.lesen, POLLIN, 0}};
    // A negative fd makes poll skip the finished stream.
    if (!ausOffen) p[0].fd = -1;
    if (!errOffen) p[1].fd = -1;
    int n = poll(p, 2, static_cast<int>(std::min<long long>(rest.count(), 1000)));
    // A poll error other than EINTR leaves the loop; the reaping below is still bounded by `ende`.
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (ausOffen && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) ausOffen = schoepfe(aus.lesen, l.ausgabe);
    if (errOffen && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) errOffen = schoepfe(err.lesen, l.fehler);
  }
  aus.zu();
  err.zu();
  if (zuLang) {
    // Both the group and the pid are signalled, so the child dies even if it has left its group.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    warteAuf(pid);
    l.status = -1;
    // Appended after any collected standard error; with a 3000 ms limit this ends in "tool: nach
    // 3000 ms abgebrochen" when argv[0] is "tool".
    l.fehler += argv[0] + ": nach " + std::to_string(frist.count()) + " ms abgebrochen";
    return l;
  }
  // Both streams ended; the program itself may still linger a moment, but not past the limit.
  for (;;) {
    int st = 0;
    // WNOHANG with 5 ms sleeps lets the deadline be checked between tries.
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) { l.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1; break; }
    if (r < 0 && errno != EINTR) { l.status = -1; break; }
    if (std::chrono::steady_clock::now() >= ende) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      warteAuf(pid);
      l.status = -1;
      l.fehler += argv[0] + ": nach " + std::to_string(frist.count()) + " ms abgebrochen";
      break;
    }
    usleep(5000);
  }
  return l;
}

}  // namespace volltunnel
