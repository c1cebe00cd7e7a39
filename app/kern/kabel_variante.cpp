// The profile and expert mode as controller properties, and adopting stored settings.
#include "kabel.hpp"

namespace velmora {

void Kabel::setzeProfil(const std::string& profil) {
  aendere([&](Anzeige& a) { a.profil = profil; });
  einstellungen->setze("profil", profil);
}

void Kabel::setzeExperte(bool an) {
  aendere([&](Anzeige& a) { a.experte = an; });
  einstellungen->setze("experte", an);
  // The step reads only the queue copy; it takes whatever the property holds by then.
  q.post([this] { experteIntern = anzeigeJetzt().experte; });
}

void Kabel::profilUebernehmen() {
  const bool volltunnelGespeichert = einstellungen->wahrheit("volltunnel").value_or(false);
  const bool vpnDurchGespeichert = einstellungen->wahrheit("vpnDurch").value_or(false);
  const bool nurVPNGespeichert = einstellungen->wahrheit("nurVPN").value_or(false);
  if (anzeige_.volltunnelAn != volltunnelGespeichert) setzeVolltunnelAn(volltunnelGespeichert);
  if (anzeige_.vpnDurch != vpnDurchGespeichert) setzeVpnDurch(vpnDurchGespeichert);
  if (anzeige_.nurVPN != nurVPNGespeichert) setzeNurVPN(nurVPNGespeichert);
  setzeProfil(einstellungen->text("profil").value_or(anzeige_.profil));
}

}  // namespace velmora
