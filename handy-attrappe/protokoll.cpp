/*
 * Writes timestamped log lines and quotes outside text for them. protokoll builds the whole line
 * before taking the lock, so only the write and flush are serialised; zitiert escapes text so it
 * always stays on one line.
 */
#include "protokoll.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace attrappe {

void protokoll(std::string_view text) {
  static std::mutex sperre;
  char zeit[32];
  std::time_t jetzt = std::time(nullptr);
  std::tm lokal{};
  localtime_r(&jetzt, &lokal);
  std::strftime(zeit, sizeof zeit, "%Y/%m/%d %H:%M:%S ", &lokal);
  std::string zeile = zeit;
  zeile.append(text);
  zeile.push_back('\n');
  // Holding the lock over both fwrite and fflush keeps lines from different threads apart.
  std::lock_guard lock(sperre);
  std::fwrite(zeile.data(), 1, zeile.size(), stderr);
  std::fflush(stderr);
}

std::string zitiert(std::string_view text) {
  std::string aus = "\"";
  for (unsigned char z : text) {
    switch (z) {
      case '"': aus += "\\\""; break;
      case '\\': aus += "\\\\"; break;
      case '\n': aus += "\\n"; break;
      case '\r': aus += "\\r"; break;
      case '\t': aus += "\\t"; break;
      default:
        if (z < 0x20 || z == 0x7f) {
          char puffer[8];
          // Remaining control bytes become a hex escape, byte 1 as "\x01"; bytes from 0x80 up pass
          // unchanged.
          std::snprintf(puffer, sizeof puffer, "\\x%02x", z);
          aus += puffer;
        } else {
          aus.push_back(static_cast<char>(z));
        }
    }
  }
  aus.push_back('"');
  return aus;
}

}  // namespace attrappe
