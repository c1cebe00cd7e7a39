// The phone client: blocking calls to the phone app's API through the guest-port forward,
// and the proof of the path through the phone's SOCKS5 proxy.
#pragma once
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "antwort.hpp"

namespace velmora {

struct Handy {
  // Local port of the guest-page forward; set by the forward setup, read by the clean-up.
  static std::atomic<int> gastPort;

  // Registers this Mac as the cable guest; the phone's answer, or nothing.
  static std::optional<Antwort> anmelden(const std::string& id, const std::string& name,
                                         const std::vector<std::string>& vpn);
  // Uploads a diagnostics file; true when the phone took it.
  static bool bericht(const std::string& name, std::string_view daten);
  // The public address seen through the phone's proxy, or nothing.
  static std::optional<std::string> austrittsIP();

  // The service asked for the exit address: VELMORA_AUSTRITTS_URL, else the built-in one.
  static std::string austrittsURL();
  // Query form of an upload name: everything but letters and digits percent-escaped.
  static std::string kodiereName(std::string_view name);
  // The exit-address service's body as an address text, or nothing when empty or too long.
  static std::optional<std::string> austrittAus(std::string_view koerper);
};

}  // namespace velmora
