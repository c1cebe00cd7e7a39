// The watch: app liveness, the proxy count, and taking the default route back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "wache.hpp"

using namespace volltunnel;
using Liste = std::vector<std::string>;

namespace {

// Scripted probe answers plus a record of calls; checks beyond the end of proxyAntworten count as
// accepted.
struct Proben {
  bool lebt = true;
  std::vector<bool> proxyAntworten;  // one per check, true = accepted
  std::size_t proxyCheck = 0;
  std::string gateway = "198.18.0.2";
  std::string vpn;
  bool aendernKlappt = true;
  Liste aufrufe;
  Liste log;

  WacheProben machen() {
    WacheProben p;
    // lebt, standardGateway and defaultInDenTunnel are recorded in aufrufe, the proxy probe only
    // advances proxyCheck.
    p.lebt = [this](long pid) { aufrufe.push_back("lebt " + std::to_string(pid)); return lebt; };
    p.proxy = [this](const std::string&) -> std::optional<std::string> {
      bool ok = proxyCheck < proxyAntworten.size() ? proxyAntworten[proxyCheck] : true;
      ++proxyCheck;
      if (ok) return std::nullopt;
      return "Connection refused";
    };
    p.standardGateway = [this] { aufrufe.push_back("gateway"); return gateway; };
    // An empty name means no VPN holds the default route.
    p.vpnHaeltDefault = [this] { return vpn; };
    p.defaultInDenTunnel = [this](const std::string& g) { aufrufe.push_back("change " + g); return aendernKlappt; };
    p.protokoll = [this](std::string_view t) { log.emplace_back(t); };
    return p;
  }
};

}  // namespace

// PID 0 means there is no app to watch: lebt is never called, and nothing else is probed either.
TEST(Wache, AppGoneEndsTheTunnelAndPidZeroSkipsTheCheck) {
  Proben p;
  p.lebt = false;
  EXPECT_EQ(Wache(4711, "127.0.0.1:1080", false, false, p.machen()).pruefe(), "Fennrik (PID 4711) ist weg");
  Proben ohne;
  ohne.lebt = false;
  EXPECT_EQ(Wache(0, "127.0.0.1:1080", false, false, ohne.machen()).pruefe(), "");
  EXPECT_TRUE(ohne.aufrufe.empty());
}

// Refusals are counted in a row and a success resets the count, so in the third case the checks
// after the success fail again and the fourth of those, check 8, gives up.
TEST(Wache, ProxyGivesUpOnlyAtTheFourthFailureInARow) {
  const std::string grund = "Handy-Proxy 127.0.0.1:1080 nimmt nichts mehr an (Kabel ab?): Connection refused";
  struct Fall { const char* was; std::vector<bool> antworten; std::size_t abbruchBei; };  // 0 = never
  const Fall faelle[] = {
      {"four failures", {false, false, false, false}, 4},
      {"three failures and a success restart the count", {false, false, false, true, false, false, false}, 0},
      {"the count starts again after a success", {false, false, false, true, false, false, false, false}, 8},
      {"all good", {true, true, true, true, true}, 0},
  };
  for (const auto& f : faelle) {
    Proben p;
    p.proxyAntworten = f.antworten;
    Wache w(0, "127.0.0.1:1080", false, false, p.machen());
    // abbruchBei 0 never equals n, which starts at 1, so such cases expect an empty result on
    // every check.
    for (std::size_t n = 1; n <= f.antworten.size(); ++n) {
      auto r = w.pruefe();
      EXPECT_EQ(r, n == f.abbruchBei ? grund : "") << f.was << ", check " << n;
    }
  }
}

// Only with both flags set, a non-empty gateway other than the tunnel's and no VPN holding the
// route is the change issued; it is logged only when it succeeds, and pruefe returns an empty
// result in every case.
TEST(Wache, DefaultRouteIsTakenBackOnlyWhenReplacedAndNoVpnHoldsIt) {
  struct Fall { const char* was; bool vpnDurch, geaendert; std::string gateway, vpn; bool klappt; bool aendert, logt; };
  const Fall faelle[] = {
      {"reset by a VPN tool", true, true, "192.168.1.1", "", true, true, true},
      {"change fails silently", true, true, "192.168.1.1", "", false, true, false},
      {"already in the tunnel", true, true, "198.18.0.2", "", true, false, false},
      {"no default route", true, true, "", "", true, false, false},
      {"a VPN holds the default route", true, true, "10.8.0.1", "utun4", true, false, false},
      {"VPN held it at start", true, false, "192.168.1.1", "", true, false, false},
      {"overlay mode", false, false, "192.168.1.1", "", true, false, false},
  };
  for (const auto& f : faelle) {
    Proben p;
    p.gateway = f.gateway;
    p.vpn = f.vpn;
    p.aendernKlappt = f.klappt;
    EXPECT_EQ(Wache(0, "127.0.0.1:1080", f.vpnDurch, f.geaendert, p.machen()).pruefe(), "") << f.was;
    bool geaendert = std::find(p.aufrufe.begin(), p.aufrufe.end(), "change 198.18.0.2") != p.aufrufe.end();
    EXPECT_EQ(geaendert, f.aendert) << f.was;
    EXPECT_EQ(p.log, f.logt ? Liste{"Wache: Standardroute lag auf 192.168.1.1 (ein VPN-Werkzeug hat sie zurückgesetzt) "
                                    "-- wieder → 198.18.0.2"}
                            : Liste{})
        << f.was;
  }
}

// Pid 1 counts as alive even when signalling it is not permitted; the child is reaped first so its
// pid no longer names even a zombie.
TEST(WacheProben, LivenessCountsOnlyNoSuchProcessAsGone) {
  EXPECT_TRUE(prozessLebt(getpid()));
  EXPECT_TRUE(prozessLebt(1));  // another user's process (or ours as root): alive either way
  pid_t kind = fork();
  if (kind == 0) _exit(0);
  ASSERT_GT(kind, 0);
  waitpid(kind, nullptr, 0);
  EXPECT_FALSE(prozessLebt(kind));
  // A number no process can have is gone, and never becomes a signal to a group.
  EXPECT_FALSE(prozessLebt(1L << 40));
}

TEST(WacheProben, ProxyProbeConnectsAndReportsRefusal) {
  // A listener on loopback with a port the kernel picks, since the zeroed address asks for port 0;
  // getsockname reads the port back.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 4), 0);
  socklen_t l = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  std::string adresse = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // The backlog completes the connection without an accept; after close the same address is
  // refused with a non-empty error text, and an address without a port is an error too.
  EXPECT_EQ(proxyNimmtAn(adresse, std::chrono::seconds(2)), std::nullopt);
  close(s);
  auto fehler = proxyNimmtAn(adresse, std::chrono::seconds(2));
  ASSERT_TRUE(fehler);
  EXPECT_FALSE(fehler->empty());
  EXPECT_TRUE(proxyNimmtAn("kaputt", std::chrono::seconds(2)));
}
