// Edition and profile: the travel profile "reise" and the corporate-VPN profile "vpn".
// The corporate edition is recognised by its bundle identifier; the profile is a setting
// read on every access, so a change is seen everywhere at once.
#pragma once
#include <string>
#include <string_view>

#include "plattform/einstellungen.hpp"

namespace velmora {

struct Variante {
  enum Wert { reise, vpn };

  Variante(Wert w = reise) : wert(w) {}  // NOLINT: a Wert is a Variante
  bool operator==(const Variante&) const = default;
  Wert wert;

  // The corporate edition: the bundle identifier ends in "vpnhalvek". Computed once.
  static bool bundleB2B();
  static bool istB2BKennung(std::string_view kennung);

  // The current profile: the stored "profil" ("vpn" exactly gives vpn, any other text
  // reise); without one, vpn in the corporate edition, else reise.
  static Variante aktuell();
  static Variante aktuell(const Einstellungen& einstellungen, bool b2b);

  // The display name.
  static std::string titel();
  static std::string titel(const Einstellungen& einstellungen, bool b2b);

  // The reason shown in the administrator password prompt of the full tunnel.
  static std::string adminGrund();
  static std::string adminGrund(const Einstellungen& einstellungen, bool b2b);

  // "vpn" or "reise".
  const char* name() const { return wert == vpn ? "vpn" : "reise"; }
};

}  // namespace velmora
