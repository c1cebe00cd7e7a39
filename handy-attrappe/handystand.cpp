/*
 * Keeps the phone app's state across connections: a registration count per Mac id, the last
 * registrant's name and whether any Mac was ever allowed, all guarded by sperre_, plus byte
 * counters held as atomics that the proxy updates without the lock. anmelden decides the state of
 * a registration and builds the JSON answer from it; proxyFrei gives the proxy its gate.
 */
#include "handystand.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace attrappe {

namespace {

using json = nlohmann::json;

// The phone's two uplinks and its coverage figures are fixed: the stand-in has no radio.
json statusMitGast(const std::string* gastName, std::uint64_t hoch, std::uint64_t runter) {
  json gaeste = json::array();
  if (gastName) {
    // Counters are clamped to the largest int64 so the signed cast stays in range.
    constexpr auto grenze = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    gaeste.push_back({{"IP", "kabel:" + *gastName},
                      {"BytesUp", static_cast<std::int64_t>(std::min(hoch, grenze))},
                      {"BytesDown", static_cast<std::int64_t>(std::min(runter, grenze))}});
  }
  return {{"paths",
           {{{"iface", "wifi"}, {"healthy", true}, {"rtt_ms", 24.5}, {"rtt_ruhe_ms", 18.0}},
            {{"iface", "cellular"}, {"healthy", true}, {"rtt_ms", 41.0}, {"rtt_ruhe_ms", 35.5}}}},
          {"alles", true},
          {"notlage", false},
          {"guests", gaeste},
          {"funkloecher", 3},
          {"gerettet", 17}};
}

}  // namespace

std::string HandyStand::zustandFuer(const std::string& id) {
  int& anzahl = anmeldungen_[id];
  // The count saturates instead of overflowing for a Mac that registers endlessly.
  if (anzahl < std::numeric_limits<int>::max()) ++anzahl;
  switch (entscheidung_.art) {
    case Entscheidung::Art::erlaubt: return "erlaubt";
    case Entscheidung::Art::abgelehnt: return "abgelehnt";
    case Entscheidung::Art::offen: return "offen";
    // E.g. with nach = 2, an id's first and second registrations stay "offen" and its third is
    // "erlaubt".
    case Entscheidung::Art::nach: return anzahl > entscheidung_.nach ? "erlaubt" : "offen";
  }
  return "offen";
}

HandyStand::Anmeldung HandyStand::anmelden(const std::string& id, const std::string& name) {
  std::lock_guard lock(sperre_);
  std::string zustand = zustandFuer(id);
  // The flag never resets, so once one Mac is allowed the proxy stays open, even for Macs refused
  // later.
  if (zustand == "erlaubt") einmalErlaubt_ = true;
  gastName_ = name;

  json wer = {{"id", id}, {"name", name}};
  json kabel = json::object();
  if (zustand == "erlaubt") kabel["gast"] = wer;
  if (zustand == "offen") kabel["anfrage"] = wer;
  json antwort = {{"app", "velmora"},
                  {"proxy_port", 1080},  // the phone's own port; the Mac reaches it through a forward
                  {"zustand", zustand},
                  {"kabel", kabel},
                  {"status", statusMitGast(&gastName_, hoch_.load(), runter_.load())}};
  // replace puts a replacement character in for invalid UTF-8 in id or name instead of throwing
  // during dump.
  return {antwort.dump(-1, ' ', false, json::error_handler_t::replace), zustand};
}

bool HandyStand::proxyFrei() const {
  if (entscheidung_.art == Entscheidung::Art::erlaubt) return true;
  std::lock_guard lock(sperre_);
  return einmalErlaubt_;
}

void HandyStand::gezaehlt(std::uint64_t hoch, std::uint64_t runter) {
  hoch_ += hoch;
  runter_ += runter;
}

}  // namespace attrappe
