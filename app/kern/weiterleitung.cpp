/*
 * Sets up and removes the two adb forwards through the injected runner. The guest port that worked
 * is recorded in Handy::gastPort, so the next setup and the removal use it.
 */
#include "weiterleitung.hpp"

#include "handy.hpp"

namespace velmora {
namespace {

std::string getrimmt(const std::string& s) {
  const char* leer = " \t\n\r\v\f";
  const auto a = s.find_first_not_of(leer);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(leer) - a + 1);
}

}  // namespace

bool richteWeiterleitungenEin(const std::string& adb, const std::string& serial, const Laeufer& lauf,
                              const Protokollierer& protokoll) {
  // The 1080 forward is tried only once, and its result is judged only after the guest port
  // search.
  const Ergebnis proxy = lauf(adb, {"-s", serial, "forward", "tcp:1080", "tcp:1080"}, 10);

  // The port that worked last time comes first, so a repeated setup keeps its local port.
  const int bisher = Handy::gastPort.load();
  const int kandidaten[] = {bisher, 8080, 18080, 18081, 18082, 28080};
  bool gast = false;
  std::string letzterFehler;
  for (int p : kandidaten) {
    const Ergebnis e = lauf(adb, {"-s", serial, "forward", "tcp:" + std::to_string(p), "tcp:8080"}, 10);
    letzterFehler = e.fehlerausgabe;
    if (e.status == 0) {
      // A setup that keeps 8080 again logs nothing.
      if (!(p == 8080 && Handy::gastPort.load() == 8080)) {
        protokoll("Gästeseite lokal auf Port " + std::to_string(p) + (p != 8080 ? " (8080 belegt)" : ""));
      }
      Handy::gastPort = p;
      gast = true;
      break;
    }
    // Only a taken local port is worth another candidate; anything else fails the same way.
    if (e.fehlerausgabe.find("already in use") == std::string::npos) break;
  }

  const bool proxyGut = proxy.status == 0;
  if (proxyGut && gast) return true;
  // Names the failed forwards and the trimmed error of one of them: the proxy's when it failed,
  // else the last error of the guest search. Example: the proxy works and the guest fails, giving
  // "adb forward scheitert: Gästeseite -- " plus that error.
  protokoll(std::string("adb forward scheitert: ") + (proxyGut ? "" : "1080 ") + (gast ? "" : "Gästeseite ") +
            "-- " + getrimmt(proxyGut ? letzterFehler : proxy.fehlerausgabe));
  return false;
}

void entferneWeiterleitungen(const std::string& adb, const std::string& serial, const Laeufer& lauf) {
  lauf(adb, {"-s", serial, "forward", "--remove", "tcp:1080"}, 5);
  // Uses the guest port that is current at removal time.
  lauf(adb, {"-s", serial, "forward", "--remove", "tcp:" + std::to_string(Handy::gastPort.load())}, 5);
}

}  // namespace velmora
