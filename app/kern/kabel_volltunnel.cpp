// The controller's glue around the full-tunnel launcher: the switches and their handlers.
#include <filesystem>

#include "kabel.hpp"

namespace velmora {

// The old value is read before aendere overwrites it. An unchanged value returns early, so the
// handler runs only on a real change, and with it storing the setting and posting to q.
void Kabel::setzeVolltunnelAn(bool an) {
  const bool alt = anzeige_.volltunnelAn;
  if (alt == an) return;
  aendere([&](Anzeige& a) { a.volltunnelAn = an; });
  volltunnelAnGeaendert(alt);
}

void Kabel::setzeVpnDurch(bool an) {
  if (anzeige_.vpnDurch == an) return;
  aendere([&](Anzeige& a) { a.vpnDurch = an; });
  vpnDurchGeaendert();
}

void Kabel::setzeNurVPN(bool an) {
  if (anzeige_.nurVPN == an) return;
  aendere([&](Anzeige& a) { a.nurVPN = an; });
  nurVPNGeaendert();
}

// Still missing: the one-time explanation before the first switch-on.
void Kabel::volltunnelAnGeaendert(bool) {
  // Reads the value the setter has just written; volltunnelOhneSpeichern lets a change skip
  // storage while still reaching the queue copy.
  const bool an = anzeige_.volltunnelAn;
  if (!volltunnelOhneSpeichern) einstellungen->setze("volltunnel", an);
  // The queue copy is set first so that volltunnelNachziehen, running right after on q, sees the
  // new value.
  q.post([this, an] {
    volltunnelAnIntern = an;
    volltunnelNachziehen();
  });
}

void Kabel::vpnDurchGeaendert() {
  const bool an = anzeige_.vpnDurch;
  einstellungen->setze("vpnDurch", an);
  q.post([this, an] { vpnDurchIntern = an; });
}

void Kabel::nurVPNGeaendert() {
  const bool an = anzeige_.nurVPN;
  einstellungen->setze("nurVPN", an);
  q.post([this, an] { nurVPNIntern = an; });
}

// Not built yet: the privileged start.
void Kabel::volltunnelNachziehen() {}

void Kabel::volltunnelWeg() {
  std::error_code ec;
  // Acts when the launcher believes it runs or its running marker is still on disk; a failing
  // existence check counts as absent.
  if (!volltunnel.laeuft && !std::filesystem::exists(volltunnel.laeuftPfad(), ec)) return;
  volltunnel.stopp();
  protokoll("Volltunnel beendet, Routen und DNS zurückgebaut");
  main([this] { aendere([](Anzeige& a) { a.volltunnelLaeuft = false; }); });
}

}  // namespace velmora
