/*
 * Decides edition and profile and derives the display name and the administrator prompt text from
 * them. The parameterless forms read the standard settings and the cached edition anew on each
 * call.
 */
#include "variante.hpp"

#include "plattform/rechner.hpp"

namespace velmora {

bool Variante::istB2BKennung(std::string_view kennung) {
  constexpr std::string_view ende = "vpnhalvek";
  return kennung.size() >= ende.size() && kennung.substr(kennung.size() - ende.size()) == ende;
}

bool Variante::bundleB2B() {
  // A function-local static, so the bundle identifier is read only on the first call.
  static const bool b2b = istB2BKennung(rechner::bundleKennung());
  return b2b;
}

Variante Variante::aktuell(const Einstellungen& einstellungen, bool b2b) {
  const std::string profil = einstellungen.text("profil").value_or(b2b ? "vpn" : "reise");
  return profil == "vpn" ? vpn : reise;
}

std::string Variante::titel(const Einstellungen& einstellungen, bool b2b) {
  // The corporate edition keeps its own name whatever the profile is.
  if (b2b) return "Velmora VPN-Halvek";
  if (aktuell(einstellungen, b2b) == vpn) return "Velmora Fennrik · VPN";
  return "Velmora Fennrik";
}

std::string Variante::adminGrund(const Einstellungen& einstellungen, bool b2b) {
  if (aktuell(einstellungen, b2b) == vpn) {
    // Only the vpn profile puts the edition's name into the text, through titel, so it differs
    // between the two editions.
    return titel(einstellungen, b2b) +
           " braucht einmal Administratorrechte: Er legt eine Netzwerkschnittstelle an und leitet den Verkehr des "
           "Mac — auch Ihren VPN — über das Handy, das WLAN und Mobilfunk bündelt. Beim Abstecken wird alles "
           "zurückgebaut.";
  }
  return "Velmora Fennrik braucht einmal Administratorrechte für den Volltunnel: Netzwerkschnittstelle anlegen, "
         "Routen und DNS setzen. Beim Abstecken wird alles zurückgebaut.";
}

Variante Variante::aktuell() { return aktuell(Einstellungen::standard(), bundleB2B()); }
std::string Variante::titel() { return titel(Einstellungen::standard(), bundleB2B()); }
std::string Variante::adminGrund() { return adminGrund(Einstellungen::standard(), bundleB2B()); }

}  // namespace velmora
