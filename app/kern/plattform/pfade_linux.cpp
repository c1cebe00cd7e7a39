#include <cstdlib>

#include "pfade.hpp"

namespace velmora::pfade {

namespace {

// An XDG base folder: the variable when it holds an absolute path, else the default below HOME.
std::string xdg(const char* variable, const char* standard) {
  if (const char* v = std::getenv(variable); v && v[0] == '/') return v;
  return heim() + standard;
}

std::string zustand() { return xdg("XDG_STATE_HOME", "/.local/state") + "/velmora-fennrik"; }

}  // namespace

std::string protokollPfad() { return zustand() + "/VelmoraFennrik.log"; }
std::string volltunnelProtokollPfad() { return zustand() + "/VelmoraVolltunnel.log"; }
std::string standPfad() { return zustand() + "/stand.json"; }
std::string stoppPfad() { return zustand() + "/volltunnel.stopp"; }
std::string einstellungenPfad() { return xdg("XDG_CONFIG_HOME", "/.config") + "/velmora-fennrik/einstellungen.json"; }

}  // namespace velmora::pfade
