/*
 * Turns the command-line arguments into an Optionen value, a help request or an error text, and
 * supplies the help text. optionenLesen splits "--name=value" at the first '=', or takes the next
 * argument as the value; the two flags take none. Each value is checked by a helper for its kind
 * (port, decision, model, exit address, bind address) before it is stored, and the first bad
 * argument ends parsing with its message. A repeated option overwrites the earlier value.
 */
#include "optionen.hpp"

#include <asio/ip/address.hpp>
#include <charconv>

namespace attrappe {

namespace {

// Accepts only a whole decimal number up to 65535, so "", "80x", "-1" and "70000" give nothing;
// zero passes only when nullErlaubt is set.
std::optional<std::uint16_t> portLesen(const std::string& text, bool nullErlaubt) {
  unsigned wert = 0;
  auto [ende, fehler] = std::from_chars(text.data(), text.data() + text.size(), wert);
  if (text.empty() || fehler != std::errc{} || ende != text.data() + text.size() || wert > 65535) return {};
  if (wert == 0 && !nullErlaubt) return {};
  return static_cast<std::uint16_t>(wert);
}

std::optional<Entscheidung> entscheidungLesen(const std::string& text) {
  using Art = Entscheidung::Art;
  if (text == "erlaubt") return Entscheidung{Art::erlaubt, 0};
  if (text == "abgelehnt") return Entscheidung{Art::abgelehnt, 0};
  if (text == "offen") return Entscheidung{Art::offen, 0};
  // "nach:3" gives Art::nach with 3; "nach:", "nach:3x" and "nach:-1" are rejected, because the
  // count must be present, fully consumed and not negative.
  if (text.starts_with("nach:")) {
    int n = -1;
    // Offset 5 skips the five characters of "nach:".
    const char* anfang = text.data() + 5;
    const char* ende = text.data() + text.size();
    auto [stopp, fehler] = std::from_chars(anfang, ende, n);
    if (anfang != ende && fehler == std::errc{} && stopp == ende && n >= 0) return Entscheidung{Art::nach, n};
  }
  return {};
}

// Printable ASCII without the banner's separators, so the model cannot break the device banner.
bool modellGueltig(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (unsigned char z : text)
    if (z <= 0x20 || z >= 0x7f || z == ';' || z == '=') return false;
  return true;
}

// Any text of 1 to 45 bytes without control characters; bytes above 0x7f pass, and the text is not
// parsed as an address.
bool austrittGueltig(const std::string& text) {
  if (text.empty() || text.size() > 45) return false;
  for (unsigned char z : text)
    if (z < 0x20 || z == 0x7f) return false;
  return true;
}

}  // namespace

std::variant<Optionen, Hilfe, std::string> optionenLesen(const std::vector<std::string>& argumente) {
  Optionen o;
  for (std::size_t i = 0; i < argumente.size(); ++i) {
    std::string name = argumente[i];
    std::optional<std::string> wert;
    // Only arguments starting with "--" are split, at the first '=': "--berichte=a=b" gives the
    // value "a=b"; anything else stays whole and is later rejected as unknown.
    if (auto gleich = name.find('='); name.starts_with("--") && gleich != std::string::npos) {
      wert = name.substr(gleich + 1);
      name.resize(gleich);
    }
    if (name == "--hilfe" || name == "--unautorisiert") {
      // "--hilfe=x" is an error, not help; help returns at once, so arguments after it are not
      // checked.
      if (wert) return "Option " + name + " nimmt keinen Wert";
      if (name == "--hilfe") return Hilfe{};
      o.unautorisiert = true;
      continue;
    }
    static const char* const mitWert[] = {"--api-port", "--socks-port", "--adb-port", "--austritt-port", "--austritt",
                                          "--entscheidung", "--modell", "--berichte", "--bind"};
    bool bekannt = false;
    for (const char* n : mitWert) bekannt = bekannt || name == n;
    if (!bekannt) return "unbekannte Option: " + argumente[i];
    if (!wert) {
      // A value-taking option as the last argument has nothing to take; otherwise the next
      // argument is taken as it is, so "--modell --hilfe" sets the model to "--hilfe".
      if (i + 1 >= argumente.size()) return "Option " + name + " braucht einen Wert";
      wert = argumente[++i];
    }
    const std::string& w = *wert;
    // Built only on failure, naming the option and the value as given.
    auto falsch = [&] { return "ungültiger Wert für " + name + ": " + w; };
    if (name == "--api-port" || name == "--socks-port" || name == "--adb-port" || name == "--austritt-port") {
      // Port 0 lets the system choose; the ready line names the port it got.
      auto port = portLesen(w, true);
      if (!port) return falsch();
      if (name == "--api-port") o.apiPort = *port;
      else if (name == "--socks-port") o.socksPort = *port;
      else if (name == "--adb-port") o.adbPort = *port;
      else o.austrittPort = *port;
    } else if (name == "--austritt") {
      if (!austrittGueltig(w)) return falsch();
      o.austritt = w;
    } else if (name == "--entscheidung") {
      auto e = entscheidungLesen(w);
      if (!e) return falsch();
      o.entscheidung = *e;
    } else if (name == "--modell") {
      if (!modellGueltig(w)) return falsch();
      o.modell = w;
    } else if (name == "--berichte") {
      // Only emptiness is checked here; whether the folder exists is not.
      if (w.empty()) return falsch();
      o.berichte = w;
    } else if (name == "--bind") {
      asio::error_code fehler;
      // Only an IPv4 or IPv6 literal parses; a name such as "localhost" is rejected because
      // nothing is looked up.
      asio::ip::make_address(w, fehler);
      if (fehler) return falsch();
      o.bind = w;
    }
  }
  // Options not given keep the defaults from Optionen.
  return o;
}

std::string hilfeText() {
  return R"(velmora-handy-attrappe: steht für ein Handy mit der Velmora-App (API, SOCKS5-Proxy, adb-Gerät)

Aufruf: velmora-handy-attrappe [Optionen]      (auch --option=wert)

  --api-port N          HTTP-API des Handys (/api/kabel, /api/bericht)            Standard 8080
  --socks-port N        SOCKS5-Proxy des Handys, mit UDP-Brücke                    Standard 1080
  --adb-port N          emuliertes Android-Gerät für "adb connect 127.0.0.1:N"     Standard aus
  --austritt-port N     Dienst, der auf GET die Austrittsadresse nennt             Standard aus
  --austritt ADRESSE    gemeldete Austrittsadresse                                 Standard 203.0.113.7
  --entscheidung E      erlaubt | abgelehnt | offen | nach:N                       Standard erlaubt
                        (nach:N: die ersten N Anmeldungen eines Macs bleiben offen)
  --modell CODE         Modell im adb-Banner                                       Standard SM_S911B
  --unautorisiert       das adb-Gerät erscheint als "unauthorized"
  --berichte ORDNER     hochgeladene Berichte hier ablegen                         Standard: verwerfen
  --bind ADRESSE        Adresse aller Dienste                                      Standard 127.0.0.1
  --hilfe               diese Hilfe

Port 0 lässt das System wählen; die Zeile "Attrappe bereit: …" nennt die Ports.
Das Handy-Ende der adb-Weiterleitungen: Port 8080 führt zur API, Port 1080 zum Proxy.
SIGTERM oder SIGINT beendet die Attrappe.
)";
}

}  // namespace attrappe
