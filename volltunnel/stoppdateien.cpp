/*
 * Builds the stop path for this platform and provides file operations that act on the entry itself
 * rather than on any link target. Writing goes to an exclusively created temporary file that is
 * renamed over the target; removing and checking use unlink and lstat.
 */
#include "stoppdateien.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace volltunnel {
namespace {

// Reads errno at once, so it must be called before any other call can change it.
std::error_code letzterFehler() { return {errno, std::generic_category()}; }

std::error_code allesSchreiben(int fd, std::string_view inhalt) {
  while (!inhalt.empty()) {
    ssize_t n = ::write(fd, inhalt.data(), inhalt.size());
    if (n < 0) {
      // An interrupted write is retried; a short write continues with the remaining bytes.
      if (errno == EINTR) continue;
      return letzterFehler();
    }
    inhalt.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string standardStoppPfad() {
  const char* home = std::getenv("HOME");
  // With HOME unset, the user part is empty and the path starts at "/.local/state".
  std::string heim = home ? home : "";
#ifdef __APPLE__
  return heim + "/Library/Application Support/Velmora Fennrik/volltunnel.stopp";
#else
  const char* xdg = std::getenv("XDG_STATE_HOME");
  // XDG_STATE_HOME is used only when it is absolute; a relative or empty value falls back to the
  // default.
  std::string zustand = (xdg && *xdg == '/') ? xdg : heim + "/.local/state";
  return zustand + "/velmora-fennrik/volltunnel.stopp";
#endif
}

std::error_code dateiSchreiben(const std::string& pfad, std::string_view inhalt) {
  static std::atomic<unsigned> zaehler{0};
  int fd = -1;
  std::string temp;
  // A name taken (perhaps by a planted link) makes the exclusive create fail; try a few others.
  for (int versuch = 0; versuch < 8 && fd < 0; ++versuch) {
    // The pid and a process-wide counter make each attempt's name unique, for example
    // S.tmp-1234-0.
    temp = pfad + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(zaehler++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Errors other than EEXIST end at once; after eight EEXIST in a row, EEXIST is returned.
    if (fd < 0 && errno != EEXIST) return letzterFehler();
  }
  if (fd < 0) return letzterFehler();
  std::error_code fehler;
  if (::fchmod(fd, 0644) != 0) fehler = letzterFehler();  // the umask must not narrow it
  if (!fehler) fehler = allesSchreiben(fd, inhalt);
  if (::close(fd) != 0 && !fehler) fehler = letzterFehler();
  // Renames only after a complete write and close; on any failure the temporary file is removed.
  if (!fehler && ::rename(temp.c_str(), pfad.c_str()) != 0) fehler = letzterFehler();
  if (fehler) ::unlink(temp.c_str());
  return fehler;
}

std::error_code dateiLoeschen(const std::string& pfad) {
  if (::unlink(pfad.c_str()) != 0 && errno != ENOENT) return letzterFehler();
  return {};
}

bool eintragDa(const std::string& pfad) {
  struct stat st {};
  return ::lstat(pfad.c_str(), &st) == 0;
}

}  // namespace volltunnel
