/*
 * Decodes the phone's JSON answer into the Antwort records and builds the registration body with
 * nlohmann::json. Small readers each check one JSON type and throw the local Typfehler on a
 * mismatch; the record readers combine them, and dekodiereAntwort catches every such throw so any
 * bad field yields no answer at all. kabelBytes then sums guest counters from a decoded answer
 * without overflowing.
 */
#include "antwort.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace velmora {
namespace {

using json = nlohmann::json;

// Thrown inside the decoder only; dekodiereAntwort turns it into "no answer".
struct Typfehler {};

// A null value counts as absent, so optional fields may be null while required ones may not.
const json* feld(const json& objekt, const char* schluessel) {
  auto it = objekt.find(schluessel);
  if (it == objekt.end() || it->is_null()) return nullptr;
  return &*it;
}

const json& pflicht(const json& objekt, const char* schluessel) {
  const json* wert = feld(objekt, schluessel);
  if (!wert) throw Typfehler{};
  return *wert;
}

std::string text(const json& wert) {
  if (!wert.is_string()) throw Typfehler{};
  return wert.get<std::string>();
}

// Only numbers written without fraction or exponent, inside the signed 64-bit range.
std::int64_t ganzzahl(const json& wert) {
  // Non-negative integers are stored unsigned and are checked against the signed maximum; numbers
  // parsed as floating point, such as 3.0 or 1e3, pass neither test and are rejected.
  if (wert.is_number_unsigned()) {
    auto u = wert.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw Typfehler{};
    return static_cast<std::int64_t>(u);
  }
  if (wert.is_number_integer()) return wert.get<std::int64_t>();
  throw Typfehler{};
}

// Accepts integers as well as floats and converts either to double.
double zahl(const json& wert) {
  if (!wert.is_number()) throw Typfehler{};
  return wert.get<double>();
}

bool wahrheit(const json& wert) {
  if (!wert.is_boolean()) throw Typfehler{};
  return wert.get<bool>();
}

const json& objekt(const json& wert) {
  if (!wert.is_object()) throw Typfehler{};
  return wert;
}

template <typename F>
auto liste(const json& wert, F element) {
  // One failing element throws out of the loop, so a list is either read completely or rejects the
  // whole answer.
  if (!wert.is_array()) throw Typfehler{};
  std::vector<decltype(element(wert))> ergebnis;
  ergebnis.reserve(wert.size());
  for (const auto& e : wert) ergebnis.push_back(element(e));
  return ergebnis;
}

template <typename F>
auto optional(const json& o, const char* schluessel, F lesen) -> std::optional<decltype(lesen(o))> {
  // Absent or null yields nothing, but a present value of the wrong type still throws.
  if (const json* wert = feld(o, schluessel)) return lesen(*wert);
  return std::nullopt;
}

KabelGast kabelGast(const json& wert) {
  const json& o = objekt(wert);
  return {text(pflicht(o, "id")), text(pflicht(o, "name"))};
}

Pfad pfad(const json& wert) {
  const json& o = objekt(wert);
  return {text(pflicht(o, "iface")), wahrheit(pflicht(o, "healthy")), zahl(pflicht(o, "rtt_ms")),
          optional(o, "rtt_ruhe_ms", zahl)};
}

Gast gast(const json& wert) {
  const json& o = objekt(wert);
  return {text(pflicht(o, "IP")), ganzzahl(pflicht(o, "BytesUp")), ganzzahl(pflicht(o, "BytesDown"))};
}

Status status(const json& wert) {
  const json& o = objekt(wert);
  Status s;
  s.paths = optional(o, "paths", [](const json& w) { return liste(w, pfad); });
  s.alles = optional(o, "alles", wahrheit);
  s.notlage = optional(o, "notlage", wahrheit);
  s.notlage_grund = optional(o, "notlage_grund", text);
  s.guests = optional(o, "guests", [](const json& w) { return liste(w, gast); });
  s.funkloecher = optional(o, "funkloecher", ganzzahl);
  s.gerettet = optional(o, "gerettet", ganzzahl);
  return s;
}

Antwort antwort(const json& wert) {
  const json& o = objekt(wert);
  Antwort a;
  a.app = text(pflicht(o, "app"));
  a.proxy_port = ganzzahl(pflicht(o, "proxy_port"));
  a.zustand = optional(o, "zustand", text);
  // kabel is required and must be an object, though both of its entries are optional.
  const json& k = objekt(pflicht(o, "kabel"));
  a.kabel.anfrage = optional(k, "anfrage", kabelGast);
  a.kabel.gast = optional(k, "gast", kabelGast);
  a.status = optional(o, "status", status);
  return a;
}

std::int64_t plusGesaettigt(std::int64_t a, std::int64_t b) {
  std::int64_t summe;
  // Overflow can only happen toward the sign of b: for example a = max − 5 and b = 10 gives max,
  // and a negative b that overflows gives min.
  if (!__builtin_add_overflow(a, b, &summe)) return summe;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

std::optional<Antwort> dekodiereAntwort(std::string_view koerper) {
  // No exceptions from the parser: a malformed body is simply discarded.
  json wurzel = json::parse(koerper.begin(), koerper.end(), nullptr, false);
  if (wurzel.is_discarded()) return std::nullopt;
  try {
    return antwort(wurzel);
  } catch (const Typfehler&) {
    return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::string registrierung(const std::string& id, const std::string& name,
                          const std::vector<std::string>& vpn) {
  json koerper = {{"id", id}, {"name", name}, {"vpn", vpn}};
  // Texts that are not valid UTF-8 are sent with replacement characters rather than not at all.
  return koerper.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::int64_t kabelBytes(const Antwort& antwort, const std::string& name) {
  if (!antwort.status || !antwort.status->guests) return 0;
  const std::string etikett = "kabel:" + name;
  std::int64_t summe = 0;
  for (const Gast& g : *antwort.status->guests) {
    // Matching is by exact string equality on the IP field; for name "Mac", two entries labelled
    // "kabel:Mac" with up 100 and down 50 each sum to 300.
    if (g.IP != etikett) continue;
    summe = plusGesaettigt(summe, g.BytesUp);
    summe = plusGesaettigt(summe, g.BytesDown);
  }
  return summe;
}

}  // namespace velmora
