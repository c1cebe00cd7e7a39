/*
 * Repairs and splits UTF-8 text, and trims and splits plain strings. gueltigeLaenge is the single
 * decoder: it measures one sequence and reports how many leading bytes of a broken one were still
 * acceptable. utf8Bereinigt uses that to replace each maximal invalid subpart with one U+FFFD, and
 * zeichen uses it to cut broken bytes into their own pieces.
 */
#include "text.hpp"

namespace velmora::text {

namespace {

constexpr std::string_view ersatz = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid. Follows the
// well-formed byte table of Unicode (no overlongs, no surrogates, nothing above U+10FFFF).
std::size_t gueltigeLaenge(std::string_view s, std::size_t i, std::size_t& teilLaenge) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // teilLaenge grows with each accepted continuation byte, so on failure it tells the caller how
  // long the invalid subpart is. Example: E2 82 at the end of the text accepts 82 and sets
  // teilLaenge to 2, then returns 0 because the third byte is missing; utf8Bereinigt writes one
  // U+FFFD and skips both bytes.
  teilLaenge = 1;
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char f = b(i + k);
    // Only the second byte gets the narrowed bounds; every later continuation byte uses the plain
    // range.
    const unsigned char untere = k == 1 ? lo : 0x80;
    const unsigned char obere = k == 1 ? hi : 0xBF;
    if (f < untere || f > obere) return 0;
    teilLaenge = k + 1;
  }
  return n;
}

}  // namespace

std::string utf8Bereinigt(std::string_view bytes) {
  std::string aus;
  aus.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t teil = 1;
    const std::size_t n = gueltigeLaenge(bytes, i, teil);
    if (n > 0) {
      aus.append(bytes.substr(i, n));
      i += n;
    } else {
      aus.append(ersatz);
      i += teil;
    }
  }
  return aus;
}

std::vector<std::string> zeichen(std::string_view text) {
  std::vector<std::string> aus;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t teil = 1;
    std::size_t n = gueltigeLaenge(text, i, teil);
    // An invalid sequence becomes one piece of its subpart's length, so the pieces always add up
    // to the whole input.
    if (n == 0) n = teil;
    aus.emplace_back(text.substr(i, n));
    i += n;
  }
  return aus;
}

std::string anfang(std::string_view text, std::size_t n) {
  std::string aus;
  for (const auto& z : zeichen(text)) {
    // Counts down before each piece, so an n of 0 gives an empty text.
    if (n-- == 0) break;
    aus += z;
  }
  return aus;
}

namespace {
std::string trimme(std::string_view t, std::string_view weg) {
  const auto a = t.find_first_not_of(weg);
  if (a == std::string_view::npos) return {};
  const auto e = t.find_last_not_of(weg);
  return std::string(t.substr(a, e - a + 1));
}
}  // namespace

std::string ohneLeerzeichen(std::string_view text) { return trimme(text, " \t"); }
std::string ohneWeissraum(std::string_view text) { return trimme(text, " \t\r\n\v\f"); }

std::vector<std::string> teile(std::string_view text, std::string_view trenner) {
  std::vector<std::string> aus;
  if (trenner.empty()) {
    if (!text.empty()) aus.emplace_back(text);
    return aus;
  }
  std::size_t start = 0;
  while (true) {
    const auto pos = text.find(trenner, start);
    const auto stueck = text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    if (!stueck.empty()) aus.emplace_back(stueck);
    if (pos == std::string_view::npos) break;
    start = pos + trenner.size();
  }
  return aus;
}

}  // namespace velmora::text
