/*
 * Turns each absolute PATH folder into a candidate adb path, skipping empty and relative entries;
 * without PATH the list is empty.
 */
#include <cstdlib>

#include "../text.hpp"
#include "adborte.hpp"

namespace velmora::adborte {

std::vector<std::string> zusaetzlich() {
  std::vector<std::string> orte;
  const char* pfad = std::getenv("PATH");
  if (!pfad) return orte;
  for (const auto& ordner : text::teile(pfad, ":")) {
    if (!ordner.empty() && ordner[0] == '/') orte.push_back(ordner + "/adb");
  }
  return orte;
}

}  // namespace velmora::adborte
