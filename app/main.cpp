// VelmoraFennrik. In this build the controller runs headless (--kopflos): the same timers,
// steps, log file and settings as the menu-bar app, without any window.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "kabel.hpp"

namespace {

constexpr const char* hilfe =
    "Aufruf: VelmoraFennrik --kopflos | --hilfe\n"
    "\n"
    "  --kopflos  Der Regler läuft ohne Fenster: alle 3 Sekunden ein Schritt, Protokoll,\n"
    "             Zustandsdatei und Einstellungen wie in der App. Jede neue Protokollzeile\n"
    "             erscheint auch auf der Standardausgabe. SIGTERM, SIGINT oder SIGHUP räumen\n"
    "             auf (Volltunnel, System-Proxy, Weiterleitungen) und beenden mit Status 0.\n"
    "  --hilfe    Diese Hilfe.\n";

// Waits for SIGTERM, SIGINT or SIGHUP (blocked in every thread) and ends the app cleanly:
// log line, clean-up on the work queue, exit status 0.
void signalFaden(sigset_t signale, velmora::Kabel& kabel) {
  int signal = 0;
  while (::sigwait(&signale, &signal) != 0) {
  }
  kabel.protokoll("Signal " + std::to_string(signal) + " -- räume auf und beende");
  kabel.aufraeumen();
  std::fflush(stdout);
  // Not exit(): the main loop and the queues are still running; nothing is left to flush.
  std::_Exit(0);
}

int kopflos() {
  // Before any thread exists, so every thread inherits the mask and only sigwait sees them.
  sigset_t signale;
  sigemptyset(&signale);
  sigaddset(&signale, SIGTERM);
  sigaddset(&signale, SIGINT);
  sigaddset(&signale, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &signale, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto& schleife = velmora::KabelUmgebung::prozessSchleife();
  velmora::Kabel& kabel = velmora::Kabel::gemeinsam();
  kabel.log().beiNeuerZeile([](const std::string& zeile) {
    std::fwrite(zeile.data(), 1, zeile.size(), stdout);
    std::fflush(stdout);
  });
  std::thread(signalFaden, signale, std::ref(kabel)).detach();
  kabel.start();
  schleife.laufen();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string befehl = argc > 1 ? argv[1] : "";
  if (argc == 2 && befehl == "--kopflos") return kopflos();
  if (argc == 2 && (befehl == "--hilfe" || befehl == "-h" || befehl == "--help")) {
    std::fputs(hilfe, stdout);
    return 0;
  }
  std::fputs(argc > 1 ? ("Unbekannte Option: " + befehl + "\n\n").c_str() : "", stderr);
  std::fputs(hilfe, stderr);
  return 2;
}
