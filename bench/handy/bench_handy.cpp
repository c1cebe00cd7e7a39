// Benchmark of the phone path: the controller steps against the stand-in phone and the real
// adb, then the headless app as a process. Prints ratios against one bare `adb devices -l`
// measured in the same run. Runs itself in a network namespace of its own (fixed ports).
//
//   bench_handy [steps]   (default 25)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "umgebung.hpp"

using namespace velmora;
using Uhr = std::chrono::steady_clock;

namespace {

double cpuSekunden() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double ms(Uhr::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long zeilen(const std::string& pfad) {
  std::ifstream ein(pfad);
  std::string z;
  long n = 0;
  while (std::getline(ein, z)) ++n;
  return n;
}

// "VmRSS" / "VmHWM" of a process in kB.
long speicher(pid_t pid, const std::string& feld) {
  std::ifstream ein("/proc/" + std::to_string(pid) + "/status");
  std::string z;
  while (std::getline(ein, z)) {
    if (z.rfind(feld + ":", 0) == 0) return std::atol(z.c_str() + feld.size() + 1);
  }
  return -1;
}

// The headless app as a process: resident memory once it rides, CPU over its first steps.
void kopflos(test::Aufbau& a) {
  const std::string app = std::string(VELMORA_BIN_DIR) + "/VelmoraFennrik";
  const std::string heim = a.ordner / "app-heim";
  ::setenv("HOME", heim.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (heim + "/.config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (heim + "/.local/state").c_str(), 1);
  const std::string log = heim + "/.local/state/velmora-fennrik/VelmoraFennrik.log";
  test::Prozess p({app, "--kopflos"}, a.ordner / "app.err");
  bool faehrt = false;
  const auto t0 = Uhr::now();
  while (!faehrt && Uhr::now() - t0 < std::chrono::seconds(15)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    faehrt = pruefung::lies(log).find("Fährt mit") != std::string::npos;
  }
  if (!faehrt) {
    std::cout << "kopflos: reached no \"Fährt mit\" within 15 s (skipped)\n";
    return;
  }
  // A few more steps while riding (3 s apart), then measure.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  const pid_t pid = p.pid();
  if (pid > 0) {
    // utime and stime: fields 14 and 15 of /proc/PID/stat, after the parenthesised name.
    std::string stat = pruefung::lies("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream felder(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long ticks = 0;
    for (int i = 3; i <= 15 && felder >> f; ++i) {
      if (i >= 14) ticks += std::atol(f.c_str());
    }
    const double sekunden = std::chrono::duration<double>(Uhr::now() - t0).count();
    const double schritte = 1 + (sekunden - 0.2) / 3.0;
    std::printf("kopflos: %.2f ms CPU per step over %.0f steps (whole process, start-up included)\n",
                ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / schritte, schritte);
    const long rss = speicher(pid, "VmRSS"), spitze = speicher(pid, "VmHWM");
    std::printf("kopflos: resident %.1f MB (peak %.1f MB), target at most 15 MB: %s\n", rss / 1024.0,
                spitze / 1024.0, spitze <= 15 * 1024 ? "met" : "MISSED");
  }
  p.beenden();
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("VELMORA_IM_EIGENEN_NETZ")) {
    const std::string netz = std::string(VELMORA_QUELLEN) + "/tests/werkzeuge/eigenes-netz";
    std::vector<char*> args = {const_cast<char*>(netz.c_str())};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(netz.c_str(), args.data());
    std::perror("eigenes-netz");
    return 1;
  }
  const int schritte = argc > 1 ? std::max(20, std::atoi(argv[1])) : 25;
  test::Aufbau a;
  // adb through a counting wrapper: every process the controller starts is one line.
  const std::string zaehler = a.ordner / "starts";
  a.adbKandidaten = {pruefung::skript(a.ordner / "adb", "echo x >> '" + zaehler + "'\nexec /usr/bin/adb \"$@\"")};

  test::Telefon telefon(a.ordner.pfad(), 6301, {"--entscheidung", "nach:1"});
  if (!telefon.verbinden()) {
    std::cerr << "bench_handy: the stand-in's device does not show up in adb\n";
    return 1;
  }

  // Baseline: the one adb run every step needs anyway.
  auto b0 = Uhr::now();
  const int basisLaeufe = 5;
  for (int i = 0; i < basisLaeufe; ++i) lauf("/usr/bin/adb", {"devices", "-l"}, 10);
  const double basisMs = ms(Uhr::now() - b0) / basisLaeufe;

  // Step 1: pending. Step 2: "erlaubt" arrives and must end in "Fährt mit" in the same step.
  a.schritt();
  auto t0 = Uhr::now();
  const Kabel::Phase nachErlaubt = a.schritt();
  const double erlaubtBisFaehrtMs = ms(Uhr::now() - t0);

  const long startsVorher = zeilen(zaehler);
  const double cpu0 = cpuSekunden();
  auto w0 = Uhr::now();
  int gefahren = 0;
  for (int i = 0; i < schritte; ++i) gefahren += a.schritt() == Kabel::Phase::faehrt;
  const double wandMs = ms(Uhr::now() - w0) / schritte;
  const double cpuMs = (cpuSekunden() - cpu0) * 1000 / schritte;
  const double startsProSchritt = static_cast<double>(zeilen(zaehler) - startsVorher) / schritte;

  std::printf("steps while riding: %d of %d in \"Fährt mit\"\n", gefahren, schritte);
  std::printf("baseline: one `adb devices -l` %.2f ms wall\n", basisMs);
  std::printf("per step: %.2f ms wall (%.2fx baseline), %.2f ms CPU in the controller\n", wandMs, wandMs / basisMs,
              cpuMs);
  std::printf("processes started per step: %.2f (target 1: one `adb devices`)\n", startsProSchritt);
  std::printf("\"erlaubt\" to \"Fährt mit\": %.1f ms, same step: %s\n", erlaubtBisFaehrtMs,
              nachErlaubt == Kabel::Phase::faehrt ? "yes" : "NO");

  a.kabel->aufraeumen();  // free 1080/8080 for the app process
  a.kabel.reset();
  kopflos(a);
  return 0;
}
