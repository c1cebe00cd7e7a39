// The watch: run by the helper's loop every three seconds. It ends the tunnel when the app is
// gone or the phone's proxy stops accepting connections, and in the mode that replaces the
// default route it takes the default route back when a VPN tool has reset it.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace volltunnel {

struct WacheProben {
  // False only when the system says there is no such process.
  std::function<bool(int pid)> lebt;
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
  Wache(int pid, std::string proxy, bool vpnDurch, bool defaultGeaendert, WacheProben proben);
  // The reason to give up, empty when all is well.
  std::string pruefe();

 private:
  int pid_;
  std::string proxy_;
  bool vpnDurch_;
  bool defaultGeaendert_;
  int fehlversuche_ = 0;
  WacheProben p_;
};

bool prozessLebt(int pid);
// TCP connect with a time limit, closed at once.
std::optional<std::string> proxyNimmtAn(const std::string& adresse, std::chrono::milliseconds frist);

// The watch with the real liveness and proxy probes; the route probes come from the caller
// (they belong to the route seam).
Wache neueWache(int pid, std::string proxy, bool vpnDurch, bool defaultGeaendert,
                std::function<std::string()> standardGateway, std::function<std::string()> vpnHaeltDefault,
                std::function<bool(const std::string&)> defaultInDenTunnel);

}  // namespace volltunnel
