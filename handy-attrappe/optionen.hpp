// The stand-in's command line.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace attrappe {

// How the phone's user decides on a Mac that registers.
struct Entscheidung {
  enum class Art { erlaubt, abgelehnt, offen, nach };
  Art art = Art::erlaubt;
  int nach = 0;  // Art::nach: this many registrations of a Mac stay pending, the next is allowed
};

struct Optionen {
  std::uint16_t apiPort = 8080;
  std::uint16_t socksPort = 1080;
  std::optional<std::uint16_t> adbPort;       // emulated device; off when absent
  std::optional<std::uint16_t> austrittPort;  // exit-address service; off when absent
  std::string austritt = "203.0.113.7";       // documentation range: never a real peer
  Entscheidung entscheidung;
  std::string modell = "SM_S911B";
  bool unautorisiert = false;
  std::optional<std::string> berichte;  // folder for uploads; without it they are discarded
  std::string bind = "127.0.0.1";
};

struct Hilfe {};  // --hilfe was given

// Reads the arguments after the program name. Both "--opt value" and "--opt=value".
// A bad option or value gives its error text.
std::variant<Optionen, Hilfe, std::string> optionenLesen(const std::vector<std::string>& argumente);

std::string hilfeText();

}  // namespace attrappe
