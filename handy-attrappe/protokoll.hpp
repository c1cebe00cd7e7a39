// The stand-in's log: one line per event on standard error, prefixed with the local date and
// time ("2026/04/03 09:05:07 "), like the helper's log, so both read alike side by side.
#pragma once
#include <string>
#include <string_view>

namespace attrappe {

// Writes one line; safe from any thread (lines never interleave).
void protokoll(std::string_view text);

// Outside text (a Mac's name, a target host) for a log line: in double quotes, with quotes,
// backslashes and control characters escaped, so no input can forge or split a line.
std::string zitiert(std::string_view text);

}  // namespace attrappe
