// Runs an external program with a time limit, for the tasks that must never hang on a tool
// (the VPN watcher, the watch): the helper's stop waits for them.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace volltunnel {

struct Lauf {
  int status = -1;     // exit status; -1 when the program could not start, was killed or ran too long
  std::string ausgabe; // standard output
  std::string fehler;  // standard error, or why the run failed
  bool ok() const { return status == 0; }
  // Both streams together, as a command line user would see them.
  std::string alles() const { return ausgabe + fehler; }
};

// argv[0] is found through PATH unless it holds a slash. The program and its whole process
// group are killed once `frist` is over. Each stream keeps at most its first MiB.
Lauf fristLauf(const std::vector<std::string>& argv, std::chrono::milliseconds frist);

using Ausfuehrer = std::function<Lauf(const std::vector<std::string>& argv, std::chrono::milliseconds frist)>;

}  // namespace volltunnel
