// Fuzzes the readers of the VPN watcher: whatever wg, lsof, netstat, ip, scutil, nmcli or a
// user's targets file may contain. The first byte picks the reader; the rest is its input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vpnquellen.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  if (groesse == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(daten + 1), groesse - 1);
  using namespace volltunnel;
  switch (daten[0] % 9) {
    case 0: wireguardEndpunkte(text); break;
    case 1: openvpnGegenstellen(text); break;
    case 2: vpnEndpunkteAusRouten(text, "198.18.0.2"); break;
    case 3: vpnEndpunkteAusIpRoute(text, "198.18.0.2", [](std::string_view s) { return !s.empty(); }); break;
    case 4: scutilDienste(text); break;
    case 5: scutilServer(text); break;
    case 6: nmcliDienste(text); break;
    case 7: nmcliServer(text); break;
    default: zieleAusText(text); break;
  }
  return 0;
}
