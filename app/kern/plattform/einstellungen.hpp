// The app's settings (the user defaults): typed values under text keys. A value stored
// with another type than the one asked for reads as absent, so the caller takes its
// default. Safe to use from any thread.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace velmora {

// A dictionary from text to integer (such as the sent offsets of the report).
using Woerterbuch = std::map<std::string, std::int64_t>;

class Einstellungen {
 public:
  using Wert = std::variant<bool, std::int64_t, std::string, Woerterbuch>;

  virtual ~Einstellungen() = default;

  std::optional<bool> wahrheit(const std::string& schluessel) const;
  std::optional<std::string> text(const std::string& schluessel) const;
  std::optional<std::int64_t> zahl(const std::string& schluessel) const;
  std::optional<Woerterbuch> woerterbuch(const std::string& schluessel) const;
  bool hat(const std::string& schluessel) const { return lesen(schluessel).has_value(); }

  void setze(const std::string& schluessel, bool wert) { schreiben(schluessel, Wert{wert}); }
  void setze(const std::string& schluessel, const char* wert) { schreiben(schluessel, Wert{std::string(wert)}); }
  void setze(const std::string& schluessel, std::string wert) { schreiben(schluessel, Wert{std::move(wert)}); }
  void setze(const std::string& schluessel, std::int64_t wert) { schreiben(schluessel, Wert{wert}); }
  void setze(const std::string& schluessel, int wert) { schreiben(schluessel, Wert{std::int64_t{wert}}); }
  void setze(const std::string& schluessel, Woerterbuch wert) { schreiben(schluessel, Wert{std::move(wert)}); }
  void entferne(const std::string& schluessel) { schreiben(schluessel, std::nullopt); }

  // A one-line notice about the store itself (a damaged file set aside), once; the
  // controller writes it to its log.
  virtual std::optional<std::string> hinweis() { return std::nullopt; }

  // The process-wide store of this platform (macOS: the user defaults of the app's
  // domain; Linux: the JSON file in the XDG config folder).
  static Einstellungen& standard();

 protected:
  // A stored value of a type the store cannot express comes back as absent.
  virtual std::optional<Wert> lesen(const std::string& schluessel) const = 0;
  virtual void schreiben(const std::string& schluessel, std::optional<Wert> wert) = 0;
};

// Settings held in memory only (tests, and a fallback).
class SpeicherEinstellungen : public Einstellungen {
 protected:
  std::optional<Wert> lesen(const std::string& schluessel) const override;
  void schreiben(const std::string& schluessel, std::optional<Wert> wert) override;

 private:
  mutable std::mutex sperre_;
  std::map<std::string, Wert> werte_;
};

// Settings in one JSON object in a file. Every change rewrites the file atomically (a
// temporary file in the same folder, then rename). A file that is not a JSON object is
// renamed aside (never deleted) and the store starts empty.
class DateiEinstellungen : public Einstellungen {
 public:
  explicit DateiEinstellungen(std::string pfad);
  std::optional<std::string> hinweis() override;
  const std::string& pfad() const { return pfad_; }

 protected:
  std::optional<Wert> lesen(const std::string& schluessel) const override;
  void schreiben(const std::string& schluessel, std::optional<Wert> wert) override;

 private:
  void laden();
  void speichern() const;

  const std::string pfad_;
  mutable std::mutex sperre_;
  nlohmann::json daten_ = nlohmann::json::object();
  std::optional<std::string> hinweis_;
};

}  // namespace velmora
