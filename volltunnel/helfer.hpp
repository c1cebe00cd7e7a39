// The helper's main task: start-up in its fixed order, the run loop, the teardown `rueckbau` and
// the complete stop. The VPN watcher and the watch plug in through `Erweiterungen`.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "maschine.hpp"

#include "netz/netz.hpp"
#include "optionen.hpp"
#include "routen.hpp"
#include "stoppdateien.hpp"

namespace volltunnel {

// What the watch is built from.
struct WacheAngaben {
  long pid = 0;           // -wache; 0 or less: no app check
  std::string proxy;      // -proxy
  bool vpnDurch = false;  // -vpn-durch
  bool defaultGeaendert = false;
};

// The parts the main task starts: the real front, engine and DNS forwarder, or fakes in tests.
class Teile {
 public:
  virtual ~Teile() = default;
  virtual std::error_code frontStarten(const std::string& lauschen, const std::string& proxy) = 0;
  virtual std::string frontAdresse() = 0;
  // On failure the engine's own fatal line.
  virtual std::optional<std::string> maschineStarten(const maschine::Konfiguration& konfiguration) = 0;
  virtual void maschineStoppen() = 0;
  virtual std::error_code dnsStarten(const std::string& proxy, const std::string& resolver,
                                     const std::string& lauschen) = 0;
  virtual std::set<std::string> utuns() { return netz::utuns(); }
};
std::unique_ptr<Teile> echteTeile();

struct Erweiterungen {
  // Starts the VPN watcher (tunnel gateway, state file, targets file) and returns its end, which
  // the complete stop calls after `rueckbau`. Without it no watcher runs.
  std::function<std::function<void()>(const std::string& gegenstelle, const std::string& standDatei,
                                      const std::string& zieleDatei)>
      vpnWaechterStarten;
  // Builds the watch; the run loop calls it every three seconds and stops on a non-empty reason.
  std::function<std::function<std::string()>(const WacheAngaben&)> wacheBauen;
  // The self-test with the physical interface (empty: no bound probe); returns the reason.
  std::function<std::string(const std::string&)> selbstpruefung;
  // Effective user ID (tests run as root and still want to see the refusal).
  std::function<unsigned()> effektiveNutzerId;
  netz::Netz* netz = nullptr;  // the system's when not set
  Teile* teile = nullptr;      // the real ones when not set
};

// What the teardown needs to know about the start-up.
struct Rueckbau {
  Modus modus = Modus::ueberlagerung;
  bool defaultGeaendert = false;
  netz::Weg weg;
  bool dnsSetzen = false;
  std::string dienst;
  std::string dnsVorher;
  StoppDateien dateien;
};

// A new utun name: up to 20 looks, `pause` apart, for a name missing from `vorher`; empty if none.
std::string neueUtun(const std::set<std::string>& vorher,
                     const std::function<std::set<std::string>()>& lesen = netz::utuns,
                     std::chrono::milliseconds pause = std::chrono::milliseconds(100));

// Routes, DNS and self-test (start-up after the interface got its addresses and the DNS
// forwarder runs): returns the teardown state and the self-test's reason (empty: passed).
struct Einrichtung {
  Rueckbau rueckbau;
  std::string grund;
};
Einrichtung netzEinrichten(const Optionen& optionen, netz::Netz& netz,
                           const std::function<std::string(const std::string&)>& selbstpruefung);

// Undoes routes and DNS, removes the markers and logs the counters line.
void rueckbau(const Rueckbau& r, netz::Netz& netz);

// From here on SIGTERM, SIGINT and SIGHUP are queued for the run loop instead of ending the process.
void signaleUebernehmen();
// The run loop: a tick every second; a stop file or a queued signal gives 0; every third tick
// (2, 5, 8, …) the watch, whose reason goes to the failure file and gives 3. The caller stops.
int laufschleife(const StoppDateien& dateien, const std::function<std::string()>& wache);

// "text" with backslash escapes.
std::string zitiert(const std::string& text);

// The whole life of the helper after the command line parsed; returns the exit status.
int helferLaufen(const Optionen& optionen, Erweiterungen erweiterungen);

}  // namespace volltunnel
