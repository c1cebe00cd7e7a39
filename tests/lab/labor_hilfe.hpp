// Test support for the lab: bringing a lab of its own up and down, running programs in its
// namespaces, and the helper as a background process.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace labortest {

using namespace std::chrono_literals;

struct Lauf {
  int status = -1;      // exit status; -1 when it could not run or hit the time limit
  std::string ausgabe;  // standard output and standard error together
};

// Runs a program (no shell) with extra environment entries "NAME=wert", bounded in time.
Lauf ausfuehren(const std::vector<std::string>& argumente, std::chrono::milliseconds frist = 30s,
                const std::vector<std::string>& umgebung = {});

std::string quellen();   // the source tree (scripts/lab)
std::string programme(); // build/bin

// One lab with a name prefix of its own ("vl<pid>"), so test runs never meet each other or a
// developer's lab. Labs of test processes that died are removed when the next one starts.
class Labor {
 public:
  Labor();
  ~Labor();  // scripts/lab ab
  Labor(const Labor&) = delete;
  Labor& operator=(const Labor&) = delete;

  // Builds the lab; the error text of scripts/lab when it fails.
  std::optional<std::string> auf();
  void ab();

  std::string wert(const std::string& schluessel) const;  // from `scripts/lab zeige`
  std::string ns(const std::string& kurz) const;          // "mac" → "<prefix>-mac"
  const std::string& praefix() const { return praefix_; }

  // Runs a program in a namespace of the lab.
  Lauf in(const std::string& kurz, std::vector<std::string> argumente, std::chrono::milliseconds frist = 30s) const;
  // The body of `curl` from mac to a URL, trimmed; extra curl arguments in front.
  std::string curl(const std::string& url, std::vector<std::string> extra = {}) const;
  // Routes and rules of mac, to compare before and after a run.
  std::string routen() const;

 private:
  std::string praefix_;
  std::map<std::string, std::string> werte_;
  bool steht_ = false;
};

// The helper in the lab's mac namespace, with the lab's check address, name and CA (entries in
// `umgebung` come first and so win). Its stop path S lies in a fresh folder of its own.
class Helfer {
 public:
  explicit Helfer(const Labor& labor);
  ~Helfer();  // kills it if still running
  bool starten(std::vector<std::string> optionen, std::vector<std::string> umgebung = {});
  // S + endung, e.g. ".laeuft"
  std::filesystem::path datei(const std::string& endung) const { return stopp_.string() + endung; }

  pid_t pid() const { return pid_; }
  const std::filesystem::path& stopp() const { return stopp_; }
  std::string protokoll() const;  // its standard error so far

  // Waits until the helper runs (S+".laeuft" exists) or has ended.
  bool warteAufLauf(std::chrono::milliseconds frist = 60s);
  // The exit status once it has ended within the time; nullopt otherwise.
  std::optional<int> warteAufEnde(std::chrono::milliseconds frist);
  void signal(int nummer) const;
  int offeneDeskriptoren() const;

 private:
  const Labor& labor_;
  std::filesystem::path ordner_, stopp_, protokoll_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::string dateiLesen(const std::filesystem::path& pfad);
std::string getrimmt(std::string text);

}  // namespace labortest
