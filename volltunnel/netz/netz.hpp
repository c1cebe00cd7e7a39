// The seam between the helper and the system's routes, DNS and interfaces. One implementation
// runs the macOS tools (ifconfig, route, netstat, networksetup), the other does the same job on
// Linux with iproute2. Reading is done here; commands that change the machine are handed back
// as lists, so the caller decides whether a failure is fatal (muss) or only logged (kann).
#pragma once
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "befehle.hpp"

namespace volltunnel::netz {

// The physical default path: gateway and interface, either may be empty.
struct Weg {
  std::string gateway;
  std::string schnittstelle;
  bool bekannt() const { return !gateway.empty() && !schnittstelle.empty(); }
};

// The route a host address takes: its destination and gateway.
struct HostRoute {
  std::string ziel;
  std::string gateway;
};

class Netz {
 public:
  virtual ~Netz() = default;

  // A physical interface: one that leaves the machine without another tunnel in between.
  virtual bool physisch(std::string_view name) const = 0;

  // The physical gateway and interface, found even while a VPN holds the default route.
  virtual Weg standardWeg() = 0;
  // The interface that carries the default route now, or empty.
  virtual std::string standardSchnittstelle() = 0;
  // The gateway of the default route now, or empty.
  virtual std::string standardGateway() = 0;
  // The route that `adresse` takes now; nothing when it cannot be read.
  virtual std::optional<HostRoute> hostRouteLesen(const std::string& adresse) = 0;

  virtual std::vector<Befehl> schnittstelleEinrichten(const std::string& name, const std::string& lokal,
                                                      const std::string& gegenstelle) = 0;
  // Network routes such as "0.0.0.0/1" through `gateway`.
  virtual std::vector<Befehl> netzRouteSetzen(const std::string& netz, const std::string& gateway) = 0;
  virtual std::vector<Befehl> netzRouteEntfernen(const std::string& netz, const std::string& gateway) = 0;
  // Whether programs bound to the physical interface need interface-scoped copies of the tunnel's
  // network routes to keep going out directly.
  virtual bool umgehungNoetig() const = 0;
  virtual std::vector<Befehl> umgehungSetzen(const std::string& netz, const Weg& weg) = 0;
  virtual std::vector<Befehl> umgehungEntfernen(const std::string& netz, const Weg& weg) = 0;
  // Points the default route at `gateway`; `standardZurueck` puts back the physical one.
  virtual std::vector<Befehl> standardAendern(const std::string& gateway) = 0;
  virtual std::vector<Befehl> standardZurueck(const Weg& weg) = 0;
  // Host routes (the watcher's VPN servers, the self-test's target in the VPN-only mode).
  virtual std::vector<Befehl> hostRouteSetzen(const std::string& adresse, const std::string& gateway) = 0;
  virtual std::vector<Befehl> hostRouteAendern(const std::string& adresse, const std::string& gateway) = 0;
  // `gateway` may be empty: then whatever host route the address has.
  virtual std::vector<Befehl> hostRouteEntfernen(const std::string& adresse, const std::string& gateway) = 0;

  // The DNS servers of the network service, joined by single spaces; empty when none or unreadable.
  virtual std::string dnsLesen(const std::string& dienst) = 0;
  // Sets the service's DNS servers; an empty list resets them to the automatic ones.
  virtual std::vector<Befehl> dnsSetzen(const std::string& dienst, const std::vector<std::string>& server) = 0;
};

// The macOS tools. Compiled everywhere so its argument lists and parsers are tested on Linux.
std::unique_ptr<Netz> macNetz();
// iproute2 (and resolvectl for DNS where it exists).
std::unique_ptr<Netz> linuxNetz();
// The implementation of the platform we run on.
Netz& systemNetz();

// Binds the socket to the interface before it connects, so its traffic leaves through that
// interface whatever the routes say (IP_BOUND_IF on macOS, SO_BINDTODEVICE on Linux).
std::error_code anSchnittstelleBinden(int fd, const std::string& schnittstelle);

// Names of all interfaces that begin with "utun".
std::set<std::string> utuns();

}  // namespace volltunnel::netz
