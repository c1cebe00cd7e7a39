// Where the app keeps its files. macOS: the user's Library; Linux: the XDG folders.
// Computed on every call from the environment (HOME, XDG_*), so tests can point them
// elsewhere; the controller takes its copies once when it is created.
#pragma once
#include <string>

namespace velmora::pfade {

std::string heim();                      // the user's home directory
std::string protokollPfad();             // the app log
std::string volltunnelProtokollPfad();   // the helper's log
std::string standPfad();                 // the state file
std::string stoppPfad();                 // stop path S of the helper (and its family)
std::string einstellungenPfad();         // the settings file (Linux); empty on macOS

}  // namespace velmora::pfade
