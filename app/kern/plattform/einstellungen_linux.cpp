/*
 * Returns one file-backed settings store, built lazily at the settings path.
 */
#include "einstellungen.hpp"
#include "pfade.hpp"

namespace velmora {

Einstellungen& Einstellungen::standard() {
  static DateiEinstellungen einstellungen(pfade::einstellungenPfad());
  return einstellungen;
}

}  // namespace velmora
