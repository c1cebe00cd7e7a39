// The surroundings of the real app's controller.
#include "adb.hpp"
#include "kabel.hpp"
#include "plattform/pfade.hpp"
#include "plattform/rechner.hpp"

namespace velmora {

namespace {
// Set by hauptfadenSetzen and read only when prozess() builds surroundings, so it must be set
// before the first controller exists.
Hauptfaden* prozessHauptfaden = nullptr;
}  // namespace

// A function-local static: built on the first call and shared by every later one.
Hauptschleife& KabelUmgebung::prozessSchleife() {
  static Hauptschleife schleife;
  return schleife;
}

void KabelUmgebung::hauptfadenSetzen(Hauptfaden& hauptfaden) { prozessHauptfaden = &hauptfaden; }

KabelUmgebung KabelUmgebung::prozess() {
  KabelUmgebung u;
  u.einstellungen = &Einstellungen::standard();
  u.hauptfaden = prozessHauptfaden ? prozessHauptfaden : &prozessSchleife();
  u.heim = pfade::heim();
  u.protokollPfad = pfade::protokollPfad();
  u.standPfad = pfade::standPfad();
  u.stoppPfad = pfade::stoppPfad();
  u.volltunnelProtokollPfad = pfade::volltunnelProtokollPfad();
  u.ressourcen = rechner::ressourcen();
  u.bundleB2B = Variante::bundleB2B();
  u.rechnerName = rechner::name();
  // Wrapped in a call so the candidates are asked for afresh on each search.
  u.adbKandidaten = [] { return Adb::kandidaten(); };
  return u;
}

}  // namespace velmora
