// The app's log: one line per entry, "dd.MM.yyyy HH:mm:ss", two spaces, the text. A text
// equal to the one written just before is dropped, so a phase set in every step is logged
// once. Safe to call from any thread.
#pragma once
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

namespace velmora {

// The line for `text` at local time `zeit`, with its line feed.
std::string protokollZeile(const std::tm& zeit, const std::string& text);

class Protokoll {
 public:
  explicit Protokoll(std::string pfad);

  // Appends the line unless `text` equals the last one. Never fails towards the caller: a
  // line that cannot be written is lost.
  void schreibe(const std::string& text);

  // Called with every new line (also one that could not be written), under the log's lock.
  void beiNeuerZeile(std::function<void(const std::string& zeile)> zuhoerer);

  const std::string& pfad() const { return pfad_; }
  std::string letzteZeile() const;

 private:
  void anhaengen(const std::string& zeile);

  const std::string pfad_;
  mutable std::mutex sperre_;  // the duplicate check and the append must not interleave
  std::string letzteZeile_;
  std::function<void(const std::string&)> zuhoerer_;
};

}  // namespace velmora
