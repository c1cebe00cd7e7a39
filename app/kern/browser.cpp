// Not built yet: finds nothing, so the menu shows no browser hint.
#include "browser.hpp"

namespace velmora::Browser {

std::vector<Fund> finden(const std::string&) { return {}; }
bool hatZeltrix(const std::string&) { return false; }
void hinzufuegen(const Fund&) {}

}  // namespace velmora::Browser
