// Running external programs: `ausfuehren` for everyone (the watcher and the watch read outputs
// directly), `muss` for steps whose failure ends the start-up, `kann` for steps whose failure is
// only logged. Programs without a slash are found through PATH; there is never a shell.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace volltunnel {

struct Befehl {
  std::string programm;
  std::vector<std::string> argumente;
};

struct Lauf {
  int status = -1;              // exit status; -1 when not started or ended by a signal
  std::string ausgabe;          // standard output and error together, in arrival order
  std::string standardAusgabe;  // standard output only
  std::string fehler;           // empty on success; "exit status 1", "signal: killed", why it did not start …
  bool ok() const { return fehler.empty(); }
};

// Runs the program and waits for it. With `grenze` the process group is ended when the time is up
// (politely, then by force) and `fehler` says so.
Lauf ausfuehren(const std::string& programm, const std::vector<std::string>& argumente,
                std::optional<std::chrono::milliseconds> grenze = std::nullopt);
inline Lauf ausfuehren(const Befehl& befehl) { return ausfuehren(befehl.programm, befehl.argumente); }

// "route -n add -net 0.0.0.0/1 198.18.0.2: exit status 1: route: writing to routing socket: File exists"
std::string fehlerZeile(const Befehl& befehl, const Lauf& lauf);

// Runs the command; on failure stops what `beiFatal` registered and ends with status 1.
void muss(const Befehl& befehl);
inline void muss(const std::string& programm, std::vector<std::string> argumente) {
  muss(Befehl{programm, std::move(argumente)});
}
// Runs the command; on failure logs the same line and returns false.
bool kann(const Befehl& befehl);
inline bool kann(const std::string& programm, std::vector<std::string> argumente) {
  return kann(Befehl{programm, std::move(argumente)});
}

// What must happen before a fatal end (stopping the engine once it runs).
void beiFatal(std::function<void()> aufraeumen);
// Runs the registered clean-up, logs the line and ends the process with status 1.
[[noreturn]] void fatal(std::string_view text);

// White space trimmed at both ends.
std::string getrimmt(std::string_view text);
// Splits at runs of white space.
std::vector<std::string> woerter(std::string_view text);

}  // namespace volltunnel
