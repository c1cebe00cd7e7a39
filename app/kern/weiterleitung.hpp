// The two adb forwards to the phone: local 1080 to the phone's SOCKS5 proxy, and a local
// guest port (8080 unless taken) to the phone app's guest page and API.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "werkzeuge.hpp"

namespace velmora {

using Laeufer = std::function<Ergebnis(const std::string& programm, const std::vector<std::string>& argumente,
                                       double sekunden)>;
using Protokollierer = std::function<void(const std::string& zeile)>;

// Sets both forwards up and sets Handy::gastPort to the guest port obtained. True when both
// are in place; failures are logged.
bool richteWeiterleitungenEin(const std::string& adb, const std::string& serial, const Laeufer& lauf,
                              const Protokollierer& protokoll);

// Removes both forwards again (at the end of the app); results are not looked at.
void entferneWeiterleitungen(const std::string& adb, const std::string& serial, const Laeufer& lauf);

}  // namespace velmora
