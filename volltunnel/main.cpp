// velmora-volltunnel: the full-tunnel helper. Runs as root, started by the app.
#include <curl/curl.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "helfer.hpp"
#include "optionen.hpp"
#include "vpnwaechter.hpp"
#include "wache.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> argumente(argv + 1, argv + argc);
  auto ergebnis = volltunnel::optionenLesen(argumente);
  if (!ergebnis.optionen) {
    if (!ergebnis.fehler.empty()) std::fprintf(stderr, "%s\n", ergebnis.fehler.c_str());
    std::fputs(volltunnel::aufrufText("velmora-volltunnel").c_str(), stderr);
    return ergebnis.hilfe ? 0 : 2;
  }
  // Writes to closed connections are errors to handle, not a reason to end.
  ::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  volltunnel::Erweiterungen erweiterungen;
  // The watcher lives until the complete stop, which ends it through the returned function.
  std::shared_ptr<volltunnel::VpnWaechter> waechter;
  erweiterungen.vpnWaechterStarten = [&waechter](const std::string& gegenstelle, const std::string& stand,
                                                 const std::string& ziele) -> std::function<void()> {
    waechter = volltunnel::neuerVPNWaechter(gegenstelle, stand);
    waechter->setzeZieleDatei(ziele);
    return [w = waechter] { w->beenden(); };
  };
  erweiterungen.wacheBauen = [](const volltunnel::WacheAngaben& a) -> std::function<std::string()> {
    auto wache = std::make_shared<volltunnel::Wache>(
        volltunnel::neueWache(a.pid, a.proxy, a.vpnDurch, a.defaultGeaendert, volltunnel::netz::systemNetz()));
    return [wache] { return wache->pruefe(); };
  };
  return volltunnel::helferLaufen(*ergebnis.optionen, std::move(erweiterungen));
}
