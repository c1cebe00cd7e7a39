/*
 * Drives the helper's whole life. `helferLaufen` checks for root and a stop file, then starts the
 * SOCKS front, the engine and the DNS forwarder through `Teile`. It configures the new utun, sets
 * routes and DNS, and runs the self-test. `laufschleife` then ticks once a second until a signal,
 * the stop file or a failing watch. `rueckbau` restores routes and DNS, after which the process
 * leaves through `_Exit`. `Erweiterungen` can inject the network, user id, self-test, watcher and
 * watch. `signalRohr` is shared state: the signal handler writes to it and the loop reads from it.
 */
#include "helfer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "befehle.hpp"
#include "dnsweiterleiter.hpp"
#include "einstellungen.hpp"
#include "maschine.hpp"
#include "protokoll.hpp"
#include "selbstpruefung.hpp"
#include "socksfront.hpp"
#include "zaehler.hpp"

namespace volltunnel {
namespace {

constexpr const char* frontAdresse = "127.0.0.1:1085";
constexpr const char* geraet = "tun://utun233";
constexpr const char* ersatzName = "utun233";
constexpr const char* dnsAdresse = "127.0.0.1";

// Stops at the first failing command, because `muss` ends through `fatal`.
void alleMuss(const std::vector<Befehl>& befehle) {
  for (const auto& b : befehle) muss(b);
}
// Runs every command; failures are only logged.
void alleKann(const std::vector<Befehl>& befehle) {
  for (const auto& b : befehle) kann(b);
}

// Signals arrive through a pipe: the handler only writes the number, the main task reads it.
int signalRohr[2] = {-1, -1};

// Only `write` is used inside the handler, and errno is restored so the interrupted code sees its
// own value. The pipe is non-blocking, so a full pipe drops the byte instead of blocking.
void signalAuffangen(int sig) {
  int gesichert = errno;
  unsigned char s = static_cast<unsigned char>(sig);
  // A full pipe means a signal is already pending; one is all the loop needs.
  [[maybe_unused]] auto n = ::write(signalRohr[1], &s, 1);
  errno = gesichert;
}

}  // namespace

void signaleUebernehmen() {
  // Once the pipe exists, a further call does nothing.
  if (signalRohr[0] >= 0) return;
  if (::pipe2(signalRohr, O_CLOEXEC | O_NONBLOCK) != 0) fatal(std::string("Signal-Rohr: ") + std::strerror(errno));
  struct sigaction sa {};
  sa.sa_handler = signalAuffangen;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART resumes interrupted system calls; the wait below still copes with EINTR.
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
}

namespace {

std::string signalText(int sig) {
  switch (sig) {
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    default: return "signal " + std::to_string(sig);
  }
}

// Waits until `bis` or a signal; returns the signal or 0.
int wartenAufTaktOderSignal(std::chrono::steady_clock::time_point bis) {
  for (;;) {
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(bis - std::chrono::steady_clock::now()).count();
    if (rest < 0) rest = 0;
    pollfd p{signalRohr[0], POLLIN, 0};
    // The extra millisecond covers the fraction dropped by `duration_cast`: 999.6 ms left gives
    // 999 and waits 1000.
    int n = ::poll(&p, 1, static_cast<int>(rest) + (rest > 0 ? 1 : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      unsigned char s = 0;
      if (::read(signalRohr[0], &s, 1) == 1) return s;
    }
    // An early wake without a signal loops again; 0 comes only once `bis` has passed.
    if (std::chrono::steady_clock::now() >= bis) return 0;
  }
}

// `_Exit` runs no destructors or atexit handlers, so buffered output is flushed first.
[[noreturn]] void prozessEnde(int status) {
  // The front, the bridges, the forwarder and the watcher's loop are not waited for.
  std::fflush(nullptr);
  std::_Exit(status);
}

class EchteTeile final : public Teile {
 public:
  std::error_code frontStarten(const std::string& lauschen, const std::string& proxy) override {
    return front_.starten(lauschen, proxy);
  }
  std::string frontAdresse() override { return front_.adresse(); }
  std::optional<std::string> maschineStarten(const maschine::Konfiguration& konfiguration) override {
    maschine_.einfuegen(konfiguration);
    return maschine_.start();
  }
  void maschineStoppen() override { maschine_.stopp(); }
  std::error_code dnsStarten(const std::string& proxy, const std::string& resolver,
                             const std::string& lauschen) override {
    return dns_.starten(proxy, resolver, lauschen);
  }

 private:
  SocksFront front_;
  maschine::Maschine maschine_;
  DnsWeiterleiter dns_;
};

}  // namespace

std::unique_ptr<Teile> echteTeile() { return std::make_unique<EchteTeile>(); }

// For example, a"b followed by a newline becomes "a\"b\n", byte 0x01 becomes \x01, and bytes from
// 0x80 upward pass unchanged.
std::string zitiert(const std::string& text) {
  std::string aus = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': aus += "\\\""; break;
      case '\\': aus += "\\\\"; break;
      case '\n': aus += "\\n"; break;
      case '\r': aus += "\\r"; break;
      case '\t': aus += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char puffer[8];
          std::snprintf(puffer, sizeof puffer, "\\x%02x", c);
          aus += puffer;
        } else {
          aus += static_cast<char>(c);
        }
    }
  }
  return aus + "\"";
}

// Compares up to 20 readings against the earlier set and returns the first new name, or empty.
// With a 100 ms pause it gives up after about 2 s.
std::string neueUtun(const std::set<std::string>& vorher, const std::function<std::set<std::string>()>& lesen,
                     std::chrono::milliseconds pause) {
  for (int versuch = 0; versuch < 20; ++versuch) {
    for (const auto& name : lesen())
      if (!vorher.count(name)) return name;
    std::this_thread::sleep_for(pause);
  }
  return {};
}

Einrichtung netzEinrichten(const Optionen& o, netz::Netz& netz,
                           const std::function<std::string(const std::string&)>& selbstpruefung) {
  Einrichtung e;
  Rueckbau& r = e.rueckbau;
  r.modus = modusWaehlen(o.nurVpn, o.vpnDurch);
  r.dnsSetzen = o.dnsSetzen;
  r.dienst = o.dienst;
  r.dateien.stopp = o.stopp;

  // The current way is read before `routenSetzen` changes the routes.
  r.weg = standardWeg(netz);
  r.defaultGeaendert = routenSetzen(r.modus, r.weg, o.stopp, netz);
  // Read before being overwritten, so `rueckbau` and the running file can restore it.
  r.dnsVorher = netz.dnsLesen(o.dienst);
  if (o.dnsSetzen) alleKann(netz.dnsSetzen(o.dienst, {dnsAdresse}));
  protokoll(std::string("Routen gesetzt (via ") + tunnelGateway + "), DNS " + o.dienst + " bleibt " +
            zitiert(r.dnsVorher) + " (Weiterleiter " + dnsAdresse + ":53 bereit)");

  // In the VPN-only mode nothing else goes into the tunnel, so the self-test's target is routed
  // there for the length of the test.
  const bool nurVpn = r.modus == Modus::nurVpn;
  if (nurVpn) alleKann(netz.hostRouteSetzen(pruefAdresse(), tunnelGateway));
  // Only the overlay mode hands the self-test the original interface.
  e.grund = selbstpruefung(r.modus == Modus::ueberlagerung ? r.weg.schnittstelle : std::string());
  // Removed whether the test passed or not.
  if (nurVpn) alleKann(netz.hostRouteEntfernen(pruefAdresse(), tunnelGateway));
  return e;
}

void rueckbau(const Rueckbau& r, netz::Netz& netz) {
  routenZurueck(r.modus, r.defaultGeaendert, r.weg, netz);
  // The saved DNS text is split at white space back into single servers.
  if (r.dnsSetzen) alleKann(netz.dnsSetzen(r.dienst, woerter(r.dnsVorher)));
  dateiLoeschen(r.dateien.laeuft());
  dateiLoeschen(r.dateien.stopp);
  protokoll("Rückbau fertig · Bilanz: " + zaehlerZeile());
}

int helferLaufen(const Optionen& o, Erweiterungen erw) {
  // Without an injected network, the system one is used.
  netz::Netz& netz = erw.netz ? *erw.netz : netz::systemNetz();
  unsigned euid = erw.effektiveNutzerId ? erw.effektiveNutzerId() : ::geteuid();
  if (euid != 0) fatal("braucht root (utun, Routen)");
  if (o.stopp.empty()) fatal("-stopp fehlt");
  StoppDateien dateien{o.stopp};
  // An old stop file would end the loop on its first tick.
  dateiLoeschen(dateien.stopp);

  // Held for the life of the process and never destroyed: every end goes through _Exit.
  Teile& teile = erw.teile ? *erw.teile : *echteTeile().release();
  if (auto ec = teile.frontStarten(frontAdresse, o.proxy)) fatal("SOCKS-Vorsatz: " + ec.message());
  protokoll("Vorsatz " + teile.frontAdresse() + " → Handy " + o.proxy);

  // Taken before the engine starts, so `neueUtun` can spot the device it creates.
  std::set<std::string> vorher = teile.utuns();
  // No clean-up is registered yet, so the failure is logged fatally without stopping anything.
  if (auto fehler = teile.maschineStarten({geraet, "socks5://" + teile.frontAdresse(), o.mtu, "warning"}))
    protokollFatal(*fehler);
  // From here on, every `fatal` stops the engine first.
  beiFatal([&teile] { teile.maschineStoppen(); });

  std::string name = neueUtun(vorher, [&teile] { return teile.utuns(); });
  // Used when no new utun appeared within the attempts.
  if (name.empty()) name = ersatzName;
  protokoll("utun " + name + " steht, Proxy " + o.proxy);
  alleMuss(netz.schnittstelleEinrichten(name, tunnelAdresse, tunnelGateway));

  // The forwarder sends its queries to the self-test's address.
  if (auto ec = teile.dnsStarten(o.proxy, pruefAdresse(), std::string(dnsAdresse) + ":53"))
    fatal("DNS-Weiterleiter: " + ec.message());

  auto pruefung = erw.selbstpruefung ? erw.selbstpruefung : [](const std::string& s) { return selbstpruefung(s); };
  Einrichtung e = netzEinrichten(o, netz, pruefung);
  const Rueckbau& r = e.rueckbau;
  // A failed self-test leaves the reason in the failure file, undoes the setup, stops the engine
  // and exits with status 2.
  if (!e.grund.empty()) {
    protokoll("Selbstprüfung gescheitert: " + e.grund + " -- baue zurück");
    dateiSchreiben(dateien.fehler(), e.grund);
    rueckbau(r, netz);
    teile.maschineStoppen();
    prozessEnde(2);
  }
  dateiLoeschen(dateien.fehler());

  std::function<void()> waechterEnde;
  if (erw.vpnWaechterStarten) waechterEnde = erw.vpnWaechterStarten(tunnelGateway, dateien.vpnsJson(), dateien.ziele());
  // The running file holds the utun name and the earlier DNS, one line each.
  dateiSchreiben(dateien.laeuft(), name + "\n" + r.dnsVorher + "\n");
  protokoll("Selbstprüfung bestanden, Volltunnel aktiv");

  // Until this call, signals keep whatever handling the process already had.
  signaleUebernehmen();
  std::function<std::string()> wache;
  if (erw.wacheBauen) wache = erw.wacheBauen({o.wache, o.proxy, o.vpnDurch, r.defaultGeaendert});

  // Whatever ended the loop, the same teardown follows and its status becomes the exit status.
  int status = laufschleife(dateien, wache);
  // Complete stop: teardown, the watcher (its host routes and state file), the engine.
  rueckbau(r, netz);
  if (waechterEnde) waechterEnde();
  teile.maschineStoppen();
  prozessEnde(status);
}

int laufschleife(const StoppDateien& dateien, const std::function<std::string()>& wache) {
  // Ticks are spaced from this start, so a wait that returns late does not shift the next tick.
  auto faellig = std::chrono::steady_clock::now();
  for (long takt = 0;; ++takt) {
    faellig += std::chrono::seconds(1);
    // A slow watch must not make ticks pile up: at most one is made up at once.
    if (auto jetzt = std::chrono::steady_clock::now(); faellig + std::chrono::seconds(1) < jetzt) faellig = jetzt;
    if (int sig = wartenAufTaktOderSignal(faellig)) {
      protokoll("Signal " + signalText(sig));
      return 0;
    }
    if (eintragDa(dateien.stopp)) {
      protokoll("Stopp-Datei da");
      return 0;
    }
    // The watch runs on ticks 2, 5, 8 and so on, so about every 3 s.
    if (takt % 3 == 2 && wache) {
      std::string grund = wache();
      if (!grund.empty()) {
        protokoll("Wache: " + grund + " -- baue zurück");
        dateiSchreiben(dateien.fehler(), grund);
        // The failure file holds the reason, and status 3 becomes the exit status in
        // `helferLaufen`.
        return 3;
      }
    }
  }
}

}  // namespace volltunnel
