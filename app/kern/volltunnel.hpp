// Start and stop of one full-tunnel helper. The app talks to a running helper only through
// the stop-file family: S asks it to stop, S.laeuft says it runs, S.fehler why it gave up.
#pragma once
#include <atomic>
#include <optional>
#include <string>

namespace velmora {

class Volltunnel {
 public:
  Volltunnel(std::string stoppPfad, std::string protokollPfad, std::string ressourcen);

  // Starts the helper with administrator rights and waits until it reports (up to about
  // 40 seconds). Absent when it runs, else the reason. Runs on the launcher's queue only.
  std::optional<std::string> start(const std::string& dienst, bool vpnDurch, bool nurVPN,
                                   const std::string& adminGrund);

  // Asks a running helper to stop (creates S) and waits up to 10 seconds for S.laeuft to
  // go; `laeuft` is false afterwards in any case.
  void stopp();

  const std::string& stoppPfad() const { return stoppPfad_; }
  std::string laeuftPfad() const { return stoppPfad_ + ".laeuft"; }
  std::string fehlerPfad() const { return stoppPfad_ + ".fehler"; }
  const std::string& protokollPfad() const { return protokollPfad_; }
  const std::string& ressourcen() const { return ressourcen_; }

  // A helper that this app started is believed to run.
  std::atomic<bool> laeuft{false};

 private:
  const std::string stoppPfad_;
  const std::string protokollPfad_;
  const std::string ressourcen_;
};

}  // namespace velmora
