/*
 * Puts the chosen route mode into effect through the `Netz` interface and undoes it.
 * `routenSetzen` and `routenZurueck` switch on the same `Modus`, and the boolean returned by the
 * first must be passed to the second, so a default route is restored only if it was really
 * replaced. Setting uses `muss`, where a failing required route ends the process; undoing uses
 * `kann`, so every step is tried even after one fails.
 */
#include "routen.hpp"

#include "befehle.hpp"
#include "protokoll.hpp"

namespace volltunnel {
namespace {

// Together the two /1 prefixes cover all of IPv4 and are each more specific than the default
// route, so they take precedence over it without removing it.
constexpr const char* haelften[] = {"0.0.0.0/1", "128.0.0.0/1"};

void alleMuss(const std::vector<Befehl>& befehle) {
  for (const auto& b : befehle) muss(b);
}
void alleKann(const std::vector<Befehl>& befehle) {
  for (const auto& b : befehle) kann(b);
}

void physischerWegNoetig(const netz::Weg& weg) {
  if (!weg.bekannt()) fatal("kein physischer Weg (Gateway/Schnittstelle) gefunden");
}

}  // namespace

Modus modusWaehlen(bool nurVpn, bool vpnDurch) {
  if (nurVpn) return Modus::nurVpn;
  if (vpnDurch) return Modus::vpnDurch;
  return Modus::ueberlagerung;
}

netz::Weg standardWeg(netz::Netz& netz) { return netz.standardWeg(); }

std::string vpnHaeltDefault(netz::Netz& netz) {
  std::string name = netz.standardSchnittstelle();
  // Empty means that no other tunnel holds the default route: there is no default interface, it is
  // "utun233", or it is physical.
  if (name.empty() || name == "utun233" || netz.physisch(name)) return {};
  return name;
}

std::string standardGateway(netz::Netz& netz) { return netz.standardGateway(); }

bool routenSetzen(Modus modus, const netz::Weg& weg, const std::string& stoppPfad, netz::Netz& netz) {
  switch (modus) {
    case Modus::nurVpn:
      physischerWegNoetig(weg);
      protokoll("Nur VPNs durchs Handy: Standardroute bleibt " + weg.gateway + " via " + weg.schnittstelle +
                "; durch den Tunnel fahren nur VPN-Server und Ziele aus " + stoppPfad + ".ziele");
      // This mode sets no routes here, so false tells routenZurueck there is nothing to restore.
      return false;
    case Modus::vpnDurch: {
      physischerWegNoetig(weg);
      std::string vpn = vpnHaeltDefault(netz);
      // A VPN that already holds the default route keeps it; returning false keeps undo away from
      // it.
      if (!vpn.empty()) {
        protokoll("VPNs durch das Handy: " + vpn + " hält die Standardroute, bleibt; Server-Routen setzt der Wächter");
        return false;
      }
      alleMuss(netz.standardAendern(tunnelGateway));
      protokoll(std::string("VPNs durch das Handy: Standardroute default → ") + tunnelGateway + " (vorher " +
                weg.gateway + " via " + weg.schnittstelle + ")");
      return true;
    }
    case Modus::ueberlagerung:
      // The two halves are required, while the bypass copies below are only tried and logged on
      // failure.
      for (const char* h : haelften) alleMuss(netz.netzRouteSetzen(h, tunnelGateway));
      // Without a known physical path the overlay still goes up, only without the bypass for bound
      // programs.
      if (weg.bekannt()) {
        if (netz.umgehungNoetig()) {
          for (const char* h : haelften) alleKann(netz.umgehungSetzen(h, weg));
          protokoll("Umgehung fuer gebundene Programme: 0/1 und 128/1 -ifscope " + weg.schnittstelle + " via " +
                    weg.gateway);
        } else {
          protokoll("Umgehung fuer gebundene Programme: an " + weg.schnittstelle +
                    " gebundene Sockets umgehen 0/1 und 128/1 von selbst (via " + weg.gateway +
                    "), keine Kopien der Routen nötig");
        }
      }
      return false;
  }
  return false;
}

void routenZurueck(Modus modus, bool defaultGeaendert, const netz::Weg& weg, netz::Netz& netz) {
  switch (modus) {
    case Modus::nurVpn:
      return;
    case Modus::vpnDurch:
      if (defaultGeaendert) alleKann(netz.standardZurueck(weg));
      return;
    case Modus::ueberlagerung:
      for (const char* h : haelften) alleKann(netz.netzRouteEntfernen(h, tunnelGateway));
      // This uses the same condition as setting, so only bypass routes that were tried are
      // removed.
      if (weg.bekannt() && netz.umgehungNoetig())
        for (const char* h : haelften) alleKann(netz.umgehungEntfernen(h, weg));
      return;
  }
}

}  // namespace volltunnel
