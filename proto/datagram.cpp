/*
 * Gives proto's frame errors their category and messages, and builds one frame: two length bytes,
 * high first, then the payload, so 300 payload bytes get the header 0x01 0x2C.
 */
#include "datagram.hpp"

#include <algorithm>
#include <string>

namespace proto {
namespace {

struct Kategorie : std::error_category {
  const char* name() const noexcept override { return "proto"; }
  std::string message(int wert) const override {
    switch (static_cast<Fehler>(wert)) {
      case Fehler::datagrammZuGross: return "datagramm zu groß";
      case Fehler::unerwartetesEnde: return "unexpected EOF";
    }
    // A code outside the enum gets a generic message carrying its number.
    return "proto " + std::to_string(wert);
  }
};

}  // namespace

const std::error_category& fehlerKategorie() {
  static const Kategorie kategorie;
  return kategorie;
}

std::error_code make_error_code(Fehler f) { return {static_cast<int>(f), fehlerKategorie()}; }

std::error_code rahmenBauen(std::span<const std::uint8_t> nutzlast, std::vector<std::uint8_t>& rahmen) {
  // Checked before resizing, so on error rahmen is left as it was.
  if (nutzlast.size() > maxDatagramm) return make_error_code(Fehler::datagrammZuGross);
  rahmen.resize(nutzlast.size() + 2);
  rahmen[0] = static_cast<std::uint8_t>(nutzlast.size() >> 8);
  rahmen[1] = static_cast<std::uint8_t>(nutzlast.size());
  std::copy(nutzlast.begin(), nutzlast.end(), rahmen.begin() + 2);
  return {};
}

}  // namespace proto
