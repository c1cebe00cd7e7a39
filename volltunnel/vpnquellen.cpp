/*
 * Parses the text output of system tools into VPN facts: peer endpoints, remote peers from socket
 * listings, host routes to public IPv4 addresses from two route table formats, connected services
 * and server addresses from scutil and nmcli, and a plain target list. Address tests built on
 * inet_pton decide what counts as IPv4, IPv6, local or public. Each parser goes line by line
 * through zeilen and woerter and skips lines that do not fit, so malformed input yields fewer
 * results rather than an error.
 */
#include "vpnquellen.hpp"

#include "befehle.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>

namespace volltunnel {
namespace {

// The same six characters that isspace accepts in the C locale.
bool leer(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::optional<std::uint32_t> v4Zahl(std::string_view text) {
  // inet_pton reads a C string: a NUL inside the text must not cut it short.
  if (text.empty() || text.size() > 15) return std::nullopt;
  for (char c : text)
    if (!(c >= '0' && c <= '9') && c != '.') return std::nullopt;
  // The buffer is zero-filled and one byte longer than the limit, so the copied text is always
  // terminated.
  char puffer[16] = {};
  std::memcpy(puffer, text.data(), text.size());
  in_addr a{};
  if (inet_pton(AF_INET, puffer, &a) != 1) return std::nullopt;
  // Returned in host order, so imNetz can mask it with plain shifts.
  return ntohl(a.s_addr);
}

std::optional<std::array<std::uint8_t, 16>> v6Bytes(std::string_view text) {
  // 45 characters covers the longest IPv6 text with an embedded IPv4 tail.
  if (text.empty() || text.size() > 45) return std::nullopt;
  for (char c : text)
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return std::nullopt;
  char puffer[46] = {};
  std::memcpy(puffer, text.data(), text.size());
  std::array<std::uint8_t, 16> b{};
  if (inet_pton(AF_INET6, puffer, b.data()) != 1) return std::nullopt;
  return b;
}

bool imNetz(std::uint32_t a, std::uint32_t netz, int laenge) {
  // Length 0 would shift by 32, so it gets mask 0 explicitly; length 12 gives 0xFFF00000.
  std::uint32_t maske = laenge == 0 ? 0 : ~std::uint32_t{0} << (32 - laenge);
  return (a & maske) == (netz & maske);
}

constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

// substr clamps, so a string shorter than the prefix just compares unequal.
bool beginntMit(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string klein(std::string_view s) {
  std::string k(s);
  for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

void ohneDoppelte(std::vector<std::string>& liste, const std::string& neu) {
  if (std::find(liste.begin(), liste.end(), neu) == liste.end()) liste.push_back(neu);
}

// nmcli's terse output escapes ':' and '\' (and ',' inside vpn.data) with a backslash.
std::string entschluesselt(std::string_view s) {
  std::string r;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A trailing lone backslash is kept; "a\:b" becomes "a:b".
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    r.push_back(s[i]);
  }
  return r;
}

// Splits at unescaped `trenner`.
std::vector<std::string> teileUnmaskiert(std::string_view s, char trenner) {
  // Starts with one part, so empty input gives one empty part; escapes are kept for entschluesselt
  // to remove later, and with ':' the text "a\:b:c" gives "a\:b" and "c".
  std::vector<std::string> teile(1);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      teile.back().push_back(s[i]);
      teile.back().push_back(s[++i]);
    } else if (s[i] == trenner) {
      teile.emplace_back();
    } else {
      teile.back().push_back(s[i]);
    }
  }
  return teile;
}

}  // namespace

bool istIPv4(std::string_view text) { return v4Zahl(text).has_value(); }
bool istIP(std::string_view text) { return istIPv4(text) || v6Bytes(text).has_value(); }

std::pair<std::string, bool> hostAusEndpunkt(std::string_view e) {
  if (!e.empty() && e.front() == '[') {
    auto zu = e.find(']');
    // A closing bracket must be followed directly by a colon and a port.
    if (zu == std::string_view::npos || zu + 1 >= e.size() || e[zu + 1] != ':') return {"", false};
    auto host = e.substr(1, zu - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return {"", false};
    return {std::string(host), true};
  }
  // The last colon separates the port; any colon left in the host rejects it.
  auto doppel = e.rfind(':');
  if (doppel == std::string_view::npos) return {"", false};
  auto host = e.substr(0, doppel);
  if (host.find(':') != std::string_view::npos || host.find_first_of("[]") != std::string_view::npos) return {"", false};
  return {std::string(host), true};
}

bool istLokal(std::string_view adresse) {
  // IPv4 counts as local in loopback 127/8 and link-local 169.254/16.
  if (auto a = v4Zahl(adresse)) return imNetz(*a, v4(127, 0, 0, 0), 8) || imNetz(*a, v4(169, 254, 0, 0), 16);
  if (auto b = v6Bytes(adresse)) {
    static constexpr std::array<std::uint8_t, 16> eins{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (*b == eins) return true;
    // Link-local fe80::/10: first byte 0xfe, and the top two bits of the second byte are 10.
    if ((*b)[0] == 0xfe && ((*b)[1] & 0xc0) == 0x80) return true;
    // An IPv4 address written as IPv6 (::ffff:a.b.c.d) is judged as the IPv4 address.
    static constexpr std::array<std::uint8_t, 12> gemappt{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(gemappt.begin(), gemappt.end(), b->begin())) return (*b)[12] == 127 || ((*b)[12] == 169 && (*b)[13] == 254);
  }
  return false;
}

bool oeffentlich(std::string_view adresse) {
  auto a = v4Zahl(adresse);
  if (!a) return false;
  // Excluded: loopback, link-local, the three private ranges, 224/4, the shared range 100.64/10,
  // 198.18/15 and 0/8; anything that is not IPv4 is never public.
  static const std::pair<std::uint32_t, int> ausgenommen[] = {
      {v4(127, 0, 0, 0), 8},   {v4(169, 254, 0, 0), 16}, {v4(10, 0, 0, 0), 8},    {v4(172, 16, 0, 0), 12},
      {v4(192, 168, 0, 0), 16}, {v4(224, 0, 0, 0), 4},   {v4(100, 64, 0, 0), 10}, {v4(198, 18, 0, 0), 15},
      {v4(0, 0, 0, 0), 8}};
  for (auto [netz, laenge] : ausgenommen)
    if (imNetz(*a, netz, laenge)) return false;
  return true;
}

// A final line without a newline is kept, a trailing newline adds no empty line, and empty lines
// in between stay as empty views.
std::vector<std::string_view> zeilen(std::string_view text) {
  std::vector<std::string_view> z;
  while (!text.empty()) {
    auto ende = text.find('\n');
    z.push_back(text.substr(0, ende));
    if (ende == std::string_view::npos) break;
    text.remove_prefix(ende + 1);
  }
  return z;
}

std::vector<WgEndpunkt> wireguardEndpunkte(std::string_view ausgabe) {
  std::vector<WgEndpunkt> r;
  for (auto zeile : zeilen(ausgabe)) {
    auto f = woerter(zeile);
    // Only lines of exactly three words count: the name first, the endpoint third; IPv6 endpoints
    // are dropped by the IPv4 test.
    if (f.size() != 3) continue;
    auto [host, ok] = hostAusEndpunkt(f[2]);
    if (ok && istIPv4(host)) r.push_back({f[0], host});
  }
  return r;
}

std::vector<std::string> openvpnGegenstellen(std::string_view ausgabe) {
  std::vector<std::string> r;
  for (auto zeile : zeilen(ausgabe)) {
    auto f = woerter(zeile);
    // A line needs more than eight words and a first word starting with "openvpn" in any case; the
    // first word after "->" is the peer, and local and duplicate peers are dropped.
    if (f.size() <= 8 || !beginntMit(klein(f[0]), "openvpn")) continue;
    auto pfeil = zeile.find("->");
    if (pfeil == std::string_view::npos) continue;
    auto danach = woerter(zeile.substr(pfeil + 2));
    if (danach.empty()) continue;
    auto [host, ok] = hostAusEndpunkt(danach[0]);
    if (ok && istIPv4(host) && !istLokal(host)) ohneDoppelte(r, host);
  }
  return r;
}

std::vector<std::string> vpnEndpunkteAusRouten(std::string_view ausgabe, std::string_view gegenstelle) {
  std::vector<std::string> r;
  for (auto zeile : zeilen(ausgabe)) {
    auto f = woerter(zeile);
    if (f.size() < 4) continue;
    std::string ziel = f[0];
    const std::string& flaggen = f[2];
    bool hatG = flaggen.find('G') != std::string::npos, hatH = flaggen.find('H') != std::string::npos;
    // A "/32" destination needs only the G flag; a bare destination needs both G and H.
    if (ziel.size() > 3 && ziel.ends_with("/32")) {
      ziel.resize(ziel.size() - 3);
      if (!hatG) continue;
    } else if (!(hatG && hatH)) {
      continue;
    }
    // The gateway column must be an address, which drops rows that name an interface or link
    // instead.
    if (!istIPv4(ziel) || !oeffentlich(ziel) || !istIP(f[1])) continue;
    if (f[1] == gegenstelle || (f[3].starts_with("en") || f[3].starts_with("bridge"))) r.push_back(ziel);
  }
  return r;
}

std::vector<std::string> vpnEndpunkteAusIpRoute(std::string_view ausgabe, std::string_view gegenstelle,
                                                const std::function<bool(std::string_view)>& physisch) {
  std::vector<std::string> r;
  for (auto zeile : zeilen(ausgabe)) {
    auto f = woerter(zeile);
    if (f.size() < 3) continue;
    std::string ziel = f[0];
    if (ziel.ends_with("/32")) ziel.resize(ziel.size() - 3);
    std::string gateway, schnittstelle;
    // Only the first "via" and the first "dev" are taken; the final word is never read as a key.
    for (std::size_t i = 1; i + 1 < f.size(); ++i) {
      if (f[i] == "via" && gateway.empty()) gateway = f[i + 1];
      if (f[i] == "dev" && schnittstelle.empty()) schnittstelle = f[i + 1];
    }
    if (!istIPv4(ziel) || !oeffentlich(ziel) || !istIP(gateway)) continue;
    // Kept when the route goes through the peer, or when the caller's test says the interface is
    // physical.
    if (gateway == gegenstelle || physisch(schnittstelle)) r.push_back(ziel);
  }
  return r;
}

bool routeLiegtMac(std::string_view ausgabe, std::string_view adresse, std::string_view gegenstelle) {
  // Both substrings may appear anywhere in the output; their order is not checked.
  std::string gw = "gateway: " + std::string(gegenstelle), ziel = "destination: " + std::string(adresse);
  return ausgabe.find(gw) != std::string_view::npos && ausgabe.find(ziel) != std::string_view::npos;
}

bool routeLiegtLinux(std::string_view ausgabe, std::string_view adresse, std::string_view gegenstelle) {
  for (auto zeile : zeilen(ausgabe)) {
    auto f = woerter(zeile);
    // The destination may appear bare or with "/32".
    if (f.empty() || (f[0] != adresse && f[0] != std::string(adresse) + "/32")) continue;
    for (std::size_t i = 1; i + 1 < f.size(); ++i)
      if (f[i] == "via" && f[i + 1] == gegenstelle) return true;
  }
  return false;
}

std::vector<VpnDienst> scutilDienste(std::string_view ausgabe) {
  // Each line is matched against  \(Connected\)\s+([0-9A-Fa-f-]{36})\s+(.*)$  by hand: a
  // backtracking regex engine would recurse once per character on a long line.
  static constexpr std::string_view marke = "(Connected)";
  std::vector<VpnDienst> r;
  for (auto zeile : zeilen(ausgabe)) {
    // Tries every occurrence of the marker on the line until one is followed by whitespace, a
    // 36-character identifier, more whitespace and a name.
    for (auto pos = zeile.find(marke); pos != std::string_view::npos; pos = zeile.find(marke, pos + 1)) {
      std::size_t i = pos + marke.size(), a = i;
      while (i < zeile.size() && leer(zeile[i])) ++i;
      if (i == a) continue;
      std::size_t idAnfang = i;
      while (i < zeile.size() && (std::isxdigit(static_cast<unsigned char>(zeile[i])) || zeile[i] == '-') && i - idAnfang < 36) ++i;
      if (i - idAnfang != 36) continue;
      std::size_t idEnde = i;
      while (i < zeile.size() && leer(zeile[i])) ++i;
      if (i == idEnde) continue;
      r.push_back({std::string(zeile.substr(idAnfang, 36)), std::string(getrimmt(zeile.substr(i)))});
      // Only the first match on each line is taken.
      break;
    }
  }
  return r;
}

std::vector<std::string> scutilServer(std::string_view text) {
  // Matches of  (?m)^\s*(CommRemoteAddress|RemoteAddress|ServerAddress)\s*:\s*(\S+) , by hand.
  static constexpr std::string_view schluessel[] = {"CommRemoteAddress", "RemoteAddress", "ServerAddress"};
  std::vector<std::string> r;
  std::size_t start = 0;
  // Each round starts at a line start; leading whitespace is skipped before the keys are tried.
  while (start < text.size()) {
    std::size_t i = start;
    while (i < text.size() && leer(text[i])) ++i;
    std::size_t weiter = text.find('\n', start);
    weiter = weiter == std::string_view::npos ? text.size() : weiter + 1;
    bool treffer = false;
    for (auto s : schluessel) {
      if (text.substr(i, s.size()) != s) continue;
      std::size_t j = i + s.size();
      while (j < text.size() && leer(text[j])) ++j;
      // A key without a colon ends the try for this line.
      if (j >= text.size() || text[j] != ':') break;
      ++j;
      while (j < text.size() && leer(text[j])) ++j;
      std::size_t w = j;
      while (j < text.size() && !leer(text[j])) ++j;
      // An empty value does not count as a match.
      if (j == w) break;
      r.emplace_back(text.substr(w, j - w));
      treffer = true;
      weiter = std::max(weiter, j);
      break;
    }
    // After a match the next one may start only at a later line start.
    if (treffer && weiter < text.size() && text[weiter - 1] != '\n') {
      auto nl = text.find('\n', weiter);
      weiter = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    start = weiter;
  }
  return r;
}

std::vector<VpnDienst> nmcliDienste(std::string_view ausgabe) {
  std::vector<VpnDienst> r;
  for (auto zeile : zeilen(ausgabe)) {
    auto teile = teileUnmaskiert(getrimmt(zeile), ':');
    // Fields are identifier, type and name; unescaped colons in the name are rejoined, so
    // "abc:vpn:A:B" gives abc with name "A:B".
    if (teile.size() < 3 || teile[1] != "vpn" || teile[0].empty()) continue;
    std::string name;
    for (std::size_t i = 2; i < teile.size(); ++i) name += (i > 2 ? ":" : "") + teile[i];
    r.push_back({entschluesselt(teile[0]), entschluesselt(name)});
  }
  return r;
}

std::vector<std::string> nmcliServer(std::string_view ausgabe) {
  // The plugins name their server differently: OpenVPN "remote" (host[:port[:proto]], several
  // separated by commas or spaces), vpnc "IPSec gateway", strongSwan "address", the others "gateway"
  // (openconnect also as a URL).
  std::vector<std::string> r;
  // Splits the settings at unescaped commas into key=value entries.
  for (const auto& eintrag : teileUnmaskiert(getrimmt(ausgabe), ',')) {
    auto gleich = eintrag.find('=');
    if (gleich == std::string::npos) continue;
    std::string schluessel(getrimmt(std::string_view(eintrag).substr(0, gleich)));
    if (schluessel != "remote" && schluessel != "gateway" && schluessel != "IPSec gateway" && schluessel != "address") continue;
    std::string wert = entschluesselt(getrimmt(std::string_view(eintrag).substr(gleich + 1)));
    // Turns commas inside the value into spaces, so several remotes are split into separate words.
    for (auto& c : wert)
      if (c == ',') c = ' ';
    for (auto host : woerter(wert)) {
      if (auto schema = host.find("://"); schema != std::string::npos) host = host.substr(schema + 3);
      host = host.substr(0, host.find('/'));
      if (!istIP(host)) host = host.substr(0, host.find(':'));
      if (!host.empty()) ohneDoppelte(r, host);
    }
  }
  return r;
}

std::vector<std::string> zieleAusText(std::string_view text) {
  std::vector<std::string> r;
  std::set<std::string> gesehen;
  for (auto zeile : zeilen(text)) {
    auto z = getrimmt(zeile);
    // Blank lines, '#' lines and anything not IPv4 are skipped; the order of first appearance is
    // kept.
    if (z.empty() || z.front() == '#' || !istIPv4(z)) continue;
    if (gesehen.emplace(z).second) r.emplace_back(z);
  }
  return r;
}

}  // namespace volltunnel
