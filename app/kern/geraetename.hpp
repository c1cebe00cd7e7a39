// Turns a phone's raw model code into the name a person knows it by.
#pragma once
#include <string>
#include <string_view>

namespace velmora {

struct Geraetename {
  // "SM-S911B" -> "Samsung Galaxy S23"; "Pixel-7" -> "Google Pixel-7"; others unchanged.
  static std::string schoen(std::string_view roh);
};

}  // namespace velmora
