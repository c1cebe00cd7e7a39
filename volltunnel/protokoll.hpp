// The helper's log: every line to standard error, prefixed with the local date and time
// ("2026/04/03 09:05:07 "). The launcher appends standard error to the helper's log file.
#pragma once
#include <string_view>

namespace volltunnel {

// Writes one line; safe from any thread (lines never interleave).
void protokoll(std::string_view text);

// Writes the line and ends the process with status 1. Callers that hold the engine stop it first.
[[noreturn]] void protokollFatal(std::string_view text);

}  // namespace volltunnel
