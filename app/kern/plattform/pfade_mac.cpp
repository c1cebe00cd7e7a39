/*
 * Builds macOS paths in the home Library: logs under Logs, and state and stop files under
 * Application Support. There is no settings file, so that path is empty.
 */
#include "pfade.hpp"

namespace velmora::pfade {

namespace {
std::string unterstuetzung() { return heim() + "/Library/Application Support/Velmora Fennrik"; }
}  // namespace

std::string protokollPfad() { return heim() + "/Library/Logs/VelmoraFennrik.log"; }
std::string volltunnelProtokollPfad() { return heim() + "/Library/Logs/VelmoraVolltunnel.log"; }
std::string standPfad() { return unterstuetzung() + "/stand.json"; }
std::string stoppPfad() { return unterstuetzung() + "/volltunnel.stopp"; }
std::string einstellungenPfad() { return {}; }

}  // namespace velmora::pfade
