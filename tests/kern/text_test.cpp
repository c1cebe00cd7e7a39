/*
 * Checks the text helpers: utf8Bereinigt replaces invalid UTF-8 with a fixed replacement sequence
 * and leaves valid multi-byte text alone, anfang and zeichen count characters rather than bytes,
 * and teile, ohneLeerzeichen and ohneWeissraum split and trim.
 */
#include "text.hpp"

#include <gtest/gtest.h>

namespace velmora::text {
namespace {

struct Reparatur {
  const char* was;
  std::string ein;
  std::string aus;
};

TEST(Utf8Bereinigt, ErsetztJedeUngueltigeFolge) {
  const std::string f = "\xEF\xBF\xBD";
  // The expected outputs fix how many replacements each input gets: a truncated sequence gives one
  // for all its bytes, while the overlong pair, the surrogate and the value above the limit give
  // one per byte (2, 3 and 4).
  const Reparatur faelle[] = {
      {"valid text stays", "Fährt mit — …", "Fährt mit — …"},
      {"lone continuation byte", "a\x80z", "a" + f + "z"},
      {"truncated sequence at the end", "a\xE2\x80", "a" + f},
      {"truncated sequence before ASCII", "\xE2\x80z", f + "z"},
      {"overlong encoding", "\xC0\xAF", f + f},
      {"UTF-16 surrogate", "\xED\xA0\x80", f + f + f},
      {"above U+10FFFF", "\xF4\x90\x80\x80", f + f + f + f},
      {"four-byte emoji stays", "\xF0\x9F\x9A\x8B", "\xF0\x9F\x9A\x8B"},
  };
  for (const auto& fall : faelle) EXPECT_EQ(utf8Bereinigt(fall.ein), fall.aus) << fall.was;
}

TEST(Text, ZaehltZeichenNichtBytes) {
  // "Ä" takes two bytes, so the result "Äp" is three bytes long; an input shorter than the count
  // comes back whole.
  EXPECT_EQ(anfang("Äpfel", 2), "Äp");
  EXPECT_EQ(anfang("2. Klasse", 2), "2.");
  EXPECT_EQ(anfang("x", 2), "x");
  EXPECT_EQ(zeichen("W✕").size(), 2u);
}

TEST(Text, TeilenUndTrimmen) {
  EXPECT_EQ(teile("5 MB · 120 kB/s", "·"), (std::vector<std::string>{"5 MB ", " 120 kB/s"}));
  // Empty pieces from leading, doubled or trailing separators are dropped, so only "a" remains.
  EXPECT_EQ(teile("··a··", "·"), (std::vector<std::string>{"a"}));
  // ohneLeerzeichen trims only spaces and tabs and keeps newlines, while ohneWeissraum also
  // removes carriage returns and newlines.
  EXPECT_EQ(ohneLeerzeichen(" \tx y\t "), "x y");
  EXPECT_EQ(ohneLeerzeichen("\nx\n"), "\nx\n");
  EXPECT_EQ(ohneWeissraum(" \r\n x \n"), "x");
}

}  // namespace
}  // namespace velmora::text
