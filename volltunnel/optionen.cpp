/*
 * Parses the helper's command line against one static table of option descriptions, each with its
 * kind, shown default, value label, help text and a setter that writes into `Optionen`.
 * `optionenLesen` walks the words, splits each into name and value, looks the name up in the table
 * and lets the setter check and store the value; the first problem ends parsing with a message.
 * `aufrufText` walks the same table, so the usage text lists exactly the accepted options. The
 * `vorgabe` strings are used only in the usage text; the values actually used are the member
 * defaults of `Optionen`.
 */
#include "optionen.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>

namespace volltunnel {
namespace {

enum class Art { text, zahl, schalter };

// `setzen` returns false for a value it rejects, and the caller turns that into an "ungültiger
// Wert" error.
struct Beschreibung {
  const char* name;
  Art art;
  const char* vorgabe;   // shown in the usage text
  const char* wertName;  // shown after the option name
  const char* hilfe;
  std::function<bool(Optionen&, const std::string&)> setzen;
};

// Base 0 lets strtol read decimal, 0x hex and leading-zero octal, so "010" gives 8. errno is
// cleared first because strtol only sets it on overflow, the whole text must be used ("12abc"
// fails), and empty text is rejected before strtol could return 0.
bool zahlLesen(const std::string& text, long untergrenze, long obergrenze, long& wert) {
  if (text.empty()) return false;
  errno = 0;
  char* ende = nullptr;
  long w = std::strtol(text.c_str(), &ende, 0);
  if (errno != 0 || *ende != '\0' || w < untergrenze || w > obergrenze) return false;
  wert = w;
  return true;
}

// Only these twelve spellings are accepted; "yes" or "on" fail.
bool schalterLesen(const std::string& text, bool& wert) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") {
    wert = true;
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") {
    wert = false;
    return true;
  }
  return false;
}

// Built once, on first use; the order here is the order of the usage text.
const std::vector<Beschreibung>& beschreibungen() {
  static const std::vector<Beschreibung> liste = {
      {"proxy", Art::text, "127.0.0.1:1080", "Adresse", "SOCKS5-Proxy des Handys",
       [](Optionen& o, const std::string& v) { return o.proxy = v, true; }},
      {"stopp", Art::text, "", "Pfad", "Stopp-Datei: erscheint sie, baut der Helfer zurück und endet",
       [](Optionen& o, const std::string& v) { return o.stopp = v, true; }},
      {"dienst", Art::text, "Wi-Fi", "Dienst", "Netzwerkdienst für die DNS-Umstellung (networksetup)",
       [](Optionen& o, const std::string& v) { return o.dienst = v, true; }},
      {"mtu", Art::zahl, "1400", "Zahl", "MTU der utun",
       [](Optionen& o, const std::string& v) {
         long w = 0;
         if (!zahlLesen(v, INT_MIN, INT_MAX, w)) return false;
         // The cast keeps the value, since zahlLesen has already held it within int's range.
         o.mtu = static_cast<int>(w);
         return true;
       }},
      {"dns-setzen", Art::schalter, "false", nullptr,
       "System-DNS auf den eigenen Weiterleiter stellen (bricht en0-gebundene Programme wie tailscaled)",
       [](Optionen& o, const std::string& v) { return schalterLesen(v, o.dnsSetzen); }},
      {"wache", Art::zahl, "0", "PID", "PID des Fennriks: ist er weg, baut der Helfer selbst zurück (wache)",
       [](Optionen& o, const std::string& v) { return zahlLesen(v, INT_MIN, INT_MAX, o.wache); }},
      {"nur-vpn", Art::schalter, "false", nullptr,
       "Nur VPNs durchs Handy: Standardroute bleibt, nur VPN-Server (Waechter) und Ziele aus <stopp>.ziele "
       "fahren durch den Tunnel -- der Rest direkt",
       [](Optionen& o, const std::string& v) { return schalterLesen(v, o.nurVpn); }},
      {"vpn-durch", Art::schalter, "false", nullptr,
       "VPNs durch das Handy: Standardroute ersetzen statt ueberlagern -- gebundene Programme (tailscaled, "
       "VPN-Clients) fahren dann mit",
       [](Optionen& o, const std::string& v) { return schalterLesen(v, o.vpnDurch); }},
  };
  return liste;
}

// Exact name match; on a miss the caller still checks for -h and -help before reporting an unknown
// option.
const Beschreibung* finden(const std::string& name) {
  for (const auto& b : beschreibungen())
    if (name == b.name) return &b;
  return nullptr;
}

}  // namespace

OptionenErgebnis optionenLesen(const std::vector<std::string>& argumente) {
  OptionenErgebnis ergebnis;
  Optionen o;
  for (size_t i = 0; i < argumente.size(); ++i) {
    const std::string& arg = argumente[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;  // the first word that is no option ends them
    // One dash and two dashes are the same: "-mtu" and "--mtu" both leave "mtu", while "---mtu" or
    // "-=x" are rejected just below.
    std::string rest = arg.substr(arg[1] == '-' ? 2 : 1);
    if (rest.empty() || rest[0] == '-' || rest[0] == '=') {
      ergebnis.fehler = "falsche Schreibweise: " + arg;
      return ergebnis;
    }
    std::string name = rest;
    std::optional<std::string> wert;
    // Only the first '=' splits, so "-proxy=a=b" gives the name "proxy" and the value "a=b".
    if (auto gleich = rest.find('='); gleich != std::string::npos) {
      name = rest.substr(0, gleich);
      wert = rest.substr(gleich + 1);
    }
    const Beschreibung* b = finden(name);
    if (!b) {
      // Help ends parsing at once, and `optionen` stays empty even if earlier options were already
      // read.
      if (name == "h" || name == "help") {
        ergebnis.hilfe = true;
        return ergebnis;
      }
      ergebnis.fehler = "unbekannte Option: -" + name;
      return ergebnis;
    }
    if (!wert) {
      // A switch without '=' is true and never takes the next word, so in "-nur-vpn false" the
      // word "false" is the first non-option and ends parsing.
      if (b->art == Art::schalter) {
        wert = "true";
      } else if (i + 1 < argumente.size()) {
        // The next word is taken even when it starts with '-', so "-mtu -5" sets mtu to -5.
        wert = argumente[++i];
      } else {
        ergebnis.fehler = "Option braucht einen Wert: -" + name;
        return ergebnis;
      }
    }
    if (!b->setzen(o, *wert)) {
      ergebnis.fehler = "ungültiger Wert \"" + *wert + "\" für -" + name;
      return ergebnis;
    }
  }
  // Also reached after "--" or the first word that is no option; the remaining words are not
  // looked at here.
  ergebnis.optionen = o;
  return ergebnis;
}

std::string aufrufText(const std::string& programm) {
  std::string text = "Aufruf: " + programm + " [Optionen]\n";
  for (const auto& b : beschreibungen()) {
    text += "  -";
    text += b.name;
    if (b.wertName) text += std::string(" ") + b.wertName;
    text += "\n    \t";
    text += b.hilfe;
    // Text defaults are shown in quotes, numbers and switches without them.
    if (b.art == Art::text) text += std::string(" (Vorgabe \"") + b.vorgabe + "\")";
    else text += std::string(" (Vorgabe ") + b.vorgabe + ")";
    text += "\n";
  }
  return text;
}

}  // namespace volltunnel
