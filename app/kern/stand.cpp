/*
 * Turns controller and phone data into German status texts and a JSON state snapshot, and writes
 * files atomically. statusTexte feeds the byte total through Rate, whose state carries over
 * between calls, so each call updates a smoothed rate. standJson serializes StandDaten and, when
 * an answer exists, its fields; schreibeAtomar puts such bytes in place through a temporary file
 * and a rename.
 */
#include "stand.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

namespace velmora {
namespace {

// Gives a German decimal comma: "1.5 MB" becomes "1,5 MB".
std::string komma(std::string s) {
  for (char& c : s) {
    if (c == '.') c = ',';
  }
  return s;
}

// Measures the length with a null-buffer snprintf, formats into a string of exactly that size plus
// the terminator, then drops the terminator.
std::string format(const char* f, double wert) {
  const int n = std::snprintf(nullptr, 0, f, wert);
  if (n < 0) return "";
  std::string aus(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(aus.data(), aus.size(), f, wert);
  aus.pop_back();
  return aus;
}

// UTC in ISO 8601 form to whole seconds; fractions of a second are dropped.
std::string isoZeit(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char puffer[32];
  std::strftime(puffer, sizeof puffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return puffer;
}

// A finite number for the snapshot: JSON has no NaN or infinity.
double endlich(double x) { return std::isfinite(x) ? x : 0.0; }

}  // namespace

// Uses decimal units. For example, 999999 gives "999 kB" through integer division, 1500000 gives
// "1,5 MB", 2500000000 gives "2,50 GB", and zero or negative gives "0 kB".
std::string mengeText(std::int64_t n) {
  if (n < 1) return "0 kB";
  if (n < 1'000'000) return std::to_string(n / 1000) + " kB";
  if (n < 1'000'000'000) return komma(format("%.1f MB", static_cast<double>(n) / 1e6));
  return komma(format("%.2f GB", static_cast<double>(n) / 1e9));
}

// Uses binary units, unlike mengeText. For example, 2048 gives " · 2 kB/s" and 1572864 gives " ·
// 1,5 MB/s"; below 1024 the text is empty.
std::string rateText(double r) {
  if (!(r >= 1024)) return "";  // also no rate for NaN
  if (r < 1048576) return " · " + std::to_string(static_cast<std::int64_t>(r / 1024)) + " kB/s";
  return " · " + komma(format("%.1f MB/s", r / 1048576));
}

std::string gleisText(const Pfad& p) {
  const std::string name = p.iface == "wifi" ? "WLAN" : p.iface == "cellular" ? "Mobilfunk" : p.iface;
  if (!p.healthy) return name + " · weg";
  // A round-trip time outside the 64-bit range cannot be shown as a whole number.
  constexpr double grenze = 9.2e18;
  if (!std::isfinite(p.rtt_ms) || std::fabs(p.rtt_ms) >= grenze) return name + " · ? ms";
  // Truncated toward zero, so 12.9 ms shows as 12 ms.
  return name + " · " + std::to_string(static_cast<std::int64_t>(p.rtt_ms)) + " ms";
}

double Rate::neu(std::int64_t gesamt, std::chrono::steady_clock::time_point jetzt) {
  double r = letzteRate;
  // A total lower than the previous one, or a first call, keeps the previous rate and only records
  // the new baseline.
  if (mengeZeit && gesamt >= mengeVorher) {
    const double sekunden = std::chrono::duration<double>(jetzt - *mengeZeit).count();
    // Samples less than half a second apart keep the old rate but still move the baseline, so the
    // bytes of that short interval never enter a rate.
    if (sekunden > 0.5) {
      // In long double: the difference of two 64-bit totals may not fit 64 bits.
      r = static_cast<double>((static_cast<long double>(gesamt) - mengeVorher) / sekunden);
      // Averages with the previous rate to smooth it: 4000 B/s after 2000 B/s gives 3000 B/s.
      if (letzteRate != 0) r = (r + letzteRate) / 2;
    }
  }
  mengeVorher = gesamt;
  mengeZeit = jetzt;
  letzteRate = r;
  return r;
}

StatusTexte statusTexte(const Antwort& antwort, const std::string& name, Rate& rate,
                        std::chrono::steady_clock::time_point jetzt) {
  StatusTexte t;
  const Status* s = antwort.status ? &*antwort.status : nullptr;
  // Only a status whose alles flag is true gives first class; no status or no flag gives second
  // class.
  t.klasse = s && s->alles.value_or(false) ? "1. Klasse" : "2. Klasse";
  if (s && s->paths) {
    for (const Pfad& p : *s->paths) t.gleise.push_back(gleisText(p));
  }
  const std::int64_t gesamt = kabelBytes(antwort, name);
  t.notlage = s && s->notlage.value_or(false);
  // The rescue line appears only with a nonzero outage count, and the singular wording is used for
  // exactly one.
  if (s && s->funkloecher.value_or(0) != 0) {
    const std::int64_t f = *s->funkloecher;
    const std::int64_t g = s->gerettet.value_or(0);
    t.rettung = std::to_string(f) + (f == 1 ? " Funkloch" : " Funklöcher") + " überstanden · " +
                std::to_string(g) + (g == 1 ? " Verbindung" : " Verbindungen") + " gerettet";
  }
  const double r = rate.neu(gesamt, jetzt);
  t.menge = mengeText(gesamt) + rateText(r);
  return t;
}

std::optional<std::string> standJson(const StandDaten& d, const std::optional<Antwort>& antwort) {
  using json = nlohmann::json;  // objects keep their keys sorted
  json o = {
      {"app", d.vpnEdition ? "velmora-vpnhalvek" : "velmora-fennrik"},
      {"zeit", isoZeit(d.zeit)},
      {"phase", d.phase},
      {"faehrt", d.faehrt},
      {"austritt", d.austritt},
      {"handy", d.handy},
      {"id", d.id},
      {"name", d.name},
      {"proxy_gesetzt", d.proxyGesetzt},
      {"volltunnel", d.volltunnel},
      {"vpn_durch", d.vpnDurch},
      {"nur_vpn", d.nurVPN},
      {"proxy_automatisch", d.proxyAutomatisch},
      {"dienst", d.dienst},
      {"adb", d.adb},
  };
  // Answer fields are added only when an answer exists, and status fields only when it holds a
  // status, so readers must treat them as optional.
  if (antwort) {
    o["zustand"] = antwort->zustand.value_or("");
    o["kabel_gast"] = antwort->kabel.gast ? antwort->kabel.gast->name : "";
    o["kabel_anfrage"] = antwort->kabel.anfrage ? antwort->kabel.anfrage->name : "";
    if (const auto& s = antwort->status) {
      o["klasse"] = s->alles.value_or(false) ? 1 : 2;
      o["notlage"] = s->notlage.value_or(false);
      o["notlage_grund"] = s->notlage_grund.value_or("");
      json gleise = json::array();
      if (s->paths) {
        for (const Pfad& p : *s->paths) {
          gleise.push_back({{"name", p.iface},
                            {"gesund", p.healthy},
                            {"rtt_ms", endlich(p.rtt_ms)},
                            {"ruhe_ms", endlich(p.rtt_ruhe_ms.value_or(0))}});
        }
      }
      o["gleise"] = std::move(gleise);
      o["kabel_bytes"] = kabelBytes(*antwort, d.name);
    }
  }
  try {
    // Texts from the phone may hold broken UTF-8; they are written with replacement characters.
    return o.dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception&) {
    // A failed dump yields nullopt instead of throwing to the caller.
    return std::nullopt;
  }
}

bool schreibeAtomar(const std::string& pfad, const std::string& bytes) {
  namespace fs = std::filesystem;
  std::error_code fehler;
  const fs::path ziel(pfad);
  if (ziel.has_parent_path()) fs::create_directories(ziel.parent_path(), fehler);
  std::string vorlage = pfad + ".XXXXXX";
  const int fd = ::mkstemp(vorlage.data());
  if (fd < 0) return false;
  std::size_t geschrieben = 0;
  bool gut = true;
  while (gut && geschrieben < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + geschrieben, bytes.size() - geschrieben);
    if (n < 0 && errno == EINTR) continue;
    gut = n > 0;
    if (gut) geschrieben += static_cast<std::size_t>(n);
  }
  // Readable by other local programs, like any state file.
  gut = gut && ::fchmod(fd, 0644) == 0;
  gut = ::close(fd) == 0 && gut;
  // rename replaces the target in one step, so readers see the old file or the new one, never a
  // partial one. On any failure the temporary file is removed.
  if (gut) gut = ::rename(vorlage.c_str(), pfad.c_str()) == 0;
  if (!gut) ::unlink(vorlage.c_str());
  return gut;
}

}  // namespace velmora
