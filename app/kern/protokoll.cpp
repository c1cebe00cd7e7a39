/*
 * Writes log lines. schreibe drops a text equal to the previous one, stamps the rest with the
 * local time, appends them to the file and passes them to the listener, all under one lock.
 * Appending opens the existing file in append mode. Only when the file is absent is a new one
 * built in a temporary file and linked into place, and if another process created it first, the
 * line is appended instead.
 */
#include "protokoll.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace velmora {

std::string protokollZeile(const std::tm& zeit, const std::string& text) {
  char kopf[32];
  // The fixed 19-character stamp fits the 32-byte buffer.
  std::strftime(kopf, sizeof kopf, "%d.%m.%Y %H:%M:%S", &zeit);
  return std::string(kopf) + "  " + text + "\n";
}

Protokoll::Protokoll(std::string pfad) : pfad_(std::move(pfad)) {}

std::string Protokoll::letzteZeile() const {
  std::lock_guard lock(sperre_);
  return letzteZeile_;
}

void Protokoll::beiNeuerZeile(std::function<void(const std::string&)> zuhoerer) {
  std::lock_guard lock(sperre_);
  zuhoerer_ = std::move(zuhoerer);
}

void Protokoll::schreibe(const std::string& text) {
  std::lock_guard lock(sperre_);
  // Only the text is compared, so the same message an hour later is still dropped if no other text
  // came in between.
  if (text == letzteZeile_) return;
  letzteZeile_ = text;
  const std::time_t jetzt = std::time(nullptr);
  std::tm ortszeit{};
  ::localtime_r(&jetzt, &ortszeit);
  const std::string zeile = protokollZeile(ortszeit, text);
  anhaengen(zeile);
  if (zuhoerer_) zuhoerer_(zeile);
}

namespace {

bool allesSchreiben(int fd, const std::string& daten) {
  std::size_t weg = 0;
  while (weg < daten.size()) {
    const ssize_t n = ::write(fd, daten.data() + weg, daten.size() - weg);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    weg += static_cast<std::size_t>(n);
  }
  return true;
}

// A new log file holding just `zeile`, put in place atomically. link() never replaces an
// existing file, so a log that exists but cannot be opened is not overwritten.
bool neuAnlegen(const std::string& pfad, const std::string& zeile) {
  std::string vorlage = pfad + ".neu-XXXXXX";
  const int fd = ::mkstemp(vorlage.data());
  if (fd < 0) return false;
  const bool ok = allesSchreiben(fd, zeile);
  ::fchmod(fd, 0644);
  ::close(fd);
  const bool gelinkt = ok && ::link(vorlage.c_str(), pfad.c_str()) == 0;
  // errno is saved before unlink can overwrite it.
  const int linkFehler = errno;
  ::unlink(vorlage.c_str());
  if (!gelinkt && linkFehler == EEXIST) return false;
  return gelinkt;
}

bool anfuegen(const std::string& pfad, const std::string& zeile) {
  const int fd = ::open(pfad.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  allesSchreiben(fd, zeile);
  ::close(fd);
  return true;
}

}  // namespace

void Protokoll::anhaengen(const std::string& zeile) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(pfad_).parent_path(), ec);
  if (anfuegen(pfad_, zeile)) return;
  // Relies on the errno left by the failed open inside anfuegen; only a missing file leads to
  // creating a new one.
  if (errno != ENOENT) return;  // exists but not writable: lose the line, keep the file
  if (neuAnlegen(pfad_, zeile)) return;
  anfuegen(pfad_, zeile);  // someone created it meanwhile
}

}  // namespace velmora
