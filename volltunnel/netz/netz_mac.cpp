// The macOS side of the seam: route, netstat, ifconfig and networksetup, found through PATH.
#include <utility>

#include "netz/auslesen.hpp"
#include "netz/netz.hpp"

namespace volltunnel::netz {
namespace {

// Only names starting with "en" or "bridge" count as physical, so utun and other tunnel interfaces
// never qualify.
bool physischMac(std::string_view name) { return name.starts_with("en") || name.starts_with("bridge"); }

// Every route command gets -n first, so addresses are given and shown numerically without name
// lookups.
Befehl route(std::vector<std::string> argumente) {
  argumente.insert(argumente.begin(), "-n");
  return {"route", std::move(argumente)};
}

class MacNetz final : public Netz {
 public:
  bool physisch(std::string_view name) const override { return physischMac(name); }

  Weg standardWeg() override {
    Lauf get = ausfuehren("route", {"-n", "get", "default"});
    if (get.ok()) {
      Weg weg = wegAusRouteGet(get.standardAusgabe);
      // The live default route counts only with an IP gateway and a physical interface; a tunnel
      // holding it fails this test.
      if (istIpAdresse(weg.gateway) && physischMac(weg.schnittstelle)) return weg;
    }
    // A VPN may hold the default route; the table still lists the physical default line.
    Lauf netstat = ausfuehren("netstat", {"-rn", "-f", "inet"});
    if (!netstat.ok()) return {};
    // Yields an empty Weg when no default line passes.
    return wegAusNetstat(netstat.standardAusgabe, physischMac);
  }

  std::string standardSchnittstelle() override { return defaultWert("interface:"); }
  std::string standardGateway() override { return defaultWert("gateway:"); }

  std::optional<HostRoute> hostRouteLesen(const std::string& adresse) override {
    Lauf l = ausfuehren("route", {"-n", "get", adresse});
    if (!l.ok()) return std::nullopt;
    // Takes the first destination and gateway lines; unparsable output gives empty fields, while
    // nullopt is kept for a failed run.
    return HostRoute{routeGetWert(l.standardAusgabe, "destination:", true),
                     routeGetWert(l.standardAusgabe, "gateway:", true)};
  }

  std::vector<Befehl> schnittstelleEinrichten(const std::string& name, const std::string& lokal,
                                              const std::string& gegenstelle) override {
    // One ifconfig call sets the local and peer addresses of the point-to-point link and brings it
    // up.
    return {{"ifconfig", {name, lokal, gegenstelle, "up"}}};
  }
  std::vector<Befehl> netzRouteSetzen(const std::string& netz, const std::string& gateway) override {
    return {route({"add", "-net", netz, gateway})};
  }
  std::vector<Befehl> netzRouteEntfernen(const std::string& netz, const std::string& gateway) override {
    return {route({"delete", "-net", netz, gateway})};
  }
  bool umgehungNoetig() const override { return true; }
  // -ifscope limits the copy to traffic scoped to the physical interface, so sockets bound there
  // bypass the tunnel's network route.
  std::vector<Befehl> umgehungSetzen(const std::string& netz, const Weg& weg) override {
    return {route({"add", "-net", netz, "-ifscope", weg.schnittstelle, weg.gateway})};
  }
  std::vector<Befehl> umgehungEntfernen(const std::string& netz, const Weg& weg) override {
    return {route({"delete", "-net", netz, "-ifscope", weg.schnittstelle, weg.gateway})};
  }
  std::vector<Befehl> standardAendern(const std::string& gateway) override {
    return {route({"change", "default", gateway})};
  }
  // No earlier route is remembered here: the teardown only changes the default gateway back, and
  // weg.schnittstelle is not used.
  std::vector<Befehl> standardZurueck(const Weg& weg) override { return {route({"change", "default", weg.gateway})}; }
  std::vector<Befehl> hostRouteSetzen(const std::string& adresse, const std::string& gateway) override {
    return {route({"add", "-host", adresse, gateway})};
  }
  std::vector<Befehl> hostRouteAendern(const std::string& adresse, const std::string& gateway) override {
    return {route({"change", "-host", adresse, gateway})};
  }
  std::vector<Befehl> hostRouteEntfernen(const std::string& adresse, const std::string& gateway) override {
    // Without a gateway, route deletes whatever host route the address has.
    if (gateway.empty()) return {route({"delete", "-host", adresse})};
    return {route({"delete", "-host", adresse, gateway})};
  }

  std::string dnsLesen(const std::string& dienst) override {
    Lauf l = ausfuehren("networksetup", {"-getdnsservers", dienst});
    if (!l.ok()) return {};
    return dnsAusNetworksetup(l.standardAusgabe);
  }
  std::vector<Befehl> dnsSetzen(const std::string& dienst, const std::vector<std::string>& server) override {
    std::vector<std::string> argumente = {"-setdnsservers", dienst};
    // The word Empty clears the list, returning the service to automatic DNS; otherwise the
    // servers follow directly.
    if (server.empty()) argumente.push_back("Empty");
    argumente.insert(argumente.end(), server.begin(), server.end());
    return {{"networksetup", std::move(argumente)}};
  }

 private:
  // The first line of `route -n get default` that begins with the key.
  std::string defaultWert(std::string_view schluessel) {
    // Each call runs route anew, so standardSchnittstelle and standardGateway may read different
    // moments.
    Lauf l = ausfuehren("route", {"-n", "get", "default"});
    if (!l.ok()) return {};
    return routeGetWert(l.standardAusgabe, schluessel, true);
  }
};

}  // namespace

// A new object per call; MacNetz keeps no state of its own.
std::unique_ptr<Netz> macNetz() { return std::make_unique<MacNetz>(); }

}  // namespace volltunnel::netz
