/*
 * Drives the network lab from tests. ausfuehren runs a program without a shell and collects its
 * combined output through a pipe under a deadline. Labor brings a lab with a per-process prefix up
 * and down through scripts/lab and runs commands inside its namespaces. Helfer starts
 * velmora-volltunnel in the mac namespace as a background process that logs to a file in a private
 * temporary folder. Labor::auf must come first: it creates the namespaces and fills the values
 * that wert returns, and a Helfer keeps a reference to its Labor, so the Labor must outlive it.
 */
#include "labor_hilfe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace labortest {
namespace fs = std::filesystem;
using Uhr = std::chrono::steady_clock;

namespace {

std::vector<std::string> umgebungMit(const std::vector<std::string>& extra) {
  std::vector<std::string> alle(extra);
  for (char** e = environ; *e; ++e) alle.emplace_back(*e);
  return alle;  // extra first: getenv finds the first match
}

// posix_spawnp looks argv[0] up in PATH; the char pointers point into argumente and alle, which
// live until the call returns. -1 when the spawn fails.
pid_t spawnen(const std::vector<std::string>& argumente, const std::vector<std::string>& umgebung,
              posix_spawn_file_actions_t* aktionen) {
  std::vector<char*> argv, envp;
  for (auto& a : argumente) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto alle = umgebungMit(umgebung);
  for (auto& e : alle) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], aktionen, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// A death by signal maps to 128 plus the signal number as in a shell, e.g. SIGKILL (9) gives 137;
// other states give nullopt.
std::optional<int> statusVon(int roh) {
  if (WIFEXITED(roh)) return WEXITSTATUS(roh);
  if (WIFSIGNALED(roh)) return 128 + WTERMSIG(roh);
  return std::nullopt;
}

}  // namespace

std::string quellen() { return VELMORA_QUELLEN; }
std::string programme() { return VELMORA_BIN_DIR; }

std::string dateiLesen(const fs::path& pfad) {
  std::ifstream datei(pfad, std::ios::binary);
  std::stringstream inhalt;
  inhalt << datei.rdbuf();
  return inhalt.str();
}

std::string getrimmt(std::string text) {
  const auto anfang = text.find_first_not_of(" \t\r\n");
  if (anfang == std::string::npos) return {};
  const auto ende = text.find_last_not_of(" \t\r\n");
  return text.substr(anfang, ende - anfang + 1);
}

Lauf ausfuehren(const std::vector<std::string>& argumente, std::chrono::milliseconds frist,
                const std::vector<std::string>& umgebung) {
  int rohr[2];
  // O_CLOEXEC keeps both pipe ends out of the child, except the write end that dup2 places on
  // stdout and stderr; stdin comes from /dev/null, so a child reading input sees end of file.
  if (pipe2(rohr, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t aktionen;
  posix_spawn_file_actions_init(&aktionen);
  posix_spawn_file_actions_addopen(&aktionen, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&aktionen, rohr[1], 1);
  posix_spawn_file_actions_adddup2(&aktionen, rohr[1], 2);
  const pid_t pid = spawnen(argumente, umgebung, &aktionen);
  posix_spawn_file_actions_destroy(&aktionen);
  // The parent closes its write end at once; otherwise read would never see end of file after the
  // child exits.
  close(rohr[1]);
  Lauf lauf;
  if (pid < 0) {
    close(rohr[0]);
    lauf.ausgabe = "nicht startbar: " + argumente[0];
    return lauf;
  }
  const auto ende = Uhr::now() + frist;
  bool zuLange = false;
  for (;;) {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(ende - Uhr::now()).count();
    if (rest <= 0) {
      zuLange = true;
      break;
    }
    pollfd p{rohr[0], POLLIN, 0};
    // A timeout or interrupted poll just loops back and recomputes the remaining time.
    if (poll(&p, 1, static_cast<int>(rest)) <= 0) continue;
    char puffer[4096];
    const ssize_t n = read(rohr[0], puffer, sizeof puffer);
    // End of file (every holder of the write end has closed it) or a read error ends collection.
    if (n <= 0) break;
    lauf.ausgabe.append(puffer, static_cast<std::size_t>(n));
  }
  close(rohr[0]);
  // A program that outlives its time is killed; the pipe may also close before it ends.
  int roh = 0;
  // After a timeout the child is killed and status stays -1; in either case there are up to 5 s
  // more to reap it.
  if (zuLange) kill(pid, SIGKILL);
  while (Uhr::now() < ende + 5s) {
    if (waitpid(pid, &roh, WNOHANG) == pid) {
      if (!zuLange) lauf.status = statusVon(roh).value_or(-1);
      return lauf;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Last resort: another SIGKILL, then a blocking wait so no zombie remains.
  kill(pid, SIGKILL);
  waitpid(pid, &roh, 0);
  return lauf;
}

// ---------------------------------------------------------------------------------------------

namespace {

void totenLaboreRaeumen() {
  // Labs of test processes that were killed (a time-out, a crash) would otherwise stay.
  const std::regex muster(R"(vl(\d+)-mac)");
  std::error_code fehler;
  // The error_code form makes a missing /run/netns yield no entries instead of throwing.
  for (const auto& eintrag : fs::directory_iterator("/run/netns", fehler)) {
    std::smatch treffer;
    const std::string name = eintrag.path().filename();
    if (!std::regex_match(name, treffer, muster)) continue;
    const pid_t besitzer = std::stoi(treffer[1]);
    if (besitzer == getpid() || kill(besitzer, 0) == 0) continue;
    // Teardown with the dead lab's prefix in VELMORA_LAB, bounded at 30 s.
    ausfuehren({quellen() + "/scripts/lab", "ab"}, 30s, {"VELMORA_LAB=vl" + treffer[1].str()});
  }
}

}  // namespace

// The prefix comes from the pid so concurrent runs differ, and stale labs are cleaned before this
// one is built.
Labor::Labor() : praefix_("vl" + std::to_string(getpid())) { totenLaboreRaeumen(); }

Labor::~Labor() { ab(); }

std::optional<std::string> Labor::auf() {
  const std::vector<std::string> umgebung{"VELMORA_LAB=" + praefix_, "VELMORA_BIN=" + programme()};
  auto lauf = ausfuehren({quellen() + "/scripts/lab", "auf"}, 60s, umgebung);
  // Set even when setup fails, so ab and the destructor still tear down a half-built lab.
  steht_ = true;
  if (lauf.status != 0) return "scripts/lab auf: " + lauf.ausgabe;
  auto zeige = ausfuehren({quellen() + "/scripts/lab", "zeige"}, 10s, umgebung);
  std::istringstream zeilen(zeige.ausgabe);
  // Each "KEY=VALUE" line of the zeige output goes into werte_; lines without '=' are skipped, and
  // the value keeps any further '='.
  for (std::string zeile; std::getline(zeilen, zeile);)
    if (auto gleich = zeile.find('='); gleich != std::string::npos)
      werte_[zeile.substr(0, gleich)] = zeile.substr(gleich + 1);
  // Also an error when zeige printed no values at all.
  if (zeige.status != 0 || werte_.empty()) return "scripts/lab zeige: " + zeige.ausgabe;
  return std::nullopt;
}

void Labor::ab() {
  // Does nothing without a prior auf or on a second call.
  if (!steht_) return;
  ausfuehren({quellen() + "/scripts/lab", "ab"}, 60s, {"VELMORA_LAB=" + praefix_});
  steht_ = false;
}

std::string Labor::wert(const std::string& schluessel) const {
  auto it = werte_.find(schluessel);
  return it == werte_.end() ? std::string{} : it->second;
}

std::string Labor::ns(const std::string& kurz) const { return praefix_ + "-" + kurz; }

Lauf Labor::in(const std::string& kurz, std::vector<std::string> argumente, std::chrono::milliseconds frist) const {
  // Puts "ip netns exec <prefix>-<kurz>" in front, so the program runs inside that namespace.
  argumente.insert(argumente.begin(), {"ip", "netns", "exec", ns(kurz)});
  return ausfuehren(argumente, frist);
}

std::string Labor::curl(const std::string& url, std::vector<std::string> extra) const {
  // -sS hides progress but keeps errors, and -m 10 bounds curl itself; the 20 s deadline also
  // covers ip netns exec. A failure returns "curl <status>: <output>", so a comparison with an
  // expected body fails with readable text.
  std::vector<std::string> argumente{"curl", "-sS", "-m", "10"};
  argumente.insert(argumente.end(), extra.begin(), extra.end());
  argumente.push_back(url);
  const auto lauf = in("mac", argumente, 20s);
  return lauf.status == 0 ? getrimmt(lauf.ausgabe) : "curl " + std::to_string(lauf.status) + ": " + lauf.ausgabe;
}

std::string Labor::routen() const {
  std::string alles;
  for (auto teil : {std::vector<std::string>{"ip", "-4", "route", "show", "table", "all"},
                    std::vector<std::string>{"ip", "-4", "rule", "show"},
                    std::vector<std::string>{"ip", "-o", "link", "show"}}) {
    // The three outputs are concatenated in fixed order, so two snapshots compare as plain
    // strings.
    auto lauf = in("mac", teil, 10s);
    // Link lines carry changing counters and the peer's index; only names and flags count.
    alles += std::regex_replace(lauf.ausgabe, std::regex(R"(link/ether \S+ brd \S+| qlen \d+|@if\d+)"), "");
  }
  return alles;
}

// ---------------------------------------------------------------------------------------------

Helfer::Helfer(const Labor& labor) : labor_(labor) {
  // mkdtemp replaces the X's in place and creates a new folder with that unique name.
  char muster[] = "/tmp/velmora-labtest-XXXXXX";
  ordner_ = mkdtemp(muster);
  stopp_ = ordner_ / "volltunnel.stopp";
  protokoll_ = ordner_ / "volltunnel.log";
}

bool Helfer::starten(std::vector<std::string> optionen, std::vector<std::string> umgebung) {
  const Labor& labor = labor_;
  std::vector<std::string> argumente{"ip", "netns", "exec", labor.ns("mac"), programme() + "/velmora-volltunnel",
                                     "-stopp", stopp_.string()};
  argumente.insert(argumente.end(), optionen.begin(), optionen.end());
  // Lab values go after the caller's entries; a key that zeige did not provide gives an empty
  // value.
  umgebung.insert(umgebung.end(), {"VELMORA_PRUEFADRESSE=" + labor.wert("PRUEF"),
                                   "VELMORA_PRUEFNAME=" + labor.wert("PRUEFNAME"),
                                   "VELMORA_CA_DATEI=" + labor.wert("CA")});
  posix_spawn_file_actions_t aktionen;
  posix_spawn_file_actions_init(&aktionen);
  posix_spawn_file_actions_addopen(&aktionen, 0, "/dev/null", O_RDONLY, 0);
  // The log is opened for appending, so a second start with the same Helfer keeps earlier output;
  // stderr then goes to the same file.
  posix_spawn_file_actions_addopen(&aktionen, 1, protokoll_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&aktionen, 1, 2);
  pid_ = spawnen(argumente, umgebung, &aktionen);
  posix_spawn_file_actions_destroy(&aktionen);
  // pid_ is -1 when the spawn fails.
  return pid_ > 0;
}

Helfer::~Helfer() {
  // Only an unreaped child is killed; once status_ is set the pid may belong to another process.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code egal;
  fs::remove_all(ordner_, egal);
}

std::string Helfer::protokoll() const { return dateiLesen(protokoll_); }

bool Helfer::warteAufLauf(std::chrono::milliseconds frist) {
  const auto ende = Uhr::now() + frist;
  while (Uhr::now() < ende) {
    // The helper shows it runs by creating S + ".laeuft"; if it has already ended, this returns
    // false at once instead of waiting out frist.
    if (fs::exists(fs::path(stopp_.string() + ".laeuft"))) return true;
    if (warteAufEnde(0ms)) return false;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::optional<int> Helfer::warteAufEnde(std::chrono::milliseconds frist) {
  // Returns the saved status after reaping, since waitpid succeeds only once per child; with no
  // child, status_ is empty and nullopt comes back.
  if (status_ || pid_ < 0) return status_;
  const auto ende = Uhr::now() + frist;
  // A do-while, so a frist of 0 still checks once.
  do {
    int roh = 0;
    if (waitpid(pid_, &roh, WNOHANG) == pid_) {
      status_ = statusVon(roh);
      return status_;
    }
    std::this_thread::sleep_for(20ms);
  } while (Uhr::now() < ende);
  return std::nullopt;
}

void Helfer::signal(int nummer) const {
  // Reaped children get no signal, for the same pid-reuse reason as in the destructor.
  if (pid_ > 0 && !status_) kill(pid_, nummer);
}

// Counts the entries of /proc/<pid>/fd; any error, such as the process being gone, stops the count
// and returns what was counted so far, possibly 0.
int Helfer::offeneDeskriptoren() const {
  int anzahl = 0;
  std::error_code fehler;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", fehler);
       !fehler && it != fs::directory_iterator(); it.increment(fehler))
    ++anzahl;
  return anzahl;
}

}  // namespace labortest
