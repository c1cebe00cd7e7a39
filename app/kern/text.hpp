// Small text helpers shared by the controller: UTF-8 repair, characters, trimming, splitting.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace velmora::text {

// Decodes bytes as UTF-8 and replaces every invalid sequence by U+FFFD (one per maximal
// invalid subpart), so the result is always valid UTF-8.
std::string utf8Bereinigt(std::string_view bytes);

// The characters (code points) of a valid UTF-8 text, each as its own UTF-8 piece.
std::vector<std::string> zeichen(std::string_view text);

// The first n characters of a UTF-8 text.
std::string anfang(std::string_view text, std::size_t n);

// Trims blanks and tabs from both ends.
std::string ohneLeerzeichen(std::string_view text);

// Trims white space and line breaks (blank, tab, CR, LF, VT, FF) from both ends.
std::string ohneWeissraum(std::string_view text);

// Splits at every occurrence of trenner, dropping empty pieces.
std::vector<std::string> teile(std::string_view text, std::string_view trenner);

}  // namespace velmora::text
