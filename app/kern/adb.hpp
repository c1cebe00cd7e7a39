// Finding the adb program and reading its device list.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct Adb {
  struct Geraet {
    std::string serial;
    std::string zustand;  // "device", "unauthorized", "offline", …
    std::string modell;   // pretty name, empty when adb printed no model
    bool operator==(const Geraet&) const = default;
  };

  // The places adb is looked for, in order: inside the app, the usual installs, then the
  // Linux package and SDK places.
  static std::vector<std::string> kandidaten();
  // The first candidate that is an executable file.
  static std::optional<std::string> finden();
  static std::optional<std::string> finden(const std::vector<std::string>& kandidaten);
  // "adb devices -l", at most 10 s; empty on any failure.
  static std::vector<Geraet> geraete(const std::string& adb);
  // The device lines of "adb devices -l" output.
  static std::vector<Geraet> lesen(std::string_view ausgabe);
};

}  // namespace velmora
