// What the controller makes of the phone's answer: the status texts of the menu, the
// transfer rate, and the JSON snapshot written to the state file and served on 1081.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "antwort.hpp"

namespace velmora {

// "0 kB", "999 kB", "1,5 MB", "1,00 GB" (steps of 1000).
std::string mengeText(std::int64_t bytes);
// " · 976 kB/s", " · 1,0 MB/s" (steps of 1024), or empty below 1024 bytes per second.
std::string rateText(double bytesProSekunde);
// One uplink as the menu shows it: "WLAN · 23 ms", "Mobilfunk · weg".
std::string gleisText(const Pfad& pfad);

// The rate memory: the total and time of the previous answer and the last rate.
struct Rate {
  std::int64_t mengeVorher = 0;
  std::optional<std::chrono::steady_clock::time_point> mengeZeit;
  double letzteRate = 0;

  // Takes a new total and returns the rate to show (bytes per second).
  double neu(std::int64_t gesamt, std::chrono::steady_clock::time_point jetzt);
};

struct StatusTexte {
  std::string klasse;
  std::vector<std::string> gleise;
  bool notlage = false;
  std::string menge;
  std::string rettung;
};

// The menu texts for an answer; `name` picks this Mac's guest entry. Updates the rate memory.
StatusTexte statusTexte(const Antwort& antwort, const std::string& name, Rate& rate,
                        std::chrono::steady_clock::time_point jetzt);

// The controller's side of the snapshot.
struct StandDaten {
  bool vpnEdition = false;
  std::chrono::system_clock::time_point zeit;
  std::string phase;
  bool faehrt = false;
  std::string austritt;
  std::string handy;
  std::string id;
  std::string name;
  bool proxyGesetzt = false;
  bool volltunnel = false;
  bool vpnDurch = false;
  bool nurVPN = false;
  bool proxyAutomatisch = false;
  std::string dienst;
  std::string adb;
};

// Pretty JSON with sorted keys; nothing when it cannot be serialised.
std::optional<std::string> standJson(const StandDaten& daten, const std::optional<Antwort>& antwort);

// Writes `bytes` to `pfad` through a temporary file beside it, so readers never see half a
// file. Creates missing folders. False on any error.
bool schreibeAtomar(const std::string& pfad, const std::string& bytes);

}  // namespace velmora
