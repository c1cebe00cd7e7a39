// How the machine's traffic is steered into the tunnel: the physical path, the three route modes
// and their undoing.
#pragma once
#include <string>

#include "netz/netz.hpp"

namespace volltunnel {

// The utun's own address and its peer; the peer is the gateway of every route into the tunnel.
inline constexpr const char* tunnelAdresse = "198.18.0.1";
inline constexpr const char* tunnelGateway = "198.18.0.2";

enum class Modus {
  ueberlagerung,  // 0/1 and 128/1 into the tunnel, the default route stays underneath
  vpnDurch,       // the default route itself points into the tunnel
  nurVpn,         // nothing but the watcher's host routes
};

// -nur-vpn wins over -vpn-durch; with neither, the overlay.
Modus modusWaehlen(bool nurVpn, bool vpnDurch);

// The physical gateway and interface, also while a VPN holds the default route.
netz::Weg standardWeg(netz::Netz& netz);
// The interface of another tunnel (normally a VPN client) holding the default route, or empty.
std::string vpnHaeltDefault(netz::Netz& netz);
// The gateway of the default route, or empty.
std::string standardGateway(netz::Netz& netz);

// Sets the routes of the mode and returns whether the default route was replaced. A mode that
// needs the physical path and has none, or a failing required route, ends the process (status 1).
bool routenSetzen(Modus modus, const netz::Weg& weg, const std::string& stoppPfad, netz::Netz& netz);
// Undoes what `routenSetzen` did; failures are logged and the next step goes on.
void routenZurueck(Modus modus, bool defaultGeaendert, const netz::Weg& weg, netz::Netz& netz);

}  // namespace volltunnel
