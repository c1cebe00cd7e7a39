// The stop-file family next to the stop path S, through which the helper (root) and the app (the
// logged-in user) talk, and the one way the helper writes into the user's folder.
#pragma once
#include <string>
#include <string_view>
#include <system_error>

namespace volltunnel {

struct StoppDateien {
  std::string stopp;  // S: the app creates it to ask for a stop

  std::string laeuft() const { return stopp + ".laeuft"; }
  std::string fehler() const { return stopp + ".fehler"; }
  std::string ziele() const { return stopp + ".ziele"; }
  std::string vpnsJson() const { return stopp + ".vpns.json"; }
};

// The usual S of this platform for the logged-in user (the app passes it with -stopp).
std::string standardStoppPfad();

// Writes `inhalt` to `pfad` with mode 0644, replacing what was there. The folder belongs to the
// user while we run as root: the content goes into a fresh file created exclusively and without
// following links, which is then renamed over the name, so a symbolic link planted at the name
// (or at the temporary name) is never followed; at most the link itself is replaced.
std::error_code dateiSchreiben(const std::string& pfad, std::string_view inhalt);

// Removes the entry (a link itself, never its target); a missing entry is no error.
std::error_code dateiLoeschen(const std::string& pfad);

// True when any file system entry (also a dangling link) exists at the path.
bool eintragDa(const std::string& pfad);

}  // namespace volltunnel
