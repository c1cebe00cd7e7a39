// Status texts of the menu, the state file and the status service snapshot.
#include <chrono>

#include "kabel.hpp"
#include "stand.hpp"

namespace velmora {

// Passes the rate state (previous byte total, its time, last rate) to statusTexte and copies the
// updated values back, so the next status measures its rate from this one; only the resulting
// texts go to the main thread.
void Kabel::zeigeStatus(const Antwort& antwort) {
  Rate rate{mengeVorher, mengeZeit, letzteRate};
  StatusTexte t = statusTexte(antwort, name, rate, std::chrono::steady_clock::now());
  mengeVorher = rate.mengeVorher;
  mengeZeit = rate.mengeZeit;
  letzteRate = rate.letzteRate;
  main([this, t = std::move(t)] {
    aendere([&](Anzeige& a) {
      a.klasse = t.klasse;
      a.gleise = t.gleise;
      a.notlage = t.notlage;
      a.menge = t.menge;
      a.rettung = t.rettung;
    });
  });
}

// Built from queue copies, except proxyAutomatisch, which comes from a locked copy of the
// published properties; when standJson yields nothing, neither the file nor the status service
// changes.
void Kabel::schreibeStand(const Phase& phase, const std::optional<Antwort>& antwort) {
  StandDaten d;
  d.vpnEdition = variante() == Variante::vpn;
  d.zeit = std::chrono::system_clock::now();
  d.phase = phase.text();
  d.faehrt = phase == Phase::faehrt;
  d.austritt = austrittIntern;
  d.handy = serial.value_or("");
  d.id = id;
  d.name = name;
  d.proxyGesetzt = proxyGesetztIntern;
  d.volltunnel = volltunnel.laeuft;
  d.vpnDurch = vpnDurchIntern;
  d.nurVPN = nurVPNIntern;
  d.proxyAutomatisch = anzeigeJetzt().proxyAutomatisch;
  d.dienst = dienst.value_or("");
  d.adb = adb.value_or("");
  auto bytes = standJson(d, antwort);
  if (!bytes) return;
  schreibeAtomar(umgebung.standPfad, *bytes);  // errors are silent; the next step rewrites it
  standdienst.inhalt(std::move(*bytes));
}

std::string Kabel::mengeText(std::int64_t bytes) { return velmora::mengeText(bytes); }

}  // namespace velmora
