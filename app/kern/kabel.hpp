// The controller: the one model object that drives the cable connection step by step.
//
// Two faces:
//  - published properties (`Anzeige`), written only on the main thread (through `main`),
//    observed by the user interface;
//  - connection state, read and written only on the serial work queue `q` ("kabel.takt"),
//    where a timer runs `schritt` every 3 seconds.
// Everything outside (settings, main thread, paths, tools) comes in through
// `KabelUmgebung`, so tests build a controller of their own and drain the main queue by hand.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "antwort.hpp"
#include "browser.hpp"
#include "plattform/einstellungen.hpp"
#include "plattform/hauptfaden.hpp"
#include "plattform/warteschlange.hpp"
#include "protokoll.hpp"
#include "standdienst.hpp"
#include "variante.hpp"
#include "volltunnel.hpp"
#include "werkzeugpfade.hpp"

namespace velmora {

// What the controller needs from its surroundings.
struct KabelUmgebung {
  Einstellungen* einstellungen = nullptr;  // not owned; must outlive the controller
  Hauptfaden* hauptfaden = nullptr;        // not owned; must outlive the controller
  std::string heim;                        // the user's home directory
  std::string protokollPfad;
  std::string standPfad;
  std::string stoppPfad;                   // stop path S of the helper
  std::string volltunnelProtokollPfad;
  std::string ressourcen;                  // the app's resource folder (helper, optional adb)
  bool bundleB2B = false;                  // the corporate edition
  std::string rechnerName;                 // "Mac" when empty
  // Where adb may be, in the order tried; asked afresh on every search.
  std::function<std::vector<std::string>()> adbKandidaten;
  Werkzeugpfade werkzeuge;
  std::uint16_t standPort = 1081;
  std::chrono::milliseconds ersterSchritt{200};
  std::chrono::milliseconds schrittAbstand{3000};
  std::chrono::milliseconds etikettAbstand{4000};

  // The surroundings of the real app: the platform's settings, paths and bundle facts, and
  // the main thread set by `hauptfadenSetzen` (by default the plain loop `prozessSchleife`).
  static KabelUmgebung prozess();
  static void hauptfadenSetzen(Hauptfaden& hauptfaden);  // before the first `Kabel::gemeinsam`
  static Hauptschleife& prozessSchleife();
};

class Kabel {
 public:
  // The connection phase the user sees; only `proxyFehler` carries a text.
  struct Phase {
    enum class Art { proxyFehler, start, keinAdb, keinHandy, nichtAutorisiert, weitergabeAus, wartetAufHandy,
                     abgelehnt, pruefung, faehrt };
    Art art = Art::start;
    std::string fehler;  // the text of a proxyFehler

    static Phase proxyFehler(std::string text) { return {Art::proxyFehler, std::move(text)}; }
    static const Phase start, keinAdb, keinHandy, nichtAutorisiert, weitergabeAus, wartetAufHandy, abgelehnt,
        pruefung, faehrt;

    std::string text() const;  // display text, also logged when the phase is entered
    bool istProxyFehler() const { return art == Art::proxyFehler; }
    bool operator==(const Phase& o) const { return art == o.art && (art != Art::proxyFehler || fehler == o.fehler); }
  };

  // The published properties: main thread only.
  struct Anzeige {
    Phase phase = Phase::start;
    std::string handy;
    std::string klasse;
    bool notlage = false;
    std::vector<std::string> gleise;
    std::string menge;
    std::string rettung;
    std::string austritt;
    bool proxyGesetzt = false;
    std::string meldung;
    bool proxyAutomatisch = true;
    bool experte = false;
    bool volltunnelAn = false;
    bool volltunnelLaeuft = false;
    std::string profil = "reise";
    bool vpnDurch = false;
    bool nurVPN = false;
    std::vector<Browser::Fund> browserOhne;
    bool browserHinweisWeg = false;
    std::string symbol = "cable.connector.slash";
    std::string kurz;
    std::vector<std::string> vpnsGesichert;
    std::vector<std::string> vpnsOffen;
    std::vector<std::string> vorbei;
    std::vector<std::string> durch;

    bool operator==(const Anzeige&) const = default;
  };
  using Beobachter = std::function<void(const Anzeige& alt, const Anzeige& neu)>;

  explicit Kabel(KabelUmgebung umgebung);
  ~Kabel();
  Kabel(const Kabel&) = delete;
  Kabel& operator=(const Kabel&) = delete;

  // The single controller of the process, created on first use with `KabelUmgebung::prozess()`.
  static Kabel& gemeinsam();

  // ---- Public operations ----------------------------------------------------------------

  // Main thread, once: label timer, start clean-up, status service, step timer.
  void start();
  // Runs the clean-up (full tunnel, system proxy, port forwards) synchronously on the work
  // queue. Returns false without doing anything when called from the work queue itself.
  bool aufraeumen();
  // Appends a line to the app log (any thread).
  void protokoll(const std::string& text);
  std::string letzteZeile() const { return protokoll_.letzteZeile(); }
  Protokoll& log() { return protokoll_; }

  // Adopts the stored profile and full-tunnel settings (main thread).
  void profilUebernehmen();

  // Setters of published properties with their change handlers (main thread).
  void setzeProfil(const std::string& profil);
  void setzeExperte(bool an);
  void setzeProxyAutomatisch(bool an);
  void setzeVolltunnelAn(bool an);
  void setzeVpnDurch(bool an);
  void setzeNurVPN(bool an);
  void setzeBrowserHinweisWeg(bool weg);
  // Menu buttons (main thread; they enqueue their work on `q`).
  void proxyUmschalten();
  void zeltrixHinzufuegen(const Browser::Fund& fund);

  // ---- Published properties --------------------------------------------------------------

  const Anzeige& anzeige() const { return anzeige_; }  // main thread
  Anzeige anzeigeJetzt() const;                         // any thread: a copy of the current values
  // Changes published properties (main thread); observers hear of every real change.
  void aendere(const std::function<void(Anzeige&)>& aenderung);
  void beobachte(Beobachter beobachter);

  // The current edition of this controller's settings.
  Variante variante() const { return Variante::aktuell(*einstellungen, bundleB2B); }

  // ---- Main thread ----------------------------------------------------------------------

  // Label refresh (every 4 seconds): `symbol` and the rotating `kurz`.
  void etikettAuffrischen();

  // ---- Work queue `q` only (tests call them through `q.sync`) ------------------------------

  void schritt();
  // The helper took itself down: its running marker is gone while we believe it runs.
  void helferWache();
  void setze(const Phase& p);
  void verloren();
  // Hands the block to the main thread and returns at once; posts run in order. A block
  // still queued when the controller is gone does not run.
  void main(std::function<void()> block);

  // Which periodic jobs are due at step `tick` (already counted for this step).
  struct Faellig {
    bool bericht = false;        // report upload
    bool verbindungen = false;   // connection survey
    bool vpns = false;           // VPN survey
    bool browser = false;        // browser scan
    bool operator==(const Faellig&) const = default;
  };
  static Faellig faellig(std::int64_t tick, bool antwort, bool vpnEdition, bool experteIntern,
                         bool proxyGesetztIntern);

  // Connection state machine (one run per step).
  void schrittInnen();
  // Port forwards to the phone for this adb and serial; sets `forwards` and the guest port.
  void forwardsEinrichten(const std::string& adbPfad, const std::string& serialNummer);
  // Status texts of the menu from the phone's answer.
  void zeigeStatus(const Antwort& antwort);
  // State file and status service snapshot.
  void schreibeStand(const Phase& phase, const std::optional<Antwort>& antwort);
  static std::string mengeText(std::int64_t bytes);
  // Diagnostics report to the phone.
  void berichteSenden();
  // VPN and connection survey.
  void messeVerbindungen();
  void vpnsLesen();
  // System proxy.
  void proxyAn();
  void proxyWeg();
  // Full tunnel.
  void volltunnelNachziehen();
  void volltunnelWeg();

  // Change handlers (main thread), run by the setters above.
  void volltunnelAnGeaendert(bool alt);
  void vpnDurchGeaendert();
  void nurVPNGeaendert();

  // ---- Fields ---------------------------------------------------------------------------
  // Fixed after creation, readable anywhere:
  const KabelUmgebung umgebung;
  Einstellungen* const einstellungen;
  const bool bundleB2B;
  std::string id;    // this Mac's stable identity towards the phone
  std::string name;  // this Mac's display name towards the phone

  // Queue copies of settings and other private state (see each comment for its thread):
  bool volltunnelOhneSpeichern = false;  // main thread: a change of volltunnelAn is not stored
  bool vpnDurchIntern = false;           // queue
  bool nurVPNIntern = false;             // queue
  bool volltunnelAnIntern = false;       // queue
  Volltunnel volltunnel;                 // the launcher
  std::int64_t rotation = 0;             // main thread: label refresh counter
  std::vector<std::string> vpnZieleIntern;  // queue: VPN servers sent with each registration
  bool experteIntern = false;            // queue
  std::int64_t tick = 0;                 // queue: steps done
  std::optional<std::uint64_t> takt;     // the step timer, once started
  std::optional<std::string> adb;        // queue: path of adb once found
  std::optional<std::string> serial;     // queue: serial of the phone in use
  bool forwards = false;                 // queue: both forwards in place
  std::optional<std::string> dienst;     // queue: network service this run set the proxy on
  bool zuletztGueltig = false;           // queue: the path through the phone is proven
  std::optional<Antwort> letzteAntwort;  // queue: the phone's answer of this step
  Standdienst standdienst;               // the local status service
  std::string austrittIntern;            // queue: exit address
  bool proxyGesetztIntern = false;       // queue: this run switched the system proxy on
  Phase phaseIntern = Phase::start;      // queue
  bool volltunnelStartet = false;        // queue: a helper start is in progress
  std::int64_t mengeVorher = 0;          // queue: byte total at the previous status
  std::optional<std::chrono::steady_clock::time_point> mengeZeit;  // queue
  double letzteRate = 0;                 // queue: bytes per second

 private:
  void startAufraeumen();
  void browserSuche();
  void erstelleAusEinstellungen();

  Protokoll protokoll_;
  Hauptfaden* const hauptfaden_;
  mutable std::mutex anzeigeSperre_;  // the main thread writes, other threads read copies
  Anzeige anzeige_;
  std::vector<Beobachter> beobachter_;
  std::optional<std::uint64_t> etikettTakt_;
  std::shared_ptr<int> lebt_ = std::make_shared<int>(0);  // posts to main check it

 public:
  // Declared last: destroyed first, so no queued block outlives the fields it uses.
  Warteschlange volltunnelQ{"volltunnel.start"};
  Warteschlange q{"kabel.takt"};
};

inline const Kabel::Phase Kabel::Phase::start{Art::start, {}};
inline const Kabel::Phase Kabel::Phase::keinAdb{Art::keinAdb, {}};
inline const Kabel::Phase Kabel::Phase::keinHandy{Art::keinHandy, {}};
inline const Kabel::Phase Kabel::Phase::nichtAutorisiert{Art::nichtAutorisiert, {}};
inline const Kabel::Phase Kabel::Phase::weitergabeAus{Art::weitergabeAus, {}};
inline const Kabel::Phase Kabel::Phase::wartetAufHandy{Art::wartetAufHandy, {}};
inline const Kabel::Phase Kabel::Phase::abgelehnt{Art::abgelehnt, {}};
inline const Kabel::Phase Kabel::Phase::pruefung{Art::pruefung, {}};
inline const Kabel::Phase Kabel::Phase::faehrt{Art::faehrt, {}};

}  // namespace velmora
