/*
 * Implements the typed reads of the settings on top of one virtual lesen, plus two stores: one in
 * memory, one kept as a JSON object in a file. Each typed getter asks lesen and returns the value
 * only when the variant holds the asked type. The file store parses its file once at construction
 * and answers reads from that object. After each change it writes the whole object to a temporary
 * file and renames it over the original.
 */
#include "einstellungen.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmora {

std::optional<bool> Einstellungen::wahrheit(const std::string& schluessel) const {
  auto w = lesen(schluessel);
  if (w && std::holds_alternative<bool>(*w)) return std::get<bool>(*w);
  return std::nullopt;
}

std::optional<std::string> Einstellungen::text(const std::string& schluessel) const {
  auto w = lesen(schluessel);
  if (w && std::holds_alternative<std::string>(*w)) return std::get<std::string>(*w);
  return std::nullopt;
}

std::optional<std::int64_t> Einstellungen::zahl(const std::string& schluessel) const {
  auto w = lesen(schluessel);
  if (w && std::holds_alternative<std::int64_t>(*w)) return std::get<std::int64_t>(*w);
  return std::nullopt;
}

std::optional<Woerterbuch> Einstellungen::woerterbuch(const std::string& schluessel) const {
  auto w = lesen(schluessel);
  if (w && std::holds_alternative<Woerterbuch>(*w)) return std::get<Woerterbuch>(*w);
  return std::nullopt;
}

std::optional<Einstellungen::Wert> SpeicherEinstellungen::lesen(const std::string& schluessel) const {
  std::lock_guard lock(sperre_);
  auto it = werte_.find(schluessel);
  if (it == werte_.end()) return std::nullopt;
  return it->second;
}

// An empty optional means removal; erasing an absent key does nothing.
void SpeicherEinstellungen::schreiben(const std::string& schluessel, std::optional<Wert> wert) {
  std::lock_guard lock(sperre_);
  if (wert) {
    werte_[schluessel] = std::move(*wert);
  } else {
    werte_.erase(schluessel);
  }
}

namespace {

std::optional<Einstellungen::Wert> ausJson(const nlohmann::json& j) {
  if (j.is_boolean()) return Einstellungen::Wert{j.get<bool>()};
  if (j.is_number_integer()) {
    // Unsigned numbers above INT64_MAX cannot fit the variant and read as absent: 2^63 is
    // rejected, 2^63 − 1 is kept.
    if (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return Einstellungen::Wert{j.get<std::int64_t>()};
  }
  if (j.is_string()) return Einstellungen::Wert{j.get<std::string>()};
  // One non-integer member makes the whole object absent, not just that entry.
  if (j.is_object()) {
    Woerterbuch w;
    for (const auto& [k, v] : j.items()) {
      if (!v.is_number_integer()) return std::nullopt;  // only text → integer dictionaries
      w[k] = v.get<std::int64_t>();
    }
    return Einstellungen::Wert{std::move(w)};
  }
  return std::nullopt;
}

nlohmann::json alsJson(const Einstellungen::Wert& w) {
  return std::visit([](const auto& v) { return nlohmann::json(v); }, w);
}

}  // namespace

DateiEinstellungen::DateiEinstellungen(std::string pfad) : pfad_(std::move(pfad)) { laden(); }

void DateiEinstellungen::laden() {
  std::ifstream ein(pfad_, std::ios::binary);
  if (!ein) return;  // no file yet: empty store
  std::stringstream inhalt;
  inhalt << ein.rdbuf();
  // Without exceptions, bad input parses to a discarded value, which is not an object. It takes
  // the damaged path below, as valid JSON that is not an object does.
  auto j = nlohmann::json::parse(inhalt.str(), nullptr, /*allow_exceptions=*/false);
  if (j.is_object()) {
    daten_ = std::move(j);
    return;
  }
  // Damaged: keep it for whoever wants to look, start with the defaults.
  const auto stempel = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string beiseite = pfad_ + ".kaputt-" + std::to_string(stempel);
  std::error_code ec;
  std::filesystem::rename(pfad_, beiseite, ec);
  // If the rename fails the damaged file stays in place and is replaced at the next change.
  hinweis_ = ec ? "Einstellungen unlesbar (" + pfad_ + ") — Standardwerte"
                : "Einstellungen unlesbar — beiseitegelegt als " + beiseite + ", Standardwerte";
}

// Moving out and resetting hands the notice out once; a second call gets nothing.
std::optional<std::string> DateiEinstellungen::hinweis() {
  std::lock_guard lock(sperre_);
  auto h = std::move(hinweis_);
  hinweis_.reset();
  return h;
}

std::optional<Einstellungen::Wert> DateiEinstellungen::lesen(const std::string& schluessel) const {
  std::lock_guard lock(sperre_);
  auto it = daten_.find(schluessel);
  if (it == daten_.end()) return std::nullopt;
  return ausJson(*it);
}

void DateiEinstellungen::schreiben(const std::string& schluessel, std::optional<Wert> wert) {
  std::lock_guard lock(sperre_);
  if (wert) {
    daten_[schluessel] = alsJson(*wert);
  } else if (daten_.erase(schluessel) == 0) {
    return;
  }
  // Saved while the lock is held, so the last rename always carries the latest data.
  speichern();
}

void DateiEinstellungen::speichern() const {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(fs::path(pfad_).parent_path(), ec);
  std::string vorlage = pfad_ + ".neu-XXXXXX";
  // mkstemp fills the six X with a unique name in the same folder, keeping the rename within one
  // filesystem; on failure the save is silently dropped.
  const int fd = ::mkstemp(vorlage.data());
  if (fd < 0) return;
  // Invalid UTF-8 in strings is replaced instead of throwing.
  const std::string text = daten_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::size_t weg = 0;
  bool ok = true;
  while (weg < text.size()) {
    const ssize_t n = ::write(fd, text.data() + weg, text.size() - weg);
    // An interrupted write is retried; any other error or a zero-byte write abandons the save.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    weg += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  // The original is replaced only after the full text is written and synced; otherwise the
  // temporary file is removed and the old file stays.
  if (!ok || ::rename(vorlage.c_str(), pfad_.c_str()) != 0) ::unlink(vorlage.c_str());
}

}  // namespace velmora
