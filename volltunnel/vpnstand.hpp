// The VPN state file that the app's VPN survey reads: which servers the watcher routes.
#pragma once
#include <ctime>
#include <string>
#include <vector>

namespace volltunnel {

struct VpnStand {
  std::string dienst;  // "dienst": the service label
  std::string server;  // "server": the address
};

// Local time with seconds and numeric offset, "2026-04-03T09:05:07+02:00" ("Z" for UTC).
std::string rfc3339(std::time_t zeit);

// {"vpns":[{"dienst":…,"server":…},…],"zeit":…} without white space; the entries sorted by the
// bytes of label followed by address. Invalid UTF-8 in a label is replaced, never fatal.
std::string vpnStandJson(std::vector<VpnStand> eintraege, std::time_t zeit);

}  // namespace volltunnel
