/*
 * Runs the VPN watcher. A background thread wakes every takt and asks each source (WireGuard,
 * OpenVPN sockets, the routing table, the targets file, the system's VPN services) for server
 * addresses. Each address goes to sichere, which checks the live route and adds or changes a host
 * route to the tunnel gateway. Everything that touches the system goes through the VpnUmgebung
 * callbacks: vpnUmgebung supplies the real ones. routen_ maps each address to its label under mu_.
 * stopp_, under stoppMu_, ends the loop, and beenden joins the thread before it removes every
 * recorded route and the state file.
 */
#include "vpnwaechter.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cstdio>
#include <ctime>
#include <future>

#include "protokoll.hpp"
#include "stoppdateien.hpp"
#include "vpnquellen.hpp"
#include "vpnstand.hpp"

namespace volltunnel {
namespace {

struct Werkzeuge {
  std::vector<std::string> wg;
  std::string lsof, pgrep, nmcli;
};

// Fixed absolute paths, so PATH plays no part for these tools. The wg entries are candidates tried
// in order, and the macOS set has an empty nmcli because dienste uses scutil there.
const Werkzeuge& werkzeuge(VpnForm form) {
  static const Werkzeuge mac{{"/opt/homebrew/bin/wg", "/usr/local/bin/wg"}, "/usr/sbin/lsof", "/usr/bin/pgrep", ""};
  static const Werkzeuge lin{{"/usr/bin/wg", "/usr/local/bin/wg"}, "/usr/bin/lsof", "/usr/bin/pgrep", "/usr/bin/nmcli"};
  return form == VpnForm::macOS ? mac : lin;
}

// Labels end up in log lines: a control character must not start a forged line.
std::string lesbar(std::string text) {
  for (auto& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return text;
}

}  // namespace

std::vector<std::string> aufloesenIPv4(const std::string& name, std::chrono::milliseconds frist) {
  if (istIPv4(name)) return {name};
  // An embedded NUL would make c_str() pass a shorter, different name to the resolver, so such a
  // name yields nothing.
  if (name.empty() || name.find('\0') != std::string::npos) return {};
  // getaddrinfo has no time limit of its own: it runs in a thread that may outlive the wait.
  auto versprechen = std::make_shared<std::promise<std::vector<std::string>>>();
  auto ergebnis = versprechen->get_future();
  std::thread([versprechen, name] {
    addrinfo hinweis{};
    hinweis.ai_family = AF_INET;
    hinweis.ai_socktype = SOCK_STREAM;
    addrinfo* liste = nullptr;
    std::vector<std::string> r;
    if (getaddrinfo(name.c_str(), nullptr, &hinweis, &liste) == 0) {
      for (auto* a = liste; a; a = a->ai_next) {
        char text[INET_ADDRSTRLEN];
        auto* v4 = reinterpret_cast<sockaddr_in*>(a->ai_addr);
        if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) {
          std::string t = text;
          // Keeps the resolver's order and drops repeats, which arise because one address can come
          // back for several protocol entries.
          if (std::find(r.begin(), r.end(), t) == r.end()) r.push_back(t);
        }
      }
      freeaddrinfo(liste);
    }
    versprechen->set_value(std::move(r));
  }).detach();
  if (ergebnis.wait_for(frist) != std::future_status::ready) return {};
  return ergebnis.get();
}

std::optional<std::string> leseKleineDatei(const std::string& pfad) {
  // O_NONBLOCK keeps open() from waiting on a FIFO with no writer, and O_NOFOLLOW refuses a
  // symbolic link as the last path part.
  int fd = open(pfad.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  // Reading stops once at least 1 MiB has arrived. Because reads come in 64 KiB chunks, the kept
  // text can run up to one chunk past the limit before trimming.
  constexpr std::size_t grenze = 1 << 20;
  std::string inhalt;
  char puffer[65536];
  bool abgeschnitten = false;
  for (;;) {
    ssize_t n = read(fd, puffer, sizeof puffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    inhalt.append(puffer, static_cast<std::size_t>(n));
    if (inhalt.size() >= grenze) { abgeschnitten = true; break; }
  }
  close(fd);
  // A cut line could turn into another address ("10.1.2.34" → "10.1.2.3"): drop it.
  if (abgeschnitten) inhalt.resize(inhalt.rfind('\n') == std::string::npos ? 0 : inhalt.rfind('\n'));
  return inhalt;
}

Lauf mitFrist(const std::vector<std::string>& argv, std::chrono::milliseconds frist) {
  // An empty argv yields status -1 with a message, instead of indexing argv[0].
  if (argv.empty()) return Lauf{-1, "", "", "kein Programm"};
  return ausfuehren(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), frist);
}

VpnUmgebung vpnUmgebung() {
  VpnUmgebung u;
  u.form = eigeneVpnForm();
  u.netz = &netz::systemNetz();
  u.ausfuehren = mitFrist;
  u.gibtEs = [](const std::string& p) { return access(p.c_str(), X_OK) == 0; };
  u.aufloesen = [](const std::string& name) { return aufloesenIPv4(name, std::chrono::seconds(4)); };
  u.lesen = leseKleineDatei;
  u.schreiben = [](const std::string& p, const std::string& inhalt) { return !dateiSchreiben(p, inhalt); };
  u.loeschen = [](const std::string& p) { return !dateiLoeschen(p); };
  u.protokoll = [](std::string_view t) { protokoll(t); };
  return u;
}

VpnWaechter::VpnWaechter(std::string gegenstelle, std::string stand, VpnUmgebung umgebung)
    : gegenstelle_(std::move(gegenstelle)), stand_(std::move(stand)), u_(std::move(umgebung)) {
  // Only netz and protokoll get defaults here; the loop calls the other callbacks unchecked, so
  // they must be set.
  if (!u_.netz) u_.netz = &netz::systemNetz();
  if (!u_.protokoll) u_.protokoll = [](std::string_view t) { protokoll(t); };
}

VpnWaechter::~VpnWaechter() { beenden(); }

void VpnWaechter::setzeZieleDatei(std::string pfad) {
  std::lock_guard l(mu_);
  zieleDatei_ = std::move(pfad);
}

void VpnWaechter::starten() {
  std::lock_guard l(stoppMu_);
  // No second thread while one exists, and no start after beenden has set stopp_.
  if (faden_.joinable() || stopp_) return;
  faden_ = std::thread([this] {
    auto naechster = std::chrono::steady_clock::now() + u_.takt;
    for (;;) {
      {
        std::unique_lock l(stoppMu_);
        // wait_until returns true only when stopp_ is set, which ends the thread; a spurious
        // wakeup re-waits until naechster.
        if (stoppCv_.wait_until(l, naechster, [this] { return stopp_; })) return;
      }
      // The pass runs without stoppMu_, so beenden can set stopp_ meanwhile and each step sees it
      // through angehalten.
      pruefen();
      // A long pass delays the next one; missed ticks are not made up.
      auto jetzt = std::chrono::steady_clock::now();
      // Example with takt 3 s: the pass was due at t+3 and ends at t+10. Adding takt gives t+6,
      // then the loop moves it to t+9 and t+12, so the next pass starts at t+12.
      naechster += u_.takt;
      while (naechster <= jetzt) naechster += u_.takt;
    }
  });
}

bool VpnWaechter::angehalten() const {
  std::lock_guard l(stoppMu_);
  return stopp_;
}

Lauf VpnWaechter::lauf(std::vector<std::string> argv) const { return u_.ausfuehren(argv, u_.frist); }

void VpnWaechter::pruefen() {
  for (auto schritt : {&VpnWaechter::wireguard, &VpnWaechter::openvpn, &VpnWaechter::hostRouten,
                       &VpnWaechter::ziele, &VpnWaechter::dienste}) {
    if (angehalten()) return;
    (this->*schritt)();
  }
  // After a stop the state file is not written, so beenden's deletion of it is the last word.
  if (!angehalten()) standSchreiben();
}

void VpnWaechter::wireguard() {
  std::string wg;
  for (const auto& pfad : werkzeuge(u_.form).wg)
    if (u_.gibtEs(pfad)) { wg = pfad; break; }
  if (wg.empty()) return;
  auto l = lauf({wg, "show", "all", "endpoints"});
  if (!l.ok()) return;
  for (const auto& e : wireguardEndpunkte(l.standardAusgabe)) sichere(e.adresse, "WireGuard " + e.schnittstelle);
}

void VpnWaechter::openvpn() {
  auto l = lauf({werkzeuge(u_.form).lsof, "-nP", "-a", "-c", "openvpn", "-i"});
  if (!l.ok()) return;
  for (const auto& a : openvpnGegenstellen(l.standardAusgabe)) sichere(a, "OpenVPN");
}

void VpnWaechter::hostRouten() {
  bool mac = u_.form == VpnForm::macOS;
  auto tabelle = mac ? lauf({"/usr/sbin/netstat", "-rn", "-f", "inet"}) : lauf({"ip", "-4", "route", "show"});
  if (!tabelle.ok() || angehalten()) return;
  // Routes found in the table carry no owner, so any running openvpn process labels all new
  // addresses from it "OpenVPN", otherwise "VPN-Client".
  std::string dienst = lauf({werkzeuge(u_.form).pgrep, "-x", "openvpn"}).ok() ? "OpenVPN" : "VPN-Client";
  auto adressen = mac ? vpnEndpunkteAusRouten(tabelle.standardAusgabe, gegenstelle_)
                      : vpnEndpunkteAusIpRoute(tabelle.standardAusgabe, gegenstelle_,
                                               [this](std::string_view s) { return u_.netz->physisch(s); });
  for (const auto& a : adressen) {
    // The table also lists the routes this watcher set itself: it cannot tell whose server they
    // are, so an address already known keeps the label of the source that found it.
    std::string bisher;
    {
      std::lock_guard l(mu_);
      if (auto e = routen_.find(a); e != routen_.end()) bisher = e->second;
    }
    sichere(a, bisher.empty() ? dienst : bisher);
  }
}

void VpnWaechter::ziele() {
  std::string pfad;
  {
    std::lock_guard l(mu_);
    pfad = zieleDatei_;
  }
  // The path was copied under mu_; reading happens outside the lock, so a slow file does not hold
  // up sichere.
  if (pfad.empty()) return;
  auto text = u_.lesen(pfad);
  if (!text) return;
  for (const auto& a : zieleAusText(*text)) sichere(a, "Ziel");
}

void VpnWaechter::dienste() {
  if (u_.form == VpnForm::macOS) {
    auto liste = lauf({"scutil", "--nc", "list"});
    if (!liste.ok()) return;
    for (const auto& d : scutilDienste(liste.standardAusgabe)) {
      if (angehalten()) return;
      auto zeige = lauf({"scutil", "--nc", "show", d.kennung});
      if (!zeige.ok()) continue;
      for (const auto& server : scutilServer(zeige.standardAusgabe)) dienstServer(d.beschreibung, server);
    }
    return;
  }
  const auto& nmcli = werkzeuge(u_.form).nmcli;
  // No nmcli on the system means no NetworkManager services are looked at.
  if (!u_.gibtEs(nmcli)) return;
  auto liste = lauf({nmcli, "-t", "-f", "UUID,TYPE,NAME", "connection", "show", "--active"});
  if (!liste.ok()) return;
  for (const auto& d : nmcliDienste(liste.standardAusgabe)) {
    if (angehalten()) return;
    auto daten = lauf({nmcli, "-g", "vpn.data", "connection", "show", "uuid", d.kennung});
    if (!daten.ok()) continue;
    for (const auto& server : nmcliServer(daten.standardAusgabe)) dienstServer(d.beschreibung, server);
  }
}

void VpnWaechter::dienstServer(const std::string& beschreibung, const std::string& server) {
  if (angehalten()) return;
  // A name is resolved, which can take up to the resolver's time limit. Each address found keeps
  // the name in its label, for example "Work (vpn.example.org)".
  auto adressen = istIPv4(server) ? std::vector<std::string>{server} : u_.aufloesen(server);
  for (const auto& a : adressen) sichere(a, beschreibung + " (" + server + ")");
}

bool VpnWaechter::routeLiegt(const std::string& adresse) {
  if (u_.form == VpnForm::macOS)
    return routeLiegtMac(lauf({"route", "-n", "get", adresse}).standardAusgabe, adresse, gegenstelle_);
  return routeLiegtLinux(lauf({"ip", "-4", "route", "show", "exact", adresse + "/32"}).standardAusgabe, adresse,
                         gegenstelle_);
}

// Runs the commands one after the other; the first failure ends the list.
Lauf VpnWaechter::befehle(const std::vector<Befehl>& liste) {
  Lauf l;
  // Starting at status 0 means an empty command list returns a Lauf with status 0.
  l.status = 0;
  for (const auto& b : liste) {
    std::vector<std::string> argv{b.programm};
    argv.insert(argv.end(), b.argumente.begin(), b.argumente.end());
    l = lauf(std::move(argv));
    if (!l.ok()) break;
  }
  return l;
}

Lauf VpnWaechter::routeSetzen(const std::string& adresse) { return befehle(u_.netz->hostRouteSetzen(adresse, gegenstelle_)); }

void VpnWaechter::routeAendern(const std::string& adresse) { befehle(u_.netz->hostRouteAendern(adresse, gegenstelle_)); }

void VpnWaechter::routeLoeschen(const std::string& adresse, bool mitGateway) {
  // Without the gateway the delete command is built with an empty gateway string, for a route
  // whose gateway is no longer the tunnel.
  befehle(u_.netz->hostRouteEntfernen(adresse, mitGateway ? gegenstelle_ : std::string()));
}

void VpnWaechter::sichere(const std::string& adresse, const std::string& rohDienst) {
  if (!istIP(adresse) || istLokal(adresse)) return;
  // The tunnel gateway itself and anything under 198.18. never get a host route.
  if (adresse == gegenstelle_ || adresse.starts_with("198.18.")) return;
  std::string dienst = lesbar(rohDienst);
  // mu_ stays held through the route commands, so two callers never work on routes at once, and
  // beenden, which takes mu_ after stopping, sees every route recorded here.
  std::lock_guard l(mu_);
  if (angehalten()) return;
  // A route already at the gateway only updates the label; no command runs.
  if (routeLiegt(adresse)) {
    routen_[adresse] = dienst;
    return;
  }
  // A recorded address whose route no longer points at the gateway has its old route deleted
  // first, so the new one can be added.
  if (routen_.count(adresse)) routeLoeschen(adresse, false);
  auto gesetzt = routeSetzen(adresse);
  if (!gesetzt.ok()) {
    const auto& ausgabe = gesetzt.ausgabe;
    // A failure saying the route exists is turned into a change; any other failure is logged and
    // leaves the address unrecorded, so the next pass tries again.
    if (ausgabe.find("exists") == std::string::npos) {
      u_.protokoll("vpn: Route " + adresse + " → " + gegenstelle_ + " nicht gesetzt: " + std::string(getrimmt(ausgabe)));
      return;
    }
    routeAendern(adresse);
  }
  routen_[adresse] = dienst;
  u_.protokoll("vpn: " + dienst + " -- Server " + adresse + " fährt durch den Tunnel (Host-Route gesetzt)");
}

void VpnWaechter::standSchreiben() {
  if (stand_.empty()) return;
  std::vector<VpnStand> eintraege;
  {
    std::lock_guard l(mu_);
    // Entries are copied under mu_ and written outside it, each as label then address.
    for (const auto& [adresse, dienst] : routen_) eintraege.push_back({dienst, adresse});
  }
  u_.schreiben(stand_, vpnStandJson(std::move(eintraege), std::time(nullptr)));
}

void VpnWaechter::beenden() {
  {
    std::lock_guard l(stoppMu_);
    // beendet_ makes a second call, such as the destructor after an explicit beenden, return at
    // once.
    if (beendet_) return;
    beendet_ = true;
    stopp_ = true;
  }
  stoppCv_.notify_all();
  // Waiting for the pass in progress means no host route and no state file appear after the end.
  if (faden_.joinable()) faden_.join();
  std::lock_guard l(mu_);
  // Each route is deleted with the gateway named, since every recorded route was set or found
  // pointing at it.
  for (const auto& [adresse, dienst] : routen_) routeLoeschen(adresse, true);
  if (!routen_.empty()) u_.protokoll("vpn: " + std::to_string(routen_.size()) + " Host-Routen zurückgebaut");
  routen_.clear();
  if (!stand_.empty()) u_.loeschen(stand_);
}

std::map<std::string, std::string> VpnWaechter::routen() const {
  std::lock_guard l(mu_);
  return routen_;
}

std::unique_ptr<VpnWaechter> neuerVPNWaechter(const std::string& gegenstelle, const std::string& stand,
                                              VpnUmgebung umgebung) {
  auto w = std::make_unique<VpnWaechter>(gegenstelle, stand, std::move(umgebung));
  w->starten();
  return w;
}

}  // namespace volltunnel
