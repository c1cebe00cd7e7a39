// The controller's core: creation from the settings, start, the step and its periodic
// jobs, the phase setter, the loss routine, the hand-off to the main thread, the clean-up
// and the menu-bar label.
#include "kabel.hpp"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "handy.hpp"
#include "systemproxy.hpp"
#include "text.hpp"
#include "werkzeuge.hpp"

namespace velmora {

namespace {

// A random UUID (version 4) in its canonical text form, lower case.
std::string neueUuid() {
  std::random_device zufall;
  unsigned char b[16];
  for (auto& x : b) x = static_cast<unsigned char>(zufall() & 0xFF);
  // Sets the version nibble to 4 and the top two bits of byte 8 to binary 10, as version 4 UUIDs
  // require.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 0x0F];
  }
  return s;
}

std::string dateiText(const std::string& pfad) {
  std::ifstream ein(pfad, std::ios::binary);
  // A missing or unreadable file gives an empty text; the content is read as raw bytes and then
  // made valid UTF-8.
  if (!ein) return {};
  std::stringstream s;
  s << ein.rdbuf();
  return text::utf8Bereinigt(s.str());
}

}  // namespace

std::string Kabel::Phase::text() const {
  switch (art) {
    // Only this phase carries its own text; every other one has a fixed message.
    case Art::proxyFehler: return fehler;
    case Art::start: return "Starte …";
    case Art::keinAdb:
      return "adb nicht gefunden — Android-Platform-Tools installieren (brew install --cask android-platform-tools)";
    case Art::keinHandy: return "Kein Handy am Kabel — USB-Debugging an?";
    case Art::nichtAutorisiert: return "Am Handy „USB-Debugging zulassen“ bestätigen";
    case Art::weitergabeAus: return "In Velmora: 2. oder 1. Klasse, Weitergabe an, Losfahren";
    case Art::wartetAufHandy: return "Warte auf das Ja am Handy …";
    case Art::abgelehnt: return "Am Handy abgelehnt";
    case Art::pruefung: return "Prüfe den Weg durch das Handy …";
    case Art::faehrt: return "Fährt mit";
  }
  // Reached only for a value outside the enumerators, which yields an empty text.
  return {};
}

// ---- Creation --------------------------------------------------------------------------

Kabel::Kabel(KabelUmgebung u)
    : umgebung(std::move(u)),
      einstellungen(umgebung.einstellungen),
      bundleB2B(umgebung.bundleB2B),
      volltunnel(umgebung.stoppPfad, umgebung.volltunnelProtokollPfad, umgebung.ressourcen),
      standdienst(umgebung.standPort),
      protokoll_(umgebung.protokollPfad),
      hauptfaden_(umgebung.hauptfaden) {
  // Runs after the members above are built, since it reads einstellungen and writes anzeige_; the
  // settings' notice is logged afterwards.
  erstelleAusEinstellungen();
  if (auto h = einstellungen->hinweis()) protokoll(*h);
}

void Kabel::erstelleAusEinstellungen() {
  Einstellungen& e = *einstellungen;
  // The id is created once and stored, so later starts reuse the same UUID toward the phone.
  if (auto gespeichert = e.text("kabel.id")) {
    id = *gespeichert;
  } else {
    id = neueUuid();
    e.setze("kabel.id", id);
  }
  name = umgebung.rechnerName.empty() ? "Mac" : umgebung.rechnerName;

  // In the VPN edition full tunnel, VPN pass-through and VPN-only default to on; saved settings
  // still take precedence.
  const bool vpnEdition = variante() == Variante::vpn;
  Anzeige& a = anzeige_;
  a.profil = e.text("profil").value_or(bundleB2B ? "vpn" : "reise");
  a.proxyAutomatisch = e.wahrheit("proxy.automatisch").value_or(true);
  a.experte = e.wahrheit("experte").value_or(false);
  a.volltunnelAn = e.wahrheit("volltunnel").value_or(vpnEdition);
  a.vpnDurch = e.wahrheit("vpnDurch").value_or(vpnEdition);
  a.nurVPN = e.wahrheit("nurVPN").value_or(vpnEdition);
  a.browserHinweisWeg = e.wahrheit("browser.hinweisWeg").value_or(false);
  // The Intern copies are what the step reads; anzeige_ holds the published values.
  experteIntern = a.experte;
  volltunnelAnIntern = a.volltunnelAn;
  vpnDurchIntern = a.vpnDurch;
  nurVPNIntern = a.nurVPN;
}

Kabel::~Kabel() {
  // Stops the label timer first, then expires lebt_ so blocks already posted through main or the
  // timer skip their work instead of touching this object, and only then halts both queues.
  if (etikettTakt_) hauptfaden_->abbestellen(*etikettTakt_);
  lebt_.reset();
  q.anhalten();
  volltunnelQ.anhalten();
}

Kabel& Kabel::gemeinsam() {
  // Created on the first call and destroyed at process exit.
  static Kabel kabel(KabelUmgebung::prozess());
  return kabel;
}

// ---- Published properties ----------------------------------------------------------------

Kabel::Anzeige Kabel::anzeigeJetzt() const {
  std::lock_guard lock(anzeigeSperre_);
  return anzeige_;
}

void Kabel::aendere(const std::function<void(Anzeige&)>& aenderung) {
  Anzeige alt;
  {
    std::lock_guard lock(anzeigeSperre_);
    alt = anzeige_;
    aenderung(anzeige_);
    // No observer is called when the change leaves the display equal; observers run outside the
    // lock and receive the old and the new state.
    if (alt == anzeige_) return;
  }
  for (const auto& b : beobachter_) b(alt, anzeige_);
}

void Kabel::beobachte(Beobachter beobachter) { beobachter_.push_back(std::move(beobachter)); }

void Kabel::main(std::function<void()> block) {
  // Holding only a weak reference lets the posted block tell that the controller was destroyed
  // before it ran.
  std::weak_ptr<int> lebt = lebt_;
  hauptfaden_->post([lebt, block = std::move(block)] {
    if (lebt.lock()) block();
  });
}

void Kabel::protokoll(const std::string& text) { protokoll_.schreibe(text); }

// ---- Start -------------------------------------------------------------------------------

void Kabel::start() {
  std::weak_ptr<int> lebt = lebt_;
  // The label is refreshed on the main thread at the environment's interval.
  etikettTakt_ = hauptfaden_->wiederholen(umgebung.etikettAbstand, [this, lebt] {
    if (lebt.lock()) etikettAuffrischen();
  });
  // Queued before the step timer exists, so it always runs before the first step.
  q.post([this] { startAufraeumen(); });
  standdienst.start();
  // The first step comes after ersterSchritt, then one every schrittAbstand.
  takt = q.takt(umgebung.ersterSchritt, umgebung.schrittAbstand, [this] { schritt(); });
}

void Kabel::startAufraeumen() {
  // A service saved from an earlier run means its system proxy may still be set, so it is removed
  // before any step.
  if (auto alterDienst = einstellungen->text("proxy.dienst")) {
    SystemProxy::entfernen(*einstellungen, umgebung.werkzeuge, *alterDienst);
  }
  std::error_code ec;
  // A filesystem error counts as no marker, and the helper is then left alone.
  if (std::filesystem::exists(volltunnel.laeuftPfad(), ec)) volltunnel.stopp();
}

// ---- The step ----------------------------------------------------------------------------

Kabel::Faellig Kabel::faellig(std::int64_t t, bool antwort, bool vpnEdition, bool experte, bool proxyGesetzt) {
  Faellig f;
  // Example: t = 100 sends a report only if this step got an answer; t = 10 also measures
  // connections for an expert with the proxy set and reads VPNs in the VPN edition or for an
  // expert; browsers are searched at t = 1, 11, 21 and so on.
  f.bericht = t % 100 == 0 && antwort;
  f.verbindungen = experte && proxyGesetzt && t % 5 == 0;
  f.vpns = (vpnEdition || experte) && t % 2 == 0;
  f.browser = t % 10 == 1;
  return f;
}

void Kabel::schritt() {
  // Cleared first so the status file and the schedule only see an answer from this step.
  letzteAntwort.reset();
  schrittInnen();
  schreibeStand(phaseIntern, letzteAntwort);
  // The counter rises before the schedule check, so the first step uses t = 1 and runs the browser
  // search.
  ++tick;
  const Faellig jetzt =
      faellig(tick, letzteAntwort.has_value(), variante() == Variante::vpn, experteIntern, proxyGesetztIntern);
  if (jetzt.bericht) berichteSenden();
  helferWache();
  if (jetzt.verbindungen) messeVerbindungen();
  if (jetzt.vpns) vpnsLesen();
  if (jetzt.browser) browserSuche();
}

// The helper took itself down (its running marker is gone while we believe it runs).
void Kabel::helferWache() {
  std::error_code ec;
  // Nothing to do unless the helper is believed to run and its marker file is gone.
  if (!volltunnel.laeuft || std::filesystem::exists(volltunnel.laeuftPfad(), ec)) return;
  volltunnel.stopp();
  const std::string grund = text::ohneWeissraum(dateiText(volltunnel.fehlerPfad()));
  protokoll("Volltunnel: Helfer hat sich zurückgebaut" + (grund.empty() ? "" : " — " + grund));
  const std::string meldung =
      "Volltunnel hat sich zurückgebaut" + (grund.empty() ? std::string(" (kein Netz durch den Tunnel)") : ": " + grund);
  // The display and the stored setting are changed on the main thread.
  main([this, meldung] {
    aendere([](Anzeige& a) { a.volltunnelLaeuft = false; });
    setzeVolltunnelAn(false);
    aendere([&](Anzeige& a) { a.meldung = meldung; });
  });
}

void Kabel::browserSuche() {
  std::vector<Browser::Fund> ohne;
  for (auto& f : Browser::finden(umgebung.heim)) {
    // Only browsers without the extension are kept; the comparison below uses Fund's equality,
    // which looks at bundle and extension state only.
    if (!f.zeltrix) ohne.push_back(std::move(f));
  }
  main([this, ohne = std::move(ohne)] {
    if (anzeige_.browserOhne != ohne) aendere([&](Anzeige& a) { a.browserOhne = ohne; });
  });
}

void Kabel::setze(const Phase& p) {
  phaseIntern = p;
  // Posted to the queue, so the report goes out after the current step rather than in the middle
  // of it.
  if (p.istProxyFehler() && letzteAntwort) q.post([this] { berichteSenden(); });
  protokoll(p.text());
  main([this, p] {
    if (!(anzeige_.phase == p)) aendere([&](Anzeige& a) { a.phase = p; });
  });
}

void Kabel::verloren() {
  // Drops everything that depended on the phone: tunnel, proxy, exit address and the displayed
  // class, rescue and line data.
  zuletztGueltig = false;
  volltunnelWeg();
  proxyWeg();
  austrittIntern.clear();
  main([this] {
    aendere([](Anzeige& a) {
      a.austritt.clear();
      a.klasse.clear();
      a.rettung.clear();
      a.gleise.clear();
    });
  });
}

// ---- Clean-up ------------------------------------------------------------------------------

bool Kabel::aufraeumen() {
  // Runs on the step queue and waits, so it cannot overlap a step; the result is whatever q.sync
  // reports.
  return q.sync([this] {
    volltunnelWeg();
    proxyWeg();
    // The forwards are only removed when adb and a device serial are known; each removal gets five
    // seconds.
    if (adb && serial) {
      lauf(*adb, {"-s", *serial, "forward", "--remove", "tcp:1080"}, 5);
      lauf(*adb, {"-s", *serial, "forward", "--remove", "tcp:" + std::to_string(Handy::gastPort.load())}, 5);
    }
  });
}

// ---- Menu-bar label ------------------------------------------------------------------------

namespace {

// "W" or "M", then "✕" for a line that is gone, else the line's second word.
std::string gleisKuerzel(const std::string& gleis) {
  // Example: "WLAN 3 gut" gives "W3", a text containing "weg" gives "W✕" or "M✕", and a one-word
  // entry gives just the letter.
  std::string k = gleis.rfind("WLAN", 0) == 0 ? "W" : "M";
  if (gleis.find("weg") != std::string::npos) return k + "✕";
  const auto woerter = text::teile(gleis, " ");
  return woerter.size() >= 2 ? k + woerter[1] : k;
}

}  // namespace

void Kabel::etikettAuffrischen() {
  // Each refresh advances the rotation, so the short label cycles through the entries collected
  // below.
  ++rotation;
  const Anzeige& a = anzeige_;
  const bool faehrt = a.phase == Phase::faehrt;
  const bool vpnEdition = variante() == Variante::vpn;
  std::string symbol;
  if (vpnEdition) {
    symbol = faehrt && a.volltunnelLaeuft ? (a.vpnsGesichert.empty() ? "shield" : "lock.shield.fill") : "shield.slash";
  } else if (faehrt) {
    symbol = a.volltunnelLaeuft ? "tram.tunnel.fill" : "cable.connector";
  } else {
    symbol = "cable.connector.slash";
  }

  std::vector<std::string> liste;
  if (faehrt) {
    if (!a.klasse.empty()) liste.push_back(text::anfang(a.klasse, 2));
    // Only an amount containing '·' contributes, namely its last piece with spaces removed.
    if (a.menge.find("·") != std::string::npos) {
      const auto stuecke = text::teile(a.menge, "·");
      if (!stuecke.empty()) liste.push_back(text::ohneLeerzeichen(stuecke.back()));
    }
    if (!a.gleise.empty()) {
      std::string kuerzel;
      for (const auto& g : a.gleise) kuerzel += (kuerzel.empty() ? "" : " ") + gleisKuerzel(g);
      liste.push_back(kuerzel);
    }
    if (a.volltunnelLaeuft) {
      liste.push_back(vpnEdition ? (a.vpnsGesichert.empty() ? "kein VPN" : "VPN gesichert") : "Volltunnel");
    }
  }
  std::string kurz;
  if (!liste.empty()) {
    const auto n = static_cast<std::int64_t>(liste.size());
    // Example: with three entries and rotation 7 the index is 1; the double modulo keeps the index
    // in range whatever the sign of rotation.
    kurz = liste[static_cast<std::size_t>(((rotation % n) + n) % n)];
  }
  aendere([&](Anzeige& x) {
    x.symbol = symbol;
    x.kurz = kurz;
  });
}

}  // namespace velmora
