// The VPN watcher: every three seconds it finds the servers of the VPN clients on this machine
// (WireGuard, OpenVPN sockets, host routes of the routing table, the system's VPN services) and
// the addresses of the targets file, gives each a host route into the tunnel, and records what
// it routed in the VPN state file for the app. Its end removes those routes and the file.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "befehle.hpp"
#include "netz/netz.hpp"

namespace volltunnel {

// Which tools the watcher speaks to: macOS (wg, lsof, netstat, route, scutil) or Linux
// (wg, lsof, ip, NetworkManager's nmcli).
enum class VpnForm { macOS, linuxOS };

// Runs a command (argv[0] found through PATH) and ends it when `frist` is over.
using Ausfuehrer = std::function<Lauf(const std::vector<std::string>& argv, std::chrono::milliseconds frist)>;
Lauf mitFrist(const std::vector<std::string>& argv, std::chrono::milliseconds frist);

// Everything the watcher takes from the system; tests replace any of it.
struct VpnUmgebung {
  VpnForm form = VpnForm::linuxOS;
  // The route seam gives the commands that add, change and delete host routes, and tells the
  // physical interfaces apart; the watcher runs those commands itself, with its time limit.
  netz::Netz* netz = nullptr;
  Ausfuehrer ausfuehren = mitFrist;
  std::function<bool(const std::string& pfad)> gibtEs;
  // IPv4 addresses of a name, in the resolver's order; empty on failure or after the time limit.
  std::function<std::vector<std::string>(const std::string& name)> aufloesen;
  // The targets file's content; nothing when it cannot be read.
  std::function<std::optional<std::string>(const std::string& pfad)> lesen;
  std::function<bool(const std::string& pfad, const std::string& inhalt)> schreiben;
  std::function<bool(const std::string& pfad)> loeschen;
  std::function<void(std::string_view)> protokoll;
  std::chrono::milliseconds takt{3000};
  // Every command the watcher runs ends after this long (it is killed), so a hanging tool
  // delays a pass and the helper's stop by no more than this.
  std::chrono::milliseconds frist{5000};
};

// The real system of this platform.
VpnUmgebung vpnUmgebung();
VpnForm eigeneVpnForm();

// Resolves a name to IPv4 addresses with the system resolver, giving up after `frist`.
std::vector<std::string> aufloesenIPv4(const std::string& name, std::chrono::milliseconds frist);
// Reads a regular file of at most 1 MiB (the rest is ignored) without following a link; a
// FIFO or device cannot block the pass.
std::optional<std::string> leseKleineDatei(const std::string& pfad);

class VpnWaechter {
 public:
  VpnWaechter(std::string gegenstelle, std::string stand, VpnUmgebung umgebung);
  ~VpnWaechter();  // beenden
  VpnWaechter(const VpnWaechter&) = delete;
  VpnWaechter& operator=(const VpnWaechter&) = delete;

  void setzeZieleDatei(std::string pfad);
  // Starts the three-second loop in a thread of its own; the first pass comes one period later.
  void starten();
  // One pass: wireguard, openvpn, host routes, targets, VPN services, then the state file.
  void pruefen();
  // Puts one address into the tunnel under `dienst`.
  void sichere(const std::string& adresse, const std::string& dienst);
  void standSchreiben();
  // Ends the loop and waits for a pass in progress (at most one command's time limit), then
  // deletes the host routes and the state file. Safe to call more than once.
  void beenden();

  std::map<std::string, std::string> routen() const;

 private:
  bool angehalten() const;
  Lauf lauf(std::vector<std::string> argv) const;
  void wireguard();
  void openvpn();
  void hostRouten();
  void ziele();
  void dienste();
  void dienstServer(const std::string& beschreibung, const std::string& server);

  // Route commands in this system's form.
  bool routeLiegt(const std::string& adresse);
  Lauf routeSetzen(const std::string& adresse);
  Lauf befehle(const std::vector<Befehl>& liste);
  void routeAendern(const std::string& adresse);
  void routeLoeschen(const std::string& adresse, bool mitGateway);

  const std::string gegenstelle_;
  const std::string stand_;
  VpnUmgebung u_;

  mutable std::mutex mu_;  // guards routen_, zieleDatei_ and the route commands
  std::string zieleDatei_;
  std::map<std::string, std::string> routen_;

  mutable std::mutex stoppMu_;
  std::condition_variable stoppCv_;
  bool stopp_ = false;
  bool beendet_ = false;
  std::thread faden_;
};

// Creates the watcher and starts its loop.
std::unique_ptr<VpnWaechter> neuerVPNWaechter(const std::string& gegenstelle, const std::string& stand,
                                              VpnUmgebung umgebung = vpnUmgebung());

}  // namespace volltunnel
