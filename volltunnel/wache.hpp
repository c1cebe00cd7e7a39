// The watch: run by the helper's loop every three seconds. It ends the tunnel when the app is
// gone or the phone's proxy stops accepting connections, and in the mode that replaces the
// default route it takes the default route back when a VPN tool has reset it.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "netz/netz.hpp"

namespace volltunnel {

struct WacheProben {
  // False only when the system says there is no such process.
  std::function<bool(long pid)> lebt;
  // Connects to the proxy once; the error text, nothing on success.
  std::function<std::optional<std::string>(const std::string& adresse)> proxy;
  // The default route's gateway, or empty.
  std::function<std::string()> standardGateway;
  // The interface of another tunnel that holds the default route, or empty.
  std::function<std::string()> vpnHaeltDefault;
  // Points the default route at the tunnel gateway again; true on success.
  std::function<bool(const std::string& gateway)> defaultInDenTunnel;
  std::function<void(std::string_view)> protokoll;
};

class Wache {
 public:
  Wache(long pid, std::string proxy, bool vpnDurch, bool defaultGeaendert, WacheProben proben);
  // The reason to give up, empty when all is well.
  std::string pruefe();

 private:
  long pid_;
  std::string proxy_;
  bool vpnDurch_;
  bool defaultGeaendert_;
  int fehlversuche_ = 0;
  WacheProben p_;
};

bool prozessLebt(long pid);
// TCP connect with a time limit, closed at once.
std::optional<std::string> proxyNimmtAn(const std::string& adresse, std::chrono::milliseconds frist);

// The watch with the real probes; the default route is read and changed through the route seam
// (the change runs directly, at most five seconds, and a failure stays silent).
Wache neueWache(long pid, std::string proxy, bool vpnDurch, bool defaultGeaendert, netz::Netz& netz);

}  // namespace volltunnel
