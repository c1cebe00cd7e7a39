/*
 * Keeps the one process-wide counter set and turns it into a single readable status line.
 */
#include "zaehler.hpp"


namespace volltunnel {

Zaehler& zaehler() {
  // A function-local static is built on the first call, and the language makes that start-up safe
  // across threads, so every task shares this one set.
  static Zaehler z;
  return z;
}

std::string zaehlerZeile(const Zaehler& z) {
  // Reads each counter with its own default atomic load.
  auto l = [](const std::atomic<std::int64_t>& a) { return a.load(); };
  std::string zeile = "tcp: " + std::to_string(l(z.tcpAuf)) + " auf, " + std::to_string(l(z.tcpGescheitert)) +
                      " gescheitert, " + std::to_string(l(z.tcpOffen)) + " offen · udp: " +
                      std::to_string(l(z.udpBruecken)) + " Brücken, " + std::to_string(l(z.udpGescheitert)) +
                      " gescheitert, " + std::to_string(l(z.udpOffen)) + " offen, " +
                      std::to_string(l(z.datagrammeHin)) + "→ " + std::to_string(l(z.datagrammeZurueck)) +
                      "← Datagramme · dns: " + std::to_string(l(z.dnsOk)) + " ok, " +
                      std::to_string(l(z.dnsGescheitert)) + " gescheitert";
  return zeile;
}

}  // namespace volltunnel
