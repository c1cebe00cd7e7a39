// An emulated Android device that the adb server reaches over TCP ("adb connect host:port").
// It speaks the adb transport protocol: the CNXN handshake with a device banner (or, when it
// plays an unauthorized phone, AUTH tokens and nothing else), and "tcp:N" streams that lead
// the phone's ports 8080 and 1080 to the stand-in's API and proxy.
#pragma once
#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace attrappe {

struct AdbEinstellung {
  std::string modell;
  bool unautorisiert = false;
  asio::ip::address ziel;         // where the stand-in's own services listen
  std::uint16_t apiPort = 0;      // the phone's port 8080 leads here
  std::uint16_t socksPort = 0;    // the phone's port 1080 leads here
};

// Serves one transport (one connection of the adb server) until it ends.
asio::awaitable<void> adbVerbindung(asio::ip::tcp::socket verbindung, AdbEinstellung einstellung);

// The transport's message header: six little-endian 32-bit words.
namespace adb {

inline constexpr std::uint32_t CNXN = 0x4e584e43, AUTH = 0x48545541, OPEN = 0x4e45504f, OKAY = 0x59414b4f,
                               CLSE = 0x45534c43, WRTE = 0x45545257;
inline constexpr std::uint32_t version = 0x01000001;  // from this version on, checksums may be zero
inline constexpr std::uint32_t maxdata = 1024 * 1024;
inline constexpr std::size_t kopfLaenge = 24;

struct Kopf {
  std::uint32_t befehl = 0, arg0 = 0, arg1 = 0, laenge = 0, pruefsumme = 0;
};

// A whole message: header (with the byte-sum checksum older hosts insist on) and payload.
std::vector<std::uint8_t> nachricht(std::uint32_t befehl, std::uint32_t arg0, std::uint32_t arg1,
                                    std::string_view daten = {});

// Nothing when the magic word does not match the command.
std::optional<Kopf> kopfLesen(const std::array<std::uint8_t, kopfLaenge>& roh);

// The phone port a "tcp:N" (or "tcp:localhost:N") service names; nothing for other services.
std::optional<std::uint16_t> tcpDienst(std::string_view dienst);

}  // namespace adb

}  // namespace attrappe
