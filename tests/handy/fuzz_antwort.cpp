// The phone's answer is outside input: decode it, and when it decodes, turn it into the
// menu texts and the snapshot the way the controller does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "antwort.hpp"
#include "stand.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  auto antwort = velmora::dekodiereAntwort(std::string_view(reinterpret_cast<const char*>(daten), groesse));
  if (!antwort) return 0;
  velmora::Rate rate;
  velmora::statusTexte(*antwort, "Mac", rate, std::chrono::steady_clock::now());
  velmora::StandDaten d;
  d.name = "Mac";
  velmora::standJson(d, antwort);
  return 0;
}
