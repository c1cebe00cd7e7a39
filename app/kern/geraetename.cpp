/*
 * Maps a raw model string to a display name. Codes starting with SM- are reduced to their first
 * seven characters and looked up in a fixed table; codes starting with PIXEL get a maker prefix;
 * anything else comes back unchanged. Prefix tests ignore case, while the fallbacks keep the
 * caller's spelling.
 */
#include "geraetename.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>

namespace velmora {
namespace {

// Keyed by the first seven characters of Samsung's model codes (the eighth is the region).
const std::unordered_map<std::string, std::string>& samsung() {
  // Built once, on the first call, and shared by all later calls; every key is exactly seven
  // characters.
  static const std::unordered_map<std::string, std::string> tabelle = {
      {"SM-G991", "Samsung Galaxy S21"},       {"SM-G996", "Samsung Galaxy S21+"},
      {"SM-G998", "Samsung Galaxy S21 Ultra"}, {"SM-G990", "Samsung Galaxy S21 FE"},
      {"SM-S901", "Samsung Galaxy S22"},       {"SM-S906", "Samsung Galaxy S22+"},
      {"SM-S908", "Samsung Galaxy S22 Ultra"}, {"SM-S911", "Samsung Galaxy S23"},
      {"SM-S916", "Samsung Galaxy S23+"},      {"SM-S918", "Samsung Galaxy S23 Ultra"},
      {"SM-S711", "Samsung Galaxy S23 FE"},    {"SM-S921", "Samsung Galaxy S24"},
      {"SM-S926", "Samsung Galaxy S24+"},      {"SM-S928", "Samsung Galaxy S24 Ultra"},
      {"SM-S721", "Samsung Galaxy S24 FE"},    {"SM-S931", "Samsung Galaxy S25"},
      {"SM-S936", "Samsung Galaxy S25+"},      {"SM-S938", "Samsung Galaxy S25 Ultra"},
      {"SM-S937", "Samsung Galaxy S25 Edge"},  {"SM-G980", "Samsung Galaxy S20"},
      {"SM-G981", "Samsung Galaxy S20"},       {"SM-G985", "Samsung Galaxy S20+"},
      {"SM-G986", "Samsung Galaxy S20+"},      {"SM-G988", "Samsung Galaxy S20 Ultra"},
      {"SM-G780", "Samsung Galaxy S20 FE"},    {"SM-G781", "Samsung Galaxy S20 FE"},
      {"SM-N980", "Samsung Galaxy Note20"},    {"SM-N981", "Samsung Galaxy Note20"},
      {"SM-N985", "Samsung Galaxy Note20 Ultra"}, {"SM-N986", "Samsung Galaxy Note20 Ultra"},
      {"SM-F926", "Samsung Galaxy Z Fold3"},   {"SM-F936", "Samsung Galaxy Z Fold4"},
      {"SM-F946", "Samsung Galaxy Z Fold5"},   {"SM-F956", "Samsung Galaxy Z Fold6"},
      {"SM-F966", "Samsung Galaxy Z Fold7"},   {"SM-F711", "Samsung Galaxy Z Flip3"},
      {"SM-F721", "Samsung Galaxy Z Flip4"},   {"SM-F731", "Samsung Galaxy Z Flip5"},
      {"SM-F741", "Samsung Galaxy Z Flip6"},   {"SM-F766", "Samsung Galaxy Z Flip7"},
      {"SM-A528", "Samsung Galaxy A52s"},      {"SM-A536", "Samsung Galaxy A53"},
      {"SM-A546", "Samsung Galaxy A54"},       {"SM-A556", "Samsung Galaxy A55"},
      {"SM-A566", "Samsung Galaxy A56"},       {"SM-A346", "Samsung Galaxy A34"},
      {"SM-A356", "Samsung Galaxy A35"},       {"SM-A366", "Samsung Galaxy A36"},
  };
  return tabelle;
}

std::string gross(std::string_view s) {
  std::string u(s);
  // Converting through unsigned char keeps bytes above 0x7F valid input to toupper.
  std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return u;
}

}  // namespace

std::string Geraetename::schoen(std::string_view roh) {
  const std::string u = gross(roh);
  if (!u.starts_with("SM-")) {
    // The original text is kept, so "Pixel-7" keeps its own case behind the prefix.
    if (u.starts_with("PIXEL")) return "Google " + std::string(roh);
    return std::string(roh);
  }
  // Only the part before any '/' counts, cut to eight characters; spaces are removed afterwards,
  // so the key may end up shorter than seven.
  std::string schluessel = u.substr(0, u.find('/')).substr(0, 8);
  std::erase_if(schluessel, [](unsigned char c) { return std::isspace(c) != 0; });
  schluessel = schluessel.substr(0, 8);
  const auto& tabelle = samsung();
  while (schluessel.size() >= 8 && !tabelle.contains(schluessel)) schluessel.pop_back();
  if (auto it = tabelle.find(schluessel); it != tabelle.end()) return it->second;
  // Unknown or too short SM- codes keep their original text behind a maker prefix.
  return "Samsung " + std::string(roh);
}

}  // namespace velmora
