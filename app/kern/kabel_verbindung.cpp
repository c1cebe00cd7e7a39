// The connection state machine: one run per step, from adb to the proven path. Every step
// starts again from the top; a link that fails names itself as the phase and drops the path.
#include "adb.hpp"
#include "handy.hpp"
#include "kabel.hpp"
#include "weiterleitung.hpp"
#include "werkzeuge.hpp"

namespace velmora {

namespace {
const char* const kProxyAntwortetNicht = "Der Proxy des Handys antwortet nicht — Weitergabe wirklich an?";
}  // namespace

void Kabel::schrittInnen() {
  auto verlieren = [this](const Phase& p) {
    setze(p);
    verloren();
  };

  // 1. adb: looked for until found, then kept for the life of the process.
  if (!adb) {
    adb = Adb::finden(umgebung.adbKandidaten ? umgebung.adbKandidaten() : std::vector<std::string>{});
    if (!adb) return verlieren(Phase::keinAdb);
  }

  // 2. A phone in state "device"; the first one listed wins.
  const auto geraete = Adb::geraete(*adb);
  const Adb::Geraet* handy = nullptr;
  bool unautorisiert = false;
  for (const auto& g : geraete) {
    if (g.zustand == "device" && !handy) handy = &g;
    if (g.zustand == "unauthorized") unautorisiert = true;
  }
  if (!handy) {
    setze(unautorisiert ? Phase::nichtAutorisiert : Phase::keinHandy);
    serial.reset();
    forwards = false;
    verloren();
    return;
  }
  if (serial != handy->serial) {
    serial = handy->serial;
    forwards = false;
    const std::string anzeigeName = handy->modell.empty() ? handy->serial : handy->modell;
    main([this, anzeigeName] { aendere([&](Anzeige& a) { a.handy = anzeigeName; }); });
  }

  // 3. Forwards; the registration may work even when only the guest forward does.
  if (!forwards) forwardsEinrichten(*adb, *serial);

  // 4. Registration, which also brings the phone's status.
  auto antwort = Handy::anmelden(id, name, vpnZieleIntern);
  if (!antwort) {
    forwards = false;
    return verlieren(Phase::weitergabeAus);
  }
  letzteAntwort = antwort;
  zeigeStatus(*antwort);

  // 5. The phone's decision about this Mac.
  if (antwort->zustand == "abgelehnt") return verlieren(Phase::abgelehnt);
  if (antwort->zustand != "erlaubt") return verlieren(Phase::wartetAufHandy);

  // 6. Proof that the phone's proxy carries traffic, once per proven path.
  if (!zuletztGueltig) {
    setze(Phase::pruefung);
    auto austritt = Handy::austrittsIP();
    if (!austritt) return setze(Phase::proxyFehler(kProxyAntwortetNicht));
    protokoll("Beweis: draußen als " + *austritt);
    austrittIntern = *austritt;
    main([this, a = *austritt] { aendere([&](Anzeige& z) { z.austritt = a; }); });
    zuletztGueltig = true;
    if (anzeigeJetzt().proxyAutomatisch) proxyAn();
    volltunnelNachziehen();
  }

  // 7. Riding; an error of the proxy layer stays shown while the path holds.
  if (!phaseIntern.istProxyFehler()) setze(Phase::faehrt);
}

void Kabel::forwardsEinrichten(const std::string& adbPfad, const std::string& serialNummer) {
  forwards = richteWeiterleitungenEin(adbPfad, serialNummer, lauf, [this](const std::string& z) { protokoll(z); });
}

}  // namespace velmora
