// Running external programs with a time limit (placeholder until the runner lands).
#pragma once
#include <string>
#include <vector>

namespace velmora {

struct Ergebnis {
  int status = -1;
  std::string ausgabe;
  std::string fehlerausgabe;
};

Ergebnis lauf(const std::string& programm, const std::vector<std::string>& argumente, double sekunden);

}  // namespace velmora
