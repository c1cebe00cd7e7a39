// The helper's whole life with the macOS tools faked in PATH and the front, engine and DNS
// forwarder replaced by stand-ins: start-up order, marker files, the three ways to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "helfer.hpp"
#include "werkzeuge.hpp"

namespace volltunnel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Reports what it is asked to do on standard error, so the order shows in the log.
class AttrappenTeile final : public Teile {
 public:
  std::error_code frontStarten(const std::string& lauschen, const std::string&) override {
    adresse_ = lauschen;
    return {};
  }
  std::string frontAdresse() override { return adresse_; }
  // Logs the engine's device, proxy, MTU and log level, and marks the engine as running, which
  // changes what utuns reports. The run carries on afterwards, so the empty optional is taken as a
  // successful start.
  std::optional<std::string> maschineStarten(const maschine::Konfiguration& k) override {
    std::fprintf(stderr, "Attrappe: Maschine %s %s %d %s\n", k.geraet.c_str(), k.proxy.c_str(), k.mtu,
                 k.protokollStufe.c_str());
    laeuft_ = true;
    return std::nullopt;
  }
  void maschineStoppen() override { std::fputs("Attrappe: Maschine gestoppt\n", stderr); }
  std::error_code dnsStarten(const std::string& proxy, const std::string& resolver, const std::string& lauschen) override {
    std::fprintf(stderr, "Attrappe: DNS %s %s %s\n", proxy.c_str(), resolver.c_str(), lauschen.c_str());
    return {};
  }
  // Before the engine starts only utun0 exists; afterwards utun7 exists too. The helper takes the
  // name that appeared, which is why the log says utun7 stands and the marker file starts with
  // utun7.
  std::set<std::string> utuns() override {
    if (laeuft_) return {"utun0", "utun7"};
    return {"utun0"};
  }

 private:
  std::string adresse_;
  bool laeuft_ = false;
};

// Reads a whole file into a string; a file that cannot be opened gives an empty string.
std::string lesen(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class Ablauf : public ::testing::Test {
 protected:
  Ablauf() : werkzeuge_({"route", "netstat", "ifconfig", "networksetup"}) {
    werkzeuge_.antwort("route -n get default", "    gateway: 192.168.178.1\n  interface: en0\n");
    // The DNS servers of the Wi-Fi service before the run; the helper leaves them as they are and
    // records them in the marker file.
    werkzeuge_.antwort("networksetup -getdnsservers Wi-Fi", "192.0.2.53\n");
    ::setenv("VELMORA_PRUEFADRESSE", "203.0.113.9", 1);
    stopp_ = werkzeuge_.ordner() / "volltunnel.stopp";
    // A stop file left over from earlier. The expected logs show a full start-up, so the helper
    // does not take this one as a request to stop.
    std::ofstream(stopp_) << "von früher";
    optionen_.stopp = stopp_.string();
    mac_ = netz::macNetz();
    erweiterungen_.netz = mac_.get();
    erweiterungen_.teile = &teile_;
    // Effective user 0 gets the run past the root check.
    erweiterungen_.effektiveNutzerId = [] { return 0u; };
    // An empty answer counts as a passed self-test; the second test returns a reason to make it
    // fail.
    erweiterungen_.selbstpruefung = [](const std::string&) { return std::string(); };
    // Stands in for the VPN watcher: logs the tunnel gateway and the file names of the state and
    // targets paths, and returns the function that ends it. The helper calls that function during
    // teardown, after the routes are gone and before the engine stops.
    erweiterungen_.vpnWaechterStarten = [](const std::string& gw, const std::string& stand, const std::string& ziele) {
      std::fprintf(stderr, "Attrappe: Wächter %s %s %s\n", gw.c_str(), fs::path(stand).filename().c_str(),
                   fs::path(ziele).filename().c_str());
      return std::function<void()>([] { std::fputs("Attrappe: Wächter beendet\n", stderr); });
    };
  }
  ~Ablauf() override { ::unsetenv("VELMORA_PRUEFADRESSE"); }
  // Marker files sit next to the stop file and are named by appending a suffix, e.g.
  // volltunnel.stopp.laeuft.
  std::string datei(const char* endung) const { return stopp_.string() + endung; }

  test::Werkzeuge werkzeuge_;
  fs::path stopp_;
  Optionen optionen_;
  std::unique_ptr<netz::Netz> mac_;
  AttrappenTeile teile_;
  Erweiterungen erweiterungen_;
};

TEST_F(Ablauf, StopFileEndsARunWithStatusZeroAndEverythingUndone) {
  EXPECT_EXIT(
      {
        // Creates the stop file once the helper has announced itself, keeping a copy of the marker.
        std::thread([this] {
          while (!fs::exists(datei(".laeuft"))) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          // The copy is taken before the stop file appears, because the helper removes the marker
          // while tearing down.
          fs::copy_file(datei(".laeuft"), datei(".laeuft-kopie"));
          std::ofstream(stopp_) << "";
        }).detach();
        helferLaufen(optionen_, erweiterungen_);
      },
      ::testing::ExitedWithCode(0),
      "Vorsatz 127.0.0.1:1085 → Handy 127.0.0.1:1080\n"
      "Attrappe: Maschine tun://utun233 socks5://127.0.0.1:1085 1400 warning\n"
      ".* utun utun7 steht, Proxy 127.0.0.1:1080\n"
      "Attrappe: DNS 127.0.0.1:1080 203.0.113.9 127.0.0.1:53\n"
      ".* Umgehung fuer gebundene Programme: 0/1 und 128/1 -ifscope en0 via 192.168.178.1\n"
      ".* Routen gesetzt \\(via 198.18.0.2\\), DNS Wi-Fi bleibt \"192.0.2.53\" \\(Weiterleiter 127.0.0.1:53 bereit\\)\n"
      "Attrappe: Wächter 198.18.0.2 volltunnel.stopp.vpns.json volltunnel.stopp.ziele\n"
      ".* Selbstprüfung bestanden, Volltunnel aktiv\n"
      ".* Stopp-Datei da\n"
      ".* Rückbau fertig · Bilanz: tcp: 0 auf.*\n"
      "Attrappe: Wächter beendet\n"
      "Attrappe: Maschine gestoppt\n$");
  // The marker holds the utun name and the DNS servers found at start, one per line.
  EXPECT_EQ(lesen(datei(".laeuft-kopie")), "utun7\n192.0.2.53\n");
  EXPECT_FALSE(fs::exists(datei(".laeuft")));
  EXPECT_FALSE(fs::exists(stopp_));
  // Five changes at start-up (utun address, two overlay halves, two en0-bound halves) and four
  // deletions at teardown; the ifconfig step is not undone.
  EXPECT_THAT(werkzeuge_.aenderungen(),
              ElementsAre("ifconfig utun7 198.18.0.1 198.18.0.2 up", "route -n add -net 0.0.0.0/1 198.18.0.2",
                          "route -n add -net 128.0.0.0/1 198.18.0.2",
                          "route -n add -net 0.0.0.0/1 -ifscope en0 192.168.178.1",
                          "route -n add -net 128.0.0.0/1 -ifscope en0 192.168.178.1",
                          "route -n delete -net 0.0.0.0/1 198.18.0.2", "route -n delete -net 128.0.0.0/1 198.18.0.2",
                          "route -n delete -net 0.0.0.0/1 -ifscope en0 192.168.178.1",
                          "route -n delete -net 128.0.0.0/1 -ifscope en0 192.168.178.1"));
}

TEST_F(Ablauf, FailedSelfTestWritesTheReasonTearsDownAndEndsWithStatusTwo) {
  erweiterungen_.selbstpruefung = [](const std::string& s) {
    return "kein Netz durch den Tunnel (203.0.113.9): gefragt mit " + s;
  };
  EXPECT_EXIT(helferLaufen(optionen_, erweiterungen_), ::testing::ExitedWithCode(2),
              "Selbstprüfung gescheitert: kein Netz durch den Tunnel \\(203.0.113.9\\): gefragt mit en0 -- baue "
              "zurück\n.* Rückbau fertig[^\n]*\nAttrappe: Maschine gestoppt\n$");
  // The reason is written without a trailing newline, exactly as the self-test returned it; en0
  // reached the self-test as its argument.
  EXPECT_EQ(lesen(datei(".fehler")), "kein Netz durch den Tunnel (203.0.113.9): gefragt mit en0");
  EXPECT_FALSE(fs::exists(datei(".laeuft")));
  EXPECT_EQ(werkzeuge_.aenderungen().size(), 9u) << "five changes at start, four undone";
}

TEST_F(Ablauf, WatchReasonEndsWithStatusThreeAfterTheCompleteStop) {
  std::ofstream(datei(".fehler")) << "vom letzten Mal";
  erweiterungen_.wacheBauen = [](const WacheAngaben& w) {
    return std::function<std::string()>([w] { return "Fennrik (PID " + std::to_string(w.pid) + ") ist weg"; });
  };
  // The PID given with -wache reaches wacheBauen inside WacheAngaben, as the logged reason shows.
  optionen_.wache = 4711;
  EXPECT_EXIT(
      {
        std::thread([this] {
          while (!fs::exists(datei(".laeuft"))) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          // A passed self-test removed the old reason before the marker appeared.
          if (!fs::exists(datei(".fehler"))) std::ofstream(datei(".fehler-war-weg")) << "";
        }).detach();
        helferLaufen(optionen_, erweiterungen_);
      },
      ::testing::ExitedWithCode(3),
      "Wache: Fennrik \\(PID 4711\\) ist weg -- baue zurück\n.* Rückbau fertig[^\n]*\n"
      "Attrappe: Wächter beendet\nAttrappe: Maschine gestoppt\n$");
  EXPECT_TRUE(fs::exists(datei(".fehler-war-weg")));
  // After exit 3 the watch's reason has replaced the earlier one in the failure file.
  EXPECT_EQ(lesen(datei(".fehler")), "Fennrik (PID 4711) ist weg");
  EXPECT_FALSE(fs::exists(datei(".laeuft")));
}

}  // namespace
}  // namespace volltunnel
