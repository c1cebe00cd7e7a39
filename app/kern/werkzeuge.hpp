// Running external programs: the one way the app starts a program (argument list, no
// shell, time limit), and its result record.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

struct Ergebnis {
  // Exit status; the signal's number for a program ended by a signal; -1 when the program
  // could not be started.
  std::int32_t status;
  std::string ausgabe;        // standard output, UTF-8 with invalid bytes replaced
  std::string fehlerausgabe;  // error output, or the launch error's description
};

// Runs `programm` (used as given, no search in PATH) with `argumente`, each one argument.
// Blocks until the program has ended and its output is read. After `sekunden` the program
// gets SIGTERM; if it (or a grandchild holding its pipes) is still there 2 seconds later,
// its whole process group is killed and the call returns a non-zero status with what was
// read until then. Never throws.
Ergebnis lauf(const std::string& programm, const std::vector<std::string>& argumente, double sekunden);

}  // namespace velmora
