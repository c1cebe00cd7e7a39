// velmora-volltunnel: the full-tunnel helper. Runs as root, started by the app.
#include <curl/curl.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "helfer.hpp"
#include "optionen.hpp"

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
  // The VPN watcher plugs in here (erweiterungen.vpnWaechterStarten), the watch below
  // (erweiterungen.wacheBauen).
  return volltunnel::helferLaufen(*ergebnis.optionen, std::move(erweiterungen));
}
