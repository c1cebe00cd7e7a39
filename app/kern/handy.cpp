#include "handy.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

namespace velmora {

std::atomic<int> Handy::gastPort{8080};

namespace {

constexpr const char* kEingebauteAustrittsURL = "https://api.ipify.org";
// The phone's answers are a few kilobytes; anything far larger is not a phone answer and is
// cut off instead of being held in memory.
constexpr std::size_t kHoechstensBytes = 1 << 20;

// The two ways to the phone. Neither keeps cookies, a cache or credentials between calls.
struct Weg {
  bool proxy;         // through the phone's SOCKS5 proxy, or directly on loopback
  long leerlaufSek;   // no byte for this long ends the transfer
  long gesamtMs;      // whole-transfer limit
};
constexpr Weg direkt{false, 3, 4000};
constexpr Weg durchProxy{true, 10, 12000};

void curlEinmal() {
  static std::once_flag einmal;
  std::call_once(einmal, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Anfrage {
  std::string url;
  std::optional<std::string> koerper;  // POST when present
  const char* inhaltsTyp = nullptr;
};

struct Sammler {
  std::string daten;
  bool zuGross = false;
};

size_t sammle(char* p, size_t groesse, size_t anzahl, void* ziel) {
  auto* s = static_cast<Sammler*>(ziel);
  const size_t n = groesse * anzahl;
  if (s->daten.size() + n > kHoechstensBytes) {
    s->zuGross = true;
    return 0;  // ends the transfer with an error
  }
  s->daten.append(p, n);
  return n;
}

// One request on the given way; the body of a 2xx answer, or nothing.
std::optional<std::string> lade(const Weg& weg, const Anfrage& anfrage) {
  curlEinmal();
  CURL* c = curl_easy_init();
  if (!c) return std::nullopt;
  Sammler sammler;
  curl_slist* kopf = nullptr;
  curl_easy_setopt(c, CURLOPT_URL, anfrage.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (weg.proxy) {
    // socks5h: the proxy resolves the name, so no lookup leaves the Mac past the phone.
    curl_easy_setopt(c, CURLOPT_PROXY, "socks5h://127.0.0.1:1080");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");  // no host is exempt, whatever no_proxy says
  } else {
    // An empty proxy also overrides http_proxy/all_proxy from the environment: the app
    // points the system proxy at the phone itself, and the API lives on loopback.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, weg.leerlaufSek);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, weg.leerlaufSek);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, weg.gesamtMs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sammle);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sammler);
  if (anfrage.koerper) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, anfrage.koerper->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(anfrage.koerper->size()));
    // No "Expect: 100-continue" round trip for larger uploads.
    kopf = curl_slist_append(kopf, "Expect:");
  }
  if (anfrage.inhaltsTyp) kopf = curl_slist_append(kopf, (std::string("Content-Type: ") + anfrage.inhaltsTyp).c_str());
  if (kopf) curl_easy_setopt(c, CURLOPT_HTTPHEADER, kopf);

  const CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(kopf);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK || sammler.zuGross || code < 200 || code > 299) return std::nullopt;
  return std::move(sammler.daten);
}

std::string basis() { return "http://127.0.0.1:" + std::to_string(Handy::gastPort.load()); }

// Invalid UTF-8 becomes U+FFFD; returns the text and its length in characters.
std::pair<std::string, std::size_t> alsUtf8(std::string_view roh) {
  std::string aus;
  std::size_t zeichen = 0;
  std::size_t i = 0;
  while (i < roh.size()) {
    const auto b = static_cast<unsigned char>(roh[i]);
    std::size_t laenge = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool gut = laenge > 0 && i + laenge <= roh.size();
    for (std::size_t k = 1; gut && k < laenge; ++k) gut = (static_cast<unsigned char>(roh[i + k]) >> 6) == 0x2;
    if (gut && laenge > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are invalid too.
      std::uint32_t cp = b & (0x7F >> laenge);
      for (std::size_t k = 1; k < laenge; ++k) cp = (cp << 6) | (static_cast<unsigned char>(roh[i + k]) & 0x3F);
      const std::uint32_t mindestens[] = {0, 0, 0x80, 0x800, 0x10000};
      gut = cp >= mindestens[laenge] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (gut) {
      aus.append(roh.substr(i, laenge));
      i += laenge;
    } else {
      aus.append("\xEF\xBF\xBD");
      i += 1;
    }
    ++zeichen;
  }
  return {aus, zeichen};
}

bool leerraum(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<Antwort> Handy::anmelden(const std::string& id, const std::string& name,
                                       const std::vector<std::string>& vpn) {
  auto koerper = lade(direkt, {basis() + "/api/kabel", registrierung(id, name, vpn), "application/json"});
  if (!koerper) return std::nullopt;
  auto antwort = dekodiereAntwort(*koerper);
  if (!antwort || antwort->app != "velmora") return std::nullopt;
  return antwort;
}

bool Handy::bericht(const std::string& name, std::string_view daten) {
  return lade(direkt, {basis() + "/api/bericht?name=" + kodiereName(name), std::string(daten), "text/plain"})
      .has_value();
}

std::optional<std::string> Handy::austrittsIP() {
  auto koerper = lade(durchProxy, {austrittsURL(), std::nullopt, nullptr});
  if (!koerper) return std::nullopt;
  return austrittAus(*koerper);
}

std::string Handy::austrittsURL() {
  if (const char* url = std::getenv("VELMORA_AUSTRITTS_URL"); url && *url) return url;
  return kEingebauteAustrittsURL;
}

std::string Handy::kodiereName(std::string_view name) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string aus;
  for (unsigned char c : name) {
    const bool bleibt = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (bleibt) {
      aus.push_back(static_cast<char>(c));
    } else {
      // Bytes of non-ASCII letters are escaped as well; the phone decodes them to the same name.
      aus.push_back('%');
      aus.push_back(hex[c >> 4]);
      aus.push_back(hex[c & 0xF]);
    }
  }
  return aus;
}

std::optional<std::string> Handy::austrittAus(std::string_view koerper) {
  std::size_t a = 0, e = koerper.size();
  while (a < e && leerraum(koerper[a])) ++a;
  while (e > a && leerraum(koerper[e - 1])) --e;
  auto [text, zeichen] = alsUtf8(koerper.substr(a, e - a));
  if (zeichen == 0 || zeichen > 45) return std::nullopt;
  return text;
}

}  // namespace velmora
