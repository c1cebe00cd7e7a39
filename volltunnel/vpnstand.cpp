/*
 * Builds the JSON text of the VPN state file. rfc3339 formats the time stamp from local time and
 * its UTC offset, and vpnStandJson sorts its own copy of the entries and serializes them with an
 * ordered JSON type, so the keys keep insertion order.
 */
#include "vpnstand.hpp"


#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace volltunnel {

std::string rfc3339(std::time_t zeit) {
  std::tm lokal{};
  localtime_r(&zeit, &lokal);
  char puffer[40];
  std::strftime(puffer, sizeof puffer, "%Y-%m-%dT%H:%M:%S", &lokal);
  std::string r = puffer;
  long versatz = lokal.tm_gmtoff;
  if (versatz == 0) return r + "Z";
  char zone[32];
  long betrag = versatz < 0 ? -versatz : versatz;
  // tm_gmtoff counts seconds east of UTC: -16200 gives betrag 16200, which is 4 hours and 30
  // minutes, written "-04:30".
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", versatz < 0 ? '-' : '+', betrag / 3600, (betrag % 3600) / 60);
  return r + zone;
}

std::string vpnStandJson(std::vector<VpnStand> eintraege, std::time_t zeit) {
  std::sort(eintraege.begin(), eintraege.end(),
            [](const VpnStand& a, const VpnStand& b) { return a.dienst + a.server < b.dienst + b.server; });
  nlohmann::ordered_json vpns = nlohmann::ordered_json::array();
  for (const auto& e : eintraege) {
    nlohmann::ordered_json eintrag;
    eintrag["dienst"] = e.dienst;
    eintrag["server"] = e.server;
    vpns.push_back(std::move(eintrag));
  }
  nlohmann::ordered_json stand;
  stand["vpns"] = std::move(vpns);
  stand["zeit"] = rfc3339(zeit);
  // A dump indent of -1 means no white space at all.
  return stand.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace volltunnel
