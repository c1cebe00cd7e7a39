// The surroundings of the real app's controller.
#include "kabel.hpp"
#include "plattform/adborte.hpp"
#include "plattform/pfade.hpp"
#include "plattform/rechner.hpp"

namespace velmora {

namespace {
Hauptfaden* prozessHauptfaden = nullptr;
}  // namespace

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
  const std::string heim = u.heim, ressourcen = u.ressourcen;
  // Provisional list until the adb locator lands: the bundle, the usual macOS places, then
  // the platform's own.
  u.adbKandidaten = [heim, ressourcen] {
    std::vector<std::string> k;
    if (!ressourcen.empty()) k.push_back(ressourcen + "/adb");
    k.push_back("/opt/homebrew/bin/adb");
    k.push_back(heim + "/Library/Android/sdk/platform-tools/adb");
    k.push_back("/usr/local/bin/adb");
    k.push_back("/opt/homebrew/share/android-commandlinetools/platform-tools/adb");
    for (auto& o : adborte::zusaetzlich()) k.push_back(std::move(o));
    return k;
  };
  return u;
}

}  // namespace velmora
