/*
 * Each setting is read from its environment variable on every call; an unset or empty variable
 * gives the built-in value.
 */
#include "einstellungen.hpp"

#include <cstdlib>

namespace volltunnel {
namespace {
std::string ausUmgebung(const char* name, const char* vorgabe) {
  const char* wert = std::getenv(name);
  return (wert && *wert) ? wert : vorgabe;
}
}  // namespace

std::string pruefAdresse() { return ausUmgebung("VELMORA_PRUEFADRESSE", "1.1.1.1"); }
std::string pruefName() { return ausUmgebung("VELMORA_PRUEFNAME", "example.com"); }
std::string caDatei() { return ausUmgebung("VELMORA_CA_DATEI", ""); }

}  // namespace volltunnel
