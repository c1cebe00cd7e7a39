// The VPN watcher's passes, route commands, state file and end, against recorded tool output.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>

#include "vpnwaechter.hpp"

using namespace volltunnel;
using Liste = std::vector<std::string>;

namespace {

std::string verbunden(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// A run with status 0 whose text fills both output fields of Lauf, so a parser reading either
// field sees the same text.
Lauf gut(std::string ausgabe = "") { return Lauf{0, ausgabe, ausgabe, ""}; }
// A failed run with what the tool wrote to standard error.
Lauf schlecht(std::string text = "", int status = 1) { return Lauf{status, text, "", "exit status " + std::to_string(status)}; }

// The system as the watcher sees it: recorded answers per command line, files, names, log,
// and a routing table that the route commands change unless an answer says otherwise.
// Everything else fails.
struct System {
  // Both network flavours are built once; umgebung hands the watcher a raw pointer to one of them,
  // so the System must outlive every watcher built from it.
  std::unique_ptr<netz::Netz> mac = netz::macNetz(), lin = netz::linuxNetz();
  // Guards every field the callbacks touch, because a watcher started with starten calls them from
  // its own thread.
  std::mutex m;
  // Keys are bare addresses; the Linux commands' "/32" suffix is stripped before lookup.
  std::map<std::string, std::string> tabelle;  // host route → gateway
  // Exact command line to recorded run; a match here wins over the simulated routing table in
  // routenBefehl.
  std::map<std::string, Lauf> antworten;
  std::set<std::string> programme;
  std::map<std::string, Liste> namen;
  std::map<std::string, std::string> dateien;
  Liste ereignisse;  // commands, writes, deletes, in order
  Liste log;
  // Runs before the lock is taken, so it may sleep without blocking the other callbacks or the
  // test's own locked reads.
  std::function<void(const std::string&)> beimAufruf;

  Lauf routenBefehl(const std::vector<std::string>& a) {
    auto host = [](std::string s) { return s.ends_with("/32") ? s.substr(0, s.size() - 3) : s; };
    if (a.size() == 4 && a[0] == "route" && a[2] == "get") {
      if (!tabelle.count(a[3])) return gut("   route to: " + a[3] + "\ndestination: default\n    gateway: 192.168.1.1\n");
      return gut("   route to: " + a[3] + "\ndestination: " + a[3] + "\n    gateway: " + tabelle[a[3]] + "\n");
    }
    // A Linux "ip … exact <host>" query prints one "via … dev tun0" line when the host is in the
    // table and nothing otherwise.
    if (a.size() == 6 && a[0] == "ip" && a[4] == "exact") {
      auto h = host(a[5]);
      return gut(tabelle.count(h) ? h + " via " + tabelle[h] + " dev tun0\n" : "");
    }
    // macOS "route -n add|change|delete -host": delete always exits 0 and only reports "not in
    // table", add of an existing host fails with File exists, and add or change with a gateway at
    // position 5 stores it.
    if (a.size() >= 5 && a[0] == "route" && a[3] == "-host") {
      if (a[2] == "delete") return gut(tabelle.erase(a[4]) ? "" : "not in table");
      if (a[2] == "add" && tabelle.count(a[4])) return schlecht("add host " + a[4] + ": File exists\n");
      if (a.size() == 6) tabelle[a[4]] = a[5];
      return gut();
    }
    // Linux "ip route del|add|replace <host>/32 via <gw>": del of an absent host and add of a
    // present one fail with status 2, and any other form with six words stores the gateway.
    if (a.size() >= 4 && a[0] == "ip" && a[1] == "route") {
      auto h = host(a[3]);
      if (a[2] == "del") return tabelle.erase(h) ? gut() : schlecht("RTNETLINK answers: No such process\n", 2);
      if (a[2] == "add" && tabelle.count(h)) return schlecht("RTNETLINK answers: File exists\n", 2);
      if (a.size() == 6) tabelle[h] = a[5];
      return gut();
    }
    // Every other command fails with status 1, e.g. "/usr/bin/pgrep -x openvpn" when no answer is
    // recorded.
    return schlecht();
  }

  // Only commands, never the "schreibe"/"lösche" events; rfind(x, 0) is 0 exactly when the entry
  // starts with x, so the default empty prefix lets every command through.
  Liste befehle(const std::string& anfang = "") {
    std::lock_guard l(m);
    Liste r;
    for (const auto& e : ereignisse)
      if (e.rfind("schreibe ", 0) && e.rfind("lösche ", 0) && e.rfind(anfang, 0) == 0) r.push_back(e);
    return r;
  }

  // Wires every watcher callback to this System; ausfuehren ignores the time limit and records the
  // command line before looking up its answer.
  VpnUmgebung umgebung(VpnForm form) {
    VpnUmgebung u;
    u.form = form;
    u.netz = form == VpnForm::macOS ? mac.get() : lin.get();
    u.ausfuehren = [this](const std::vector<std::string>& argv, std::chrono::milliseconds) {
      auto zeile = verbunden(argv);
      if (beimAufruf) beimAufruf(zeile);
      std::lock_guard l(m);
      ereignisse.push_back(zeile);
      if (auto a = antworten.find(zeile); a != antworten.end()) return a->second;
      return routenBefehl(argv);
    };
    // Only paths listed in programme exist, so WireGuard or nmcli is consulted only where a test
    // lists its path.
    u.gibtEs = [this](const std::string& p) { std::lock_guard l(m); return programme.count(p) > 0; };
    // An unknown name resolves to an empty list.
    u.aufloesen = [this](const std::string& n) { std::lock_guard l(m); return namen.count(n) ? namen[n] : Liste{}; };
    u.lesen = [this](const std::string& p) -> std::optional<std::string> {
      std::lock_guard l(m);
      if (!dateien.count(p)) return std::nullopt;
      return dateien[p];
    };
    // Always succeeds and records the write, so tests can check where in a pass the state file is
    // written.
    u.schreiben = [this](const std::string& p, const std::string& inhalt) {
      std::lock_guard l(m);
      ereignisse.push_back("schreibe " + p);
      dateien[p] = inhalt;
      return true;
    };
    u.loeschen = [this](const std::string& p) {
      std::lock_guard l(m);
      ereignisse.push_back("lösche " + p);
      return dateien.erase(p) > 0;
    };
    u.protokoll = [this](std::string_view t) { std::lock_guard l(m); log.emplace_back(t); };
    return u;
  }
};

// The tunnel gateway every host route points to, and the state and targets file paths in the fake
// file system.
constexpr const char* gw = "198.18.0.2";
constexpr const char* standPfad = "/s/volltunnel.stopp.vpns.json";
constexpr const char* zielePfad = "/s/volltunnel.stopp.ziele";

// The log line expected each time a host route is newly set.
std::string gesetzt(const std::string& dienst, const std::string& a) {
  return "vpn: " + dienst + " -- Server " + a + " fährt durch den Tunnel (Host-Route gesetzt)";
}

}  // namespace

// route get already shows the host itself via the tunnel gateway, so sichere records the label
// without an add and without logging.
TEST(VpnWaechter, RouteAlreadyInPlaceIsRecordedWithoutCommandOrLogLine) {
  System s;
  s.antworten["route -n get 203.0.113.5"] =
      gut("   route to: 203.0.113.5\ndestination: 203.0.113.5\n    gateway: 198.18.0.2\n  interface: utun5\n");
  VpnWaechter w(gw, standPfad, s.umgebung(VpnForm::macOS));
  w.sichere("203.0.113.5", "OpenVPN");
  EXPECT_EQ(s.befehle(), (Liste{"route -n get 203.0.113.5"}));
  EXPECT_TRUE(s.log.empty());
  EXPECT_EQ(w.routen(), (std::map<std::string, std::string>{{"203.0.113.5", "OpenVPN"}}));
}

// The add is answered with File exists (the macOS text spans two lines); the watcher then changes
// the existing route instead, counts it as set and logs it, giving query, add, change as the three
// commands.
TEST(VpnWaechter, ExistingRouteIsChangedToTheTunnel) {
  struct Fall { VpnForm form; std::string add, fehler, change; };
  const Fall faelle[] = {
      {VpnForm::macOS, "route -n add -host 203.0.113.5 198.18.0.2",
       "route: writing to routing socket: File exists\nadd host 203.0.113.5: gateway 198.18.0.2: File exists\n",
       "route -n change -host 203.0.113.5 198.18.0.2"},
      {VpnForm::linuxOS, "ip route add 203.0.113.5/32 via 198.18.0.2", "RTNETLINK answers: File exists\n",
       "ip route replace 203.0.113.5/32 via 198.18.0.2"},
  };
  for (const auto& f : faelle) {
    System s;
    s.antworten[f.add] = schlecht(f.fehler);
    VpnWaechter w(gw, "", s.umgebung(f.form));
    w.sichere("203.0.113.5", "Ziel");
    auto befehle = s.befehle();
    // Streaming f.add names the failing case.
    ASSERT_EQ(befehle.size(), 3u) << f.add;
    EXPECT_EQ(befehle[1], f.add);
    EXPECT_EQ(befehle[2], f.change);
    EXPECT_EQ(w.routen().at("203.0.113.5"), "Ziel");
    EXPECT_EQ(s.log, (Liste{gesetzt("Ziel", "203.0.113.5")}));
  }
}

// The log line carries the tool's error text with leading spaces and trailing newline removed;
// nothing is recorded, and once the answer is gone the second call sets the route, so a failure is
// not remembered.
TEST(VpnWaechter, FailedRouteIsLoggedAndTriedAgainNextTime) {
  System s;
  s.antworten["route -n add -host 203.0.113.5 198.18.0.2"] = schlecht("  route: bad gateway address\n");
  VpnWaechter w(gw, "", s.umgebung(VpnForm::macOS));
  w.sichere("203.0.113.5", "OpenVPN");
  EXPECT_TRUE(w.routen().empty());
  EXPECT_EQ(s.log, (Liste{"vpn: Route 203.0.113.5 → 198.18.0.2 nicht gesetzt: route: bad gateway address"}));
  s.antworten.erase("route -n add -host 203.0.113.5 198.18.0.2");
  w.sichere("203.0.113.5", "OpenVPN");
  EXPECT_EQ(w.routen().size(), 1u);
}

// After the first call the table holds the tunnel route; the test then points it at the home
// gateway, so the next query shows the host with a foreign gateway and the watcher deletes and
// re-adds it under the new label.
TEST(VpnWaechter, RouteMovedAwayIsDeletedAndSetAgainWithNewLabel) {
  System s;
  VpnWaechter w(gw, "", s.umgebung(VpnForm::macOS));
  w.sichere("203.0.113.5", "VPN-Client");
  s.tabelle["203.0.113.5"] = "192.168.1.1";  // the VPN client takes its server route back
  w.sichere("203.0.113.5", "OpenVPN");
  EXPECT_EQ(s.befehle(), (Liste{"route -n get 203.0.113.5", "route -n add -host 203.0.113.5 198.18.0.2",
                                "route -n get 203.0.113.5", "route -n delete -host 203.0.113.5",
                                "route -n add -host 203.0.113.5 198.18.0.2"}));
  EXPECT_EQ(w.routen().at("203.0.113.5"), "OpenVPN");
  EXPECT_EQ(s.log, (Liste{gesetzt("VPN-Client", "203.0.113.5"), gesetzt("OpenVPN", "203.0.113.5")}));
  EXPECT_EQ(s.tabelle.at("203.0.113.5"), gw);
}

// Loopback, link-local, the tunnel gateway and another 198.18 address, the IPv6 loopback and
// link-local forms, a host name and an empty string are all dropped before any command runs.
TEST(VpnWaechter, NeverRoutesLocalOrTunnelAddresses) {
  System s;
  VpnWaechter w(gw, "", s.umgebung(VpnForm::macOS));
  for (const char* a : {"127.0.0.1", "169.254.10.1", "198.18.0.2", "198.18.7.7", "::1", "fe80::1", "vpn.example.test", ""})
    w.sichere(a, "Ziel");
  EXPECT_TRUE(s.befehle().empty());
  EXPECT_TRUE(w.routen().empty());
}

// Sources here: WireGuard endpoints (the IPv6 one is not routed), lsof for openvpn, netstat host
// routes via the home gateway (default line skipped), the targets file (comment and name lines
// skipped) and the connected scutil service, whose RemoteAddress is resolved to two addresses.
TEST(VpnWaechter, MacPassReadsAllFourSourcesAndTheTargetsFile) {
  System s;
  s.programme = {"/usr/local/bin/wg"};
  s.antworten["/usr/local/bin/wg show all endpoints"] =
      gut("wg0\tAbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/abcde=\t203.0.113.5:51820\n"
          "wg0\tQQCdEfGhIjKlMnOpQrStUvWxYz0123456789+/abcde=\t[2001:db8::1]:51820\n");
  // The same server as WireGuard's: one target, the later label wins.
  s.antworten["/usr/sbin/lsof -nP -a -c openvpn -i"] =
      gut("COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n"
          "openvpn 4711 root 6u IPv4 0x1f2e3d4c 0t0 UDP 192.168.1.20:51000->203.0.113.5:1194\n");
  s.antworten["/usr/sbin/netstat -rn -f inet"] =
      gut("Destination        Gateway            Flags        Netif Expire\n"
          "default            192.168.1.1        UGScg          en0\n"
          "198.51.100.7/32    192.168.1.1        UGSc           en0\n");
  s.dateien[zielePfad] = "# Büro\n192.0.2.1\nintranet.example.test\n";
  s.antworten["scutil --nc list"] =
      gut("Available network connection services in the current set (*=enabled):\n"
          "* (Connected)      7F1B4A4C-1D2E-4F3A-9B8C-0123456789AB IPSec  \"Firma\"  [IPSec]\n");
  s.antworten["scutil --nc show 7F1B4A4C-1D2E-4F3A-9B8C-0123456789AB"] =
      gut("Connected\n  IPSec : <dictionary> {\n    RemoteAddress : vpn.example.test\n  }\n");
  s.namen["vpn.example.test"] = {"198.51.100.20", "198.51.100.21"};

  VpnWaechter w(gw, standPfad, s.umgebung(VpnForm::macOS));
  w.setzeZieleDatei(zielePfad);
  w.pruefen();

  // A service's label is its text after the identifier, followed by the resolved name in
  // parentheses.
  const std::string firma = "IPSec  \"Firma\"  [IPSec] (vpn.example.test)";
  EXPECT_EQ(w.routen(), (std::map<std::string, std::string>{{"203.0.113.5", "OpenVPN"},
                                                             {"198.51.100.7", "VPN-Client"},
                                                             {"192.0.2.1", "Ziel"},
                                                             {"198.51.100.20", firma},
                                                             {"198.51.100.21", firma}}));
  EXPECT_EQ(s.befehle("route -n add"), (Liste{"route -n add -host 203.0.113.5 198.18.0.2",
                                              "route -n add -host 198.51.100.7 198.18.0.2",
                                              "route -n add -host 192.0.2.1 198.18.0.2",
                                              "route -n add -host 198.51.100.20 198.18.0.2",
                                              "route -n add -host 198.51.100.21 198.18.0.2"}));
  // pgrep is still run even though lsof already named an openvpn server.
  EXPECT_NE(std::find(s.ereignisse.begin(), s.ereignisse.end(), "/usr/bin/pgrep -x openvpn"), s.ereignisse.end());
  // WireGuard is the first source read, so its label appears in the first log line even though
  // OpenVPN's label ends up in routen.
  EXPECT_EQ(s.log.front(), gesetzt("WireGuard wg0", "203.0.113.5"));

  // The expected array is ordered by label and then by server, and the JSON comparison is
  // order-sensitive.
  auto stand = nlohmann::json::parse(s.dateien.at(standPfad));
  EXPECT_EQ(stand["vpns"], nlohmann::json::parse(R"j([
      {"dienst":"IPSec  \"Firma\"  [IPSec] (vpn.example.test)","server":"198.51.100.20"},
      {"dienst":"IPSec  \"Firma\"  [IPSec] (vpn.example.test)","server":"198.51.100.21"},
      {"dienst":"OpenVPN","server":"203.0.113.5"},
      {"dienst":"VPN-Client","server":"198.51.100.7"},
      {"dienst":"Ziel","server":"192.0.2.1"}])j"));
  // The state file is written last in the pass, after every route command.
  EXPECT_EQ(s.ereignisse.back(), std::string("schreibe ") + standPfad);
}

TEST(VpnWaechter, LinuxPassUsesIpRouteAndNetworkManager) {
  System s;
  s.programme = {"/usr/bin/wg", "/usr/bin/nmcli"};
  s.antworten["/usr/bin/wg show all endpoints"] = gut("wg0\tkey=\t203.0.113.5:51820\n");
  s.antworten["ip -4 route show"] =
      gut("default via 192.168.1.1 dev wlp2s0\n198.51.100.7 via 192.168.1.1 dev wlp2s0\n192.0.2.99 via 10.8.0.1 dev tun0\n");
  s.antworten["/usr/bin/pgrep -x openvpn"] = gut("4711\n");
  s.antworten["/usr/bin/nmcli -t -f UUID,TYPE,NAME connection show --active"] =
      gut("6d7f0c3a-1111-2222-3333-444455556666:vpn:Firma\n");
  s.antworten["/usr/bin/nmcli -g vpn.data connection show uuid 6d7f0c3a-1111-2222-3333-444455556666"] =
      gut("remote = 192.0.2.44:1194, connection-type = tls\n");
  VpnWaechter w(gw, standPfad, s.umgebung(VpnForm::linuxOS));
  w.pruefen();
  EXPECT_EQ(w.routen(), (std::map<std::string, std::string>{{"203.0.113.5", "WireGuard wg0"},
                                                             {"198.51.100.7", "OpenVPN"},
                                                             {"192.0.2.44", "Firma (192.0.2.44)"}}));
  EXPECT_EQ(s.befehle("ip route add"), (Liste{"ip route add 203.0.113.5/32 via 198.18.0.2",
                                              "ip route add 198.51.100.7/32 via 198.18.0.2",
                                              "ip route add 192.0.2.44/32 via 198.18.0.2"}));
}

TEST(VpnWaechter, OwnRoutesInTheTableKeepTheLabelOfTheirSource) {
  System s;
  s.programme = {"/usr/local/bin/wg"};
  s.antworten["/usr/local/bin/wg show all endpoints"] = gut("wg0\tkey=\t203.0.113.5:51820\n");
  s.antworten["/usr/sbin/netstat -rn -f inet"] =
      gut("203.0.113.5        198.18.0.2         UGHS         utun9\n"
          "198.51.100.7       198.18.0.2         UGHS         utun9\n");
  VpnWaechter w(gw, "", s.umgebung(VpnForm::macOS));
  w.pruefen();
  w.pruefen();
  EXPECT_EQ(w.routen(), (std::map<std::string, std::string>{{"203.0.113.5", "WireGuard wg0"},
                                                             {"198.51.100.7", "VPN-Client"}}));
}

// With every tool failing and the targets file absent, no route command runs, yet the state file
// holds an empty array and an ISO 8601 time with Z or a numeric offset.
TEST(VpnWaechter, WithoutAnyVpnTheStateFileListsNothing) {
  System s;
  VpnWaechter w(gw, standPfad, s.umgebung(VpnForm::macOS));
  w.setzeZieleDatei(zielePfad);  // not there
  w.pruefen();
  EXPECT_TRUE(s.befehle("route").empty());
  auto stand = nlohmann::json::parse(s.dateien.at(standPfad));
  EXPECT_EQ(stand["vpns"], nlohmann::json::array());
  EXPECT_TRUE(std::regex_match(stand["zeit"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
}

// beenden deletes each route naming the tunnel gateway, in no fixed order (hence the sort), logs
// the count, removes the state file and empties routen; a watcher with nothing set and no state
// path ends without any command, write or log line.
TEST(VpnWaechter, EndRemovesItsRoutesAndTheStateFile) {
  System s;
  VpnWaechter w(gw, standPfad, s.umgebung(VpnForm::macOS));
  w.sichere("203.0.113.5", "OpenVPN");
  w.sichere("192.0.2.1", "Ziel");
  w.standSchreiben();
  // Cleared without the lock because no thread is running; only the end's events remain.
  s.ereignisse.clear();
  w.beenden();
  auto befehle = s.befehle();
  std::sort(befehle.begin(), befehle.end());
  EXPECT_EQ(befehle, (Liste{"route -n delete -host 192.0.2.1 198.18.0.2", "route -n delete -host 203.0.113.5 198.18.0.2"}));
  EXPECT_EQ(s.log.back(), "vpn: 2 Host-Routen zurückgebaut");
  EXPECT_FALSE(s.dateien.count(standPfad));
  EXPECT_TRUE(w.routen().empty());

  System leer;
  VpnWaechter ohne(gw, "", leer.umgebung(VpnForm::linuxOS));
  ohne.beenden();
  EXPECT_TRUE(leer.log.empty());
  EXPECT_TRUE(leer.ereignisse.empty());
}

// Fixed seed 11 makes the garbage repeatable: up to 1999 characters, about a third taken from
// separators and digits, the rest arbitrary bytes; 20 rounds per form must each leave a parseable
// state file.
TEST(VpnWaechter, GarbageFromEveryToolStillEndsInAStateFile) {
  System s;
  s.programme = {"/opt/homebrew/bin/wg", "/usr/bin/wg", "/usr/bin/nmcli"};
  std::mt19937 zufall(11);
  auto muell = [&] {
    std::string m(static_cast<std::size_t>(zufall() % 2000), '\0');
    for (auto& c : m) c = static_cast<char>(zufall() % 3 == 0 ? "\n\t :->()#.0123456789"[zufall() % 20] : zufall());
    return m;
  };
  for (VpnForm form : {VpnForm::macOS, VpnForm::linuxOS}) {
    for (int runde = 0; runde < 20; ++runde) {
      s.antworten.clear();
      for (const char* befehl : {"/opt/homebrew/bin/wg show all endpoints", "/usr/bin/wg show all endpoints",
                                 "/usr/sbin/lsof -nP -a -c openvpn -i", "/usr/bin/lsof -nP -a -c openvpn -i",
                                 "/usr/sbin/netstat -rn -f inet", "ip -4 route show", "scutil --nc list",
                                 "/usr/bin/nmcli -t -f UUID,TYPE,NAME connection show --active"})
        s.antworten[befehl] = gut(muell());
      s.dateien[zielePfad] = muell();
      VpnWaechter w(gw, standPfad, s.umgebung(form));
      w.setzeZieleDatei(zielePfad);
      w.pruefen();
      EXPECT_NO_THROW(nlohmann::json::parse(s.dateien.at(standPfad)));
    }
  }
}

TEST(VpnWaechter, EndWaitsForThePassInProgressSoNothingIsLeftBehind) {
  System s;
  s.programme = {"/usr/bin/wg"};
  s.antworten["/usr/bin/wg show all endpoints"] = gut("wg0\tkey=\t203.0.113.5:51820\n");
  std::atomic<bool> imBefehl{false};
  // The route command hangs until its time limit and then reports success: the stop comes
  // while it runs.
  s.beimAufruf = [&](const std::string& zeile) {
    if (zeile.rfind("ip route add", 0) == 0) {
      imBefehl = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  };
  auto u = s.umgebung(VpnForm::linuxOS);
  // A 10 ms interval makes the background loop start its first pass almost at once.
  u.takt = std::chrono::milliseconds(10);
  auto w = std::make_unique<VpnWaechter>(gw, standPfad, u);
  w->starten();
  // Waits up to 500 × 5 ms for the hanging add to begin.
  for (int i = 0; i < 500 && !imBefehl; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(imBefehl);
  auto vorher = std::chrono::steady_clock::now();
  w->beenden();
  // The stop must wait for the running command, yet return within 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - vorher, std::chrono::seconds(5));
  auto ende = s.ereignisse;
  // The route that was being set is removed again, the state file is deleted last, and
  // nothing runs afterwards.
  EXPECT_EQ(ende[ende.size() - 2], "ip route del 203.0.113.5/32 via 198.18.0.2");
  EXPECT_EQ(ende.back(), std::string("lösche ") + standPfad);
  // Destroying the watcher after beenden must add no event.
  w.reset();
  EXPECT_EQ(s.ereignisse.size(), ende.size());
}

// neuerVPNWaechter already runs passes without starten; the count is read under the lock because
// the loop thread is writing ereignisse.
TEST(VpnWaechter, LoopRunsPassesUntilItsEnd) {
  System s;
  auto u = s.umgebung(VpnForm::macOS);
  u.takt = std::chrono::milliseconds(20);
  auto w = neuerVPNWaechter(gw, standPfad, u);
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard l(s.m);
      if (std::count(s.ereignisse.begin(), s.ereignisse.end(), std::string("schreibe ") + standPfad) >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  w->beenden();
  // Two writes show the loop ran at least two passes before beenden removed the state file.
  EXPECT_GE(std::count(s.ereignisse.begin(), s.ereignisse.end(), std::string("schreibe ") + standPfad), 2);
  EXPECT_FALSE(s.dateien.count(standPfad));
}
