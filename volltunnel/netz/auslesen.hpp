// Parsers for the outputs of the routing tools. Pure functions, so recorded outputs test them.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netz/netz.hpp"

namespace volltunnel::netz {

bool istIpAdresse(std::string_view text);  // IPv4 or IPv6
bool istIpv4(std::string_view text);

// The value after "schluessel" (e.g. "gateway:") on trimmed lines of `route -n get`; the first
// such line when `ersteZeile`, otherwise the last one.
std::string routeGetWert(std::string_view ausgabe, std::string_view schluessel, bool ersteZeile);
// Gateway and interface from `route -n get default` (a later line of the same kind wins).
Weg wegAusRouteGet(std::string_view ausgabe);
// The first "default" line of `netstat -rn -f inet` with an IP gateway and a physical interface.
Weg wegAusNetstat(std::string_view ausgabe, const std::function<bool(std::string_view)>& physisch);

// One line of `ip route show`.
struct IpRoute {
  std::string ziel;    // "default", "10.0.0.0/24", "203.0.113.7"
  std::string via;     // gateway, may be empty
  std::string dev;     // interface, may be empty
  std::string metrik;  // may be empty
  std::vector<std::string> woerter;  // the whole line, word by word
};
std::vector<IpRoute> ipRoutenLesen(std::string_view ausgabe);
// The first default line with an IP gateway and a physical interface.
Weg wegAusIpRoute(std::string_view ausgabe, const std::function<bool(std::string_view)>& physisch);

// The words of `networksetup -getdnsservers` joined by single spaces, empty for "There aren't any".
std::string dnsAusNetworksetup(std::string_view ausgabe);
// The servers of `resolvectl dns LINK` ("Link 2 (en0): 192.0.2.1 192.0.2.2").
std::string dnsAusResolvectl(std::string_view ausgabe);

}  // namespace volltunnel::netz
