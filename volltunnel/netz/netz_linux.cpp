// The Linux side of the seam: iproute2 for addresses and routes, resolvectl for DNS where the
// system has it. Sockets bound to an interface (SO_BINDTODEVICE) already skip routes through
// other devices, so the tunnel's network routes need no interface-scoped copies here.
#include <mutex>
#include <set>
#include <utility>

#include "netz/auslesen.hpp"
#include "netz/netz.hpp"

namespace volltunnel::netz {
namespace {

bool physischLinux(std::string_view name) {
  return name.starts_with("en") || name.starts_with("bridge") || name.starts_with("eth") ||
         name.starts_with("wl");
}

Befehl ip(std::vector<std::string> argumente) { return {"ip", std::move(argumente)}; }

// The default routes of the main table, best first (the kernel lists them by metric).
std::vector<IpRoute> standardRouten() {
  Lauf l = ausfuehren("ip", {"-4", "route", "show", "default"});
  if (!l.ok()) return {};
  return ipRoutenLesen(l.standardAusgabe);
}

// Words of a listed route that `ip route replace` does not take back (states, not settings).
bool nurZustand(const std::string& wort) {
  static const std::set<std::string> zustaende = {"linkdown", "dead", "offload", "trap", "rt_offload",
                                                  "rt_trap", "rt_offload_failed", "pervasive", "notify"};
  return zustaende.count(wort) > 0;
}

class LinuxNetz final : public Netz {
 public:
  bool physisch(std::string_view name) const override { return physischLinux(name); }

  Weg standardWeg() override {
    auto routen = standardRouten();
    if (!routen.empty() && istIpAdresse(routen.front().via) && physischLinux(routen.front().dev))
      return {routen.front().via, routen.front().dev};
    for (const auto& r : routen)
      if (istIpAdresse(r.via) && physischLinux(r.dev)) return {r.via, r.dev};
    return {};
  }

  std::string standardSchnittstelle() override {
    auto routen = standardRouten();
    return routen.empty() ? std::string() : routen.front().dev;
  }
  std::string standardGateway() override {
    auto routen = standardRouten();
    return routen.empty() ? std::string() : routen.front().via;
  }

  std::optional<HostRoute> hostRouteLesen(const std::string& adresse) override {
    // An exact /32 route, the counterpart of a host route; otherwise the default route's view.
    Lauf l = ausfuehren("ip", {"-4", "route", "show", adresse + "/32"});
    if (!l.ok()) return std::nullopt;
    auto routen = ipRoutenLesen(l.standardAusgabe);
    if (!routen.empty()) return HostRoute{adresse, routen.front().via};
    return HostRoute{"default", standardGateway()};
  }

  std::vector<Befehl> schnittstelleEinrichten(const std::string& name, const std::string& lokal,
                                              const std::string& gegenstelle) override {
    return {ip({"addr", "add", lokal, "peer", gegenstelle, "dev", name}), ip({"link", "set", "dev", name, "up"})};
  }
  std::vector<Befehl> netzRouteSetzen(const std::string& netz, const std::string& gateway) override {
    return {ip({"route", "add", netz, "via", gateway})};
  }
  std::vector<Befehl> netzRouteEntfernen(const std::string& netz, const std::string& gateway) override {
    return {ip({"route", "del", netz, "via", gateway})};
  }
  bool umgehungNoetig() const override { return false; }
  std::vector<Befehl> umgehungSetzen(const std::string&, const Weg&) override { return {}; }
  std::vector<Befehl> umgehungEntfernen(const std::string&, const Weg&) override { return {}; }

  // Replaces the best default route in place (same metric), remembering it the first time so the
  // teardown can put it back exactly as it was.
  std::vector<Befehl> standardAendern(const std::string& gateway) override {
    auto routen = standardRouten();
    std::vector<std::string> argumente = {"route", "replace", "default", "via", gateway};
    if (!routen.empty()) {
      const auto& r = routen.front();
      if (!r.metrik.empty()) argumente.insert(argumente.end(), {"metric", r.metrik});
      std::lock_guard sperre(mu_);
      if (!vorher_ && r.via != gateway) vorher_ = r;
    }
    return {ip(std::move(argumente))};
  }
  std::vector<Befehl> standardZurueck(const Weg& weg) override {
    std::lock_guard sperre(mu_);
    if (vorher_ && vorher_->via == weg.gateway) {
      std::vector<std::string> argumente = {"route", "replace"};
      for (const auto& w : vorher_->woerter)
        if (!nurZustand(w)) argumente.push_back(w);
      return {ip(std::move(argumente))};
    }
    return {ip({"route", "replace", "default", "via", weg.gateway, "dev", weg.schnittstelle})};
  }
  std::vector<Befehl> hostRouteSetzen(const std::string& adresse, const std::string& gateway) override {
    return {ip({"route", "add", adresse + "/32", "via", gateway})};
  }
  std::vector<Befehl> hostRouteAendern(const std::string& adresse, const std::string& gateway) override {
    return {ip({"route", "replace", adresse + "/32", "via", gateway})};
  }
  std::vector<Befehl> hostRouteEntfernen(const std::string& adresse, const std::string& gateway) override {
    if (gateway.empty()) return {ip({"route", "del", adresse + "/32"})};
    return {ip({"route", "del", adresse + "/32", "via", gateway})};
  }

  // The network service is a link name here (such as "en0" or "wlan0").
  std::string dnsLesen(const std::string& dienst) override {
    Lauf l = ausfuehren("resolvectl", {"dns", dienst});
    if (!l.ok()) return {};
    return dnsAusResolvectl(l.standardAusgabe);
  }
  std::vector<Befehl> dnsSetzen(const std::string& dienst, const std::vector<std::string>& server) override {
    if (server.empty()) return {{"resolvectl", {"revert", dienst}}};
    std::vector<std::string> argumente = {"dns", dienst};
    argumente.insert(argumente.end(), server.begin(), server.end());
    return {{"resolvectl", std::move(argumente)}};
  }

 private:
  std::mutex mu_;
  std::optional<IpRoute> vorher_;
};

}  // namespace

std::unique_ptr<Netz> linuxNetz() { return std::make_unique<LinuxNetz>(); }

}  // namespace volltunnel::netz
