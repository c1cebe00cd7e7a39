// A client for load and latency: many short HTTP requests in a row, directly or through SOCKS5.
#pragma once
#include <string>

namespace labor {

struct LastAuftrag {
  std::string ziel;       // "203.0.113.80:80"
  int anzahl = 1;
  std::string socks;      // empty: direct; else "127.0.0.1:1080"
  std::string erwartet;   // empty: any answer; else the body must be exactly this plus "\n"
};

// Prints one line "ok=… fehler=… antwort=… aufbau_median_us=… anfrage_median_us=…";
// returns the process status (0 when every request got the expected answer).
int lastLaufen(const LastAuftrag& auftrag);

// Opens `anzahl` TCP connections to `ziel`, prints "offen=<n>" and keeps them for `sekunden`.
int verbindungenHalten(const std::string& ziel, int anzahl, int sekunden);

}  // namespace labor
