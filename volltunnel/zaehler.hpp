// The helper's ten traffic counters, shared by every task and changed only atomically.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

namespace volltunnel {

struct Zaehler {
  std::atomic<std::int64_t> tcpAuf{0};
  std::atomic<std::int64_t> tcpGescheitert{0};
  std::atomic<std::int64_t> tcpOffen{0};
  std::atomic<std::int64_t> udpBruecken{0};
  std::atomic<std::int64_t> udpGescheitert{0};
  std::atomic<std::int64_t> udpOffen{0};
  std::atomic<std::int64_t> datagrammeHin{0};
  std::atomic<std::int64_t> datagrammeZurueck{0};
  std::atomic<std::int64_t> dnsOk{0};
  std::atomic<std::int64_t> dnsGescheitert{0};
};

// The process-wide counters.
Zaehler& zaehler();

// "tcp: 0 auf, 0 gescheitert, 0 offen · udp: … · dns: 0 ok, 0 gescheitert"; the counters are
// loaded one after the other, so the line is not one instant's snapshot.
std::string zaehlerZeile(const Zaehler& z = zaehler());

}  // namespace volltunnel
