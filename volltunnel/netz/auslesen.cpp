/*
 * Turns the text output of route, netstat, ip route, networksetup and resolvectl into gateways,
 * interfaces, routes and DNS lists. Everything works on views of the given text, split into lines
 * by zeilen. The Weg parsers differ in which match wins: wegAusRouteGet keeps the last matching
 * line, while the netstat and ip route parsers return the first default line that passes the
 * caller's physisch test. Nothing is run here, so each result depends only on the input text.
 */
#include "netz/auslesen.hpp"

#include <arpa/inet.h>

#include <set>

namespace volltunnel::netz {
namespace {

bool beginntMit(std::string_view text, std::string_view anfang) { return text.substr(0, anfang.size()) == anfang; }

// Splits at '\n' without copying; a trailing newline adds no empty last line, but blank lines
// inside are kept: "a\n\nb" gives "a", "", "b".
std::vector<std::string_view> zeilen(std::string_view text) {
  std::vector<std::string_view> ergebnis;
  while (!text.empty()) {
    auto ende = text.find('\n');
    ergebnis.push_back(text.substr(0, ende));
    if (ende == std::string_view::npos) break;
    text.remove_prefix(ende + 1);
  }
  return ergebnis;
}

}  // namespace

bool istIpv4(std::string_view text) {
  in_addr a{};
  // inet_pton needs a terminated string, hence the copy; it returns 1 only for a well-formed
  // address.
  return inet_pton(AF_INET, std::string(text).c_str(), &a) == 1;
}

bool istIpAdresse(std::string_view text) {
  in6_addr a{};
  return istIpv4(text) || inet_pton(AF_INET6, std::string(text).c_str(), &a) == 1;
}

std::string routeGetWert(std::string_view ausgabe, std::string_view schluessel, bool ersteZeile) {
  std::string wert;
  for (auto zeile : zeilen(ausgabe)) {
    std::string z = getrimmt(zeile);
    if (!beginntMit(z, schluessel)) continue;
    wert = getrimmt(std::string_view(z).substr(schluessel.size()));
    // Without ersteZeile the loop continues and each later match overwrites the value, so the last
    // one wins; no match leaves it empty.
    if (ersteZeile) break;
  }
  return wert;
}

Weg wegAusRouteGet(std::string_view ausgabe) {
  return {routeGetWert(ausgabe, "gateway:", false), routeGetWert(ausgabe, "interface:", false)};
}

Weg wegAusNetstat(std::string_view ausgabe, const std::function<bool(std::string_view)>& physisch) {
  for (auto zeile : zeilen(ausgabe)) {
    auto f = woerter(zeile);
    if (f.size() >= 4 && f[0] == "default" && istIpAdresse(f[1]) && physisch(f[3])) return {f[1], f[3]};
  }
  return {};
}

std::vector<IpRoute> ipRoutenLesen(std::string_view ausgabe) {
  std::vector<IpRoute> routen;
  for (auto zeile : zeilen(ausgabe)) {
    auto w = woerter(zeile);
    if (w.empty()) continue;
    IpRoute r;
    size_t i = 0;
    // Route types ("unreachable", "blackhole" …) come before the destination.
    static const std::set<std::string> typen = {"unicast", "unreachable", "blackhole", "prohibit",
                                                "local",   "broadcast",   "throw",     "nat",
                                                "anycast", "multicast"};
    if (typen.count(w[0]) && w.size() > 1) i = 1;
    r.ziel = w[i];
    // j + 1 < size keeps a keyword at the end of the line from reading past it; a repeated keyword
    // keeps its last value.
    for (size_t j = i + 1; j + 1 < w.size(); ++j) {
      if (w[j] == "via") r.via = w[j + 1];
      else if (w[j] == "dev") r.dev = w[j + 1];
      else if (w[j] == "metric") r.metrik = w[j + 1];
    }
    // "via inet 192.0.2.1" names the family first.
    if (r.via == "inet" || r.via == "inet6") {
      for (size_t j = i + 1; j + 2 < w.size(); ++j)
        if (w[j] == "via") r.via = w[j + 2];
    }
    r.woerter = std::move(w);
    routen.push_back(std::move(r));
  }
  return routen;
}

Weg wegAusIpRoute(std::string_view ausgabe, const std::function<bool(std::string_view)>& physisch) {
  for (const auto& r : ipRoutenLesen(ausgabe)) {
    if (r.ziel == "default" && istIpAdresse(r.via) && physisch(r.dev)) return {r.via, r.dev};
  }
  return {};
}

std::string dnsAusNetworksetup(std::string_view ausgabe) {
  // The message is checked before splitting, so its words never reach the server list.
  if (getrimmt(ausgabe).find("There aren't any") != std::string::npos) return {};
  std::string ergebnis;
  for (const auto& w : woerter(ausgabe)) {
    if (!ergebnis.empty()) ergebnis += ' ';
    ergebnis += w;
  }
  return ergebnis;
}

std::string dnsAusResolvectl(std::string_view ausgabe) {
  std::string ergebnis;
  for (auto zeile : zeilen(ausgabe)) {
    // The label ends at the first colon followed by a space; IPv6 servers contain colons too.
    auto p = zeile.find(": ");
    // Lines without ": " add nothing; the servers of all remaining lines are joined in order.
    if (p == std::string_view::npos) continue;
    for (const auto& w : woerter(zeile.substr(p + 2))) {
      if (!ergebnis.empty()) ergebnis += ' ';
      ergebnis += w;
    }
  }
  return ergebnis;
}

}  // namespace volltunnel::netz
