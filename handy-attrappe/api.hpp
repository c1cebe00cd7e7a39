// The phone app's HTTP API: registrations of a Mac (POST /api/kabel) and diagnostics uploads
// (POST /api/bericht?name=…), plus a small guest page.
#pragma once
#include "handystand.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace attrappe {

// Serves one request on the connection, then closes it.
asio::awaitable<void> apiVerbindung(asio::ip::tcp::socket verbindung, HandyStand& stand,
                                    std::optional<std::filesystem::path> berichte);

// An upload name that is safe as a file name in the reports folder: a letter or digit, then
// letters, digits, ".", "_" or "-", at most 128 characters. Anything else (a path, a hidden
// file) is refused rather than rewritten.
bool berichtNameGueltig(std::string_view name);

// Stores the upload as a new file renamed over the name (a link planted at the name is
// replaced, never followed); readable by the owner only. An error text on failure.
std::optional<std::string> berichtSpeichern(const std::filesystem::path& ordner, const std::string& name,
                                            std::string_view daten);

}  // namespace attrappe
