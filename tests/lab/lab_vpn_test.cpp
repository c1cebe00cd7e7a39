// The VPN watcher and the watch end to end, as root in the lab: a real WireGuard pair (the
// user-space implementation) between mac and netz, the stand-in phone in handy, the helper in
// mac. What a user would notice: the VPN's traffic leaves through the phone, the state file
// names it, nothing stays behind; the helper gives up by itself when the app or the phone's
// proxy is gone, and takes the default route back from a VPN tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "labor_hilfe.hpp"

namespace labortest {
namespace {

namespace fs = std::filesystem;
using Uhr = std::chrono::steady_clock;

// A program in the background, its output in `log`; nothing inherited from the test but the
// environment (plus `extra`).
pid_t hintergrund(const std::vector<std::string>& argumente, const fs::path& log,
                  const std::vector<std::string>& extra = {}) {
  posix_spawn_file_actions_t a;
  posix_spawn_file_actions_init(&a);
  posix_spawn_file_actions_addopen(&a, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&a, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&a, 1, 2);
  std::vector<std::string> umgebung;
  for (char** e = environ; *e; ++e) umgebung.emplace_back(*e);
  umgebung.insert(umgebung.end(), extra.begin(), extra.end());
  std::vector<char*> argv, envp;
  for (auto& s : argumente) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  for (auto& s : umgebung) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &a, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&a);
  return pid;
}

void beenden(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 40 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
  if (kill(pid, 0) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid = -1;
}

template <class F>
bool bis(std::chrono::milliseconds frist, F bedingung) {
  const auto ende = Uhr::now() + frist;
  while (Uhr::now() < ende) {
    if (bedingung()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return bedingung();
}

class VpnLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "das Labor braucht root";
    if (auto fehler = labor.auf()) FAIL() << *fehler;
    char muster[] = "/tmp/velmora-vpnlab-XXXXXX";
    ordner = mkdtemp(muster);
    web = labor.wert("WEB").substr(0, labor.wert("WEB").find(':'));
  }
  void TearDown() override {
    for (auto* pid : {&wgMac, &wgNetz, &app}) beenden(*pid);
    if (!ordner.empty()) fs::remove_all(ordner);
  }

  std::string mac(std::vector<std::string> argumente) const { return labor.in("mac", std::move(argumente)).ausgabe; }
  std::string standardroute() const { return mac({"ip", "-4", "route", "show", "default"}); }
  std::string hostRoute(const std::string& adresse) const {
    return mac({"ip", "-4", "route", "show", "exact", adresse + "/32"});
  }

  // WireGuard in netz (its control socket in a mount namespace of its own, so mac's `wg show
  // all` sees only mac's side) and in mac, peers of each other; mac's endpoint is netz's web
  // address. No keepalive yet: nothing is sent until the test asks for it.
  void wireguardAuf() {
    const std::string d = ordner.string();
    ASSERT_EQ(ausfuehren({"sh", "-c", "umask 077; for s in m n; do wg genkey > " + d + "/$s.key && wg pubkey < " + d +
                                          "/$s.key > " + d + "/$s.pub || exit 1; done"})
                  .status,
              0);
    const std::string netzIf = labor.praefix() + "wn";
    macIf = labor.praefix() + "wm";
    netzPub = getrimmt(dateiLesen(ordner / "n.pub"));
    const std::string skript =
        "set -e; mkdir -p /run/wireguard; mount -t tmpfs none /run/wireguard\n"
        "WG_PROCESS_FOREGROUND=1 wireguard-go " + netzIf + " &\n"
        "for i in $(seq 100); do [ -S /run/wireguard/" + netzIf + ".sock ] && break; sleep 0.05; done\n"
        "wg set " + netzIf + " private-key " + d + "/n.key listen-port 51820 peer $(cat " + d +
        "/m.pub) allowed-ips 10.201.0.2/32\n"
        "ip addr add 10.201.0.1/24 dev " + netzIf + "; ip link set " + netzIf + " up\n"
        "touch " + d + "/netz.bereit; wait\n";
    wgNetz = hintergrund({"ip", "netns", "exec", labor.ns("netz"), "unshare", "-m", "--propagation", "private", "sh",
                          "-c", skript},
                         ordner / "wg-netz.log");
    ASSERT_GT(wgNetz, 0);
    wgMac = hintergrund({"ip", "netns", "exec", labor.ns("mac"), "wireguard-go", macIf}, ordner / "wg-mac.log",
                        {"WG_PROCESS_FOREGROUND=1"});
    ASSERT_GT(wgMac, 0);
    ASSERT_TRUE(bis(10s, [&] { return fs::exists(ordner / "netz.bereit") && fs::exists("/run/wireguard/" + macIf + ".sock"); }))
        << dateiLesen(ordner / "wg-netz.log") << dateiLesen(ordner / "wg-mac.log");
    auto setzen = labor.in("mac", {"wg", "set", macIf, "private-key", d + "/m.key", "peer", netzPub, "endpoint",
                                   web + ":51820", "allowed-ips", "10.201.0.1/32"});
    ASSERT_EQ(setzen.status, 0) << setzen.ausgabe;
    mac({"ip", "addr", "add", "10.201.0.2/24", "dev", macIf});
    mac({"ip", "link", "set", macIf, "up"});
  }

  // netz's view of its peer: the address the handshake came from.
  std::string netzSiehtPeerVon() const {
    auto l = ausfuehren({"nsenter", "-t", std::to_string(wgNetz), "-m", "-n", "wg", "show", labor.praefix() + "wn",
                         "endpoints"});
    auto w = l.ausgabe.substr(l.ausgabe.find('\t') == std::string::npos ? 0 : l.ausgabe.find('\t') + 1);
    return getrimmt(w.substr(0, w.rfind(':')));
  }

  Labor labor;
  fs::path ordner;
  std::string web, macIf, netzPub;
  pid_t wgMac = -1, wgNetz = -1, app = -1;
};

TEST_F(VpnLab, WireGuardServerUndZielFahrenDurchsHandyUndNichtsBleibt) {
  wireguardAuf();
  const std::string vorher = labor.routen();
  const std::string tot = labor.wert("TOT");
  Helfer helfer(labor);
  std::ofstream(helfer.datei(".ziele")) << "# Büro\n" << tot << "\n" << labor.wert("TESTNAME") << "\n";
  ASSERT_TRUE(helfer.starten({"-nur-vpn"}));
  ASSERT_TRUE(helfer.warteAufLauf(60s)) << helfer.protokoll();

  // The watcher finds the endpoint and the target within its first passes.
  ASSERT_TRUE(bis(15s, [&] {
    return hostRoute(web).find("via 198.18.0.2") != std::string::npos &&
           hostRoute(tot).find("via 198.18.0.2") != std::string::npos;
  })) << mac({"ip", "route"}) << helfer.protokoll();

  // Now the VPN speaks: its handshake must reach netz through the phone.
  ASSERT_EQ(labor.in("mac", {"wg", "set", macIf, "peer", netzPub, "persistent-keepalive", "1"}).status, 0);
  EXPECT_TRUE(bis(15s, [&] { return netzSiehtPeerVon() == labor.wert("HANDY"); }))
      << "netz sieht den Peer von " << netzSiehtPeerVon() << "\n" << helfer.protokoll();

  nlohmann::json stand;
  EXPECT_TRUE(bis(10s, [&] {
    stand = nlohmann::json::parse(dateiLesen(helfer.datei(".vpns.json")), nullptr, false);
    return !stand.is_discarded() && stand["vpns"].size() == 2;
  })) << dateiLesen(helfer.datei(".vpns.json"));
  EXPECT_EQ(stand["vpns"], nlohmann::json::parse("[{\"dienst\":\"WireGuard " + macIf + "\",\"server\":\"" + web +
                                                 "\"},{\"dienst\":\"Ziel\",\"server\":\"" + tot + "\"}]"));
  EXPECT_NE(helfer.protokoll().find("vpn: WireGuard " + macIf + " -- Server " + web +
                                    " fährt durch den Tunnel (Host-Route gesetzt)"),
            std::string::npos);

  std::ofstream(helfer.stopp()).flush();
  EXPECT_EQ(helfer.warteAufEnde(15s), 0) << helfer.protokoll();
  EXPECT_NE(helfer.protokoll().find("vpn: 2 Host-Routen zurückgebaut"), std::string::npos) << helfer.protokoll();
  EXPECT_EQ(hostRoute(web), "");
  EXPECT_EQ(hostRoute(tot), "");
  EXPECT_FALSE(fs::exists(helfer.datei(".vpns.json")));
  EXPECT_EQ(labor.routen(), vorher);
}

TEST_F(VpnLab, VpnDurchHoltDieStandardrouteZurueckUndEndetWennDieAppWegIst) {
  const std::string vorher = labor.routen();
  app = hintergrund({"sleep", "600"}, ordner / "app.log");
  ASSERT_GT(app, 0);
  Helfer helfer(labor);
  ASSERT_TRUE(helfer.starten({"-vpn-durch", "-wache", std::to_string(app)}));
  ASSERT_TRUE(helfer.warteAufLauf(60s)) << helfer.protokoll();
  ASSERT_NE(standardroute().find("via 198.18.0.2"), std::string::npos) << standardroute();

  // A VPN tool puts the physical default route back by hand.
  const std::string gateway = labor.wert("GATEWAY");
  auto zurueck = labor.in("mac", {"ip", "-4", "route", "replace", "default", "via", gateway, "dev", "en0"});
  ASSERT_EQ(zurueck.status, 0) << zurueck.ausgabe;
  EXPECT_TRUE(bis(8s, [&] { return standardroute().find("via 198.18.0.2") != std::string::npos; }))
      << standardroute() << helfer.protokoll();
  EXPECT_NE(helfer.protokoll().find("Wache: Standardroute lag auf " + gateway +
                                    " (ein VPN-Werkzeug hat sie zurückgesetzt) -- wieder → 198.18.0.2"),
            std::string::npos)
      << helfer.protokoll();

  // The app goes.
  const pid_t weg = app;
  beenden(app);
  EXPECT_EQ(helfer.warteAufEnde(10s), 3) << helfer.protokoll();
  EXPECT_EQ(dateiLesen(helfer.datei(".fehler")), "Fennrik (PID " + std::to_string(weg) + ") ist weg");
  EXPECT_EQ(labor.routen(), vorher);
  EXPECT_FALSE(fs::exists(helfer.datei(".laeuft")));
}

TEST_F(VpnLab, KurzerKabelausfallStoertNichtLangerBeendet) {
  const std::string vorher = labor.routen();
  Helfer helfer(labor);
  ASSERT_TRUE(helfer.starten({}));
  ASSERT_TRUE(helfer.warteAufLauf(60s)) << helfer.protokoll();

  // The lab's cable: the forwarder of 127.0.0.1:1080 in mac. Pulled and put back after less than
  // four checks, the tunnel stays.
  const fs::path kabelPid = fs::path(labor.wert("LAUF")) / "kabel.pid";
  pid_t kabel = std::stoi(dateiLesen(kabelPid));
  std::vector<std::string> kommando;
  {
    std::string roh = dateiLesen("/proc/" + std::to_string(kabel) + "/cmdline");
    for (std::size_t a = 0, e; a < roh.size(); a = e + 1) {
      e = roh.find('\0', a);
      if (e == std::string::npos) e = roh.size();
      kommando.push_back(roh.substr(a, e - a));
    }
  }
  ASSERT_FALSE(kommando.empty());
  kill(kabel, SIGKILL);
  std::this_thread::sleep_for(7s);
  std::vector<std::string> wieder{"ip", "netns", "exec", labor.ns("mac")};
  wieder.insert(wieder.end(), kommando.begin(), kommando.end());
  pid_t neu = hintergrund(wieder, ordner / "kabel.log");
  ASSERT_GT(neu, 0);
  std::this_thread::sleep_for(9s);
  EXPECT_FALSE(helfer.warteAufEnde(0ms)) << helfer.protokoll();
  EXPECT_FALSE(fs::exists(helfer.datei(".fehler")));

  // Pulled for good: the fourth failed check in a row ends it.
  beenden(neu);
  EXPECT_EQ(helfer.warteAufEnde(20s), 3) << helfer.protokoll();
  const std::string grund = dateiLesen(helfer.datei(".fehler"));
  EXPECT_EQ(grund.rfind("Handy-Proxy 127.0.0.1:1080 nimmt nichts mehr an (Kabel ab?): ", 0), 0u) << grund;
  EXPECT_EQ(labor.routen(), vorher);
}

}  // namespace
}  // namespace labortest
