// The surroundings of a controller under test: settings and main loop of the test's own, every
// path inside the test's temporary folder, the status service on a free port.
#pragma once
#include "../kern/hilfen.hpp"
#include "kabel.hpp"

namespace velmora::test {

inline KabelUmgebung testUmgebung(Einstellungen& einstellungen, Hauptfaden& schleife,
                                  const pruefung::TempOrdner& ordner) {
  KabelUmgebung u;
  u.einstellungen = &einstellungen;
  u.hauptfaden = &schleife;
  u.heim = ordner.pfad();
  u.protokollPfad = ordner / "log/VelmoraFennrik.log";
  u.standPfad = ordner / "state/stand.json";
  u.stoppPfad = ordner / "state/volltunnel.stopp";
  u.volltunnelProtokollPfad = ordner / "log/VelmoraVolltunnel.log";
  u.rechnerName = "Testrechner";
  u.standPort = 0;
  return u;
}

}  // namespace velmora::test
