#include "http.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace attrappe {

namespace {

std::string klein(std::string_view text) {
  std::string aus(text);
  // The cast to unsigned char keeps std::tolower defined for bytes above 0x7f.
  std::transform(aus.begin(), aus.end(), aus.begin(), [](unsigned char z) { return static_cast<char>(std::tolower(z)); });
  return aus;
}

std::string_view ohneRand(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Splits on CRLF only, so a bare LF stays inside its line; a last line without CRLF is kept, and
// empty text gives no lines.
std::vector<std::string_view> zeilen(std::string_view text) {
  std::vector<std::string_view> aus;
  while (!text.empty()) {
    auto ende = text.find("\r\n");
    aus.push_back(text.substr(0, ende));
    if (ende == std::string_view::npos) break;
    text.remove_prefix(ende + 2);
  }
  return aus;
}

// Visible ASCII only: space, control bytes, DEL and every byte from 0x80 up are excluded.
bool tokenZeichen(unsigned char z) { return z > 0x20 && z < 0x7f; }

int hexWert(char z) {
  if (z >= '0' && z <= '9') return z - '0';
  if (z >= 'a' && z <= 'f') return z - 'a' + 10;
  if (z >= 'A' && z <= 'F') return z - 'A' + 10;
  return -1;
}

std::optional<std::string> prozentDecodiert(std::string_view text) {
  std::string aus;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      aus.push_back(text[i]);
      continue;
    }
    // An escape needs two more characters: e.g. "a%20b" decodes to "a b", while a trailing "%2"
    // makes the whole value invalid. A "+" is kept as is.
    if (i + 2 >= text.size()) return {};
    int hoch = hexWert(text[i + 1]), tief = hexWert(text[i + 2]);
    if (hoch < 0 || tief < 0) return {};
    aus.push_back(static_cast<char>(hoch * 16 + tief));
    i += 2;
  }
  return aus;
}

}  // namespace

std::optional<HttpKopf> kopfLesen(std::string_view text) {
  auto liste = zeilen(text);
  if (liste.empty()) return {};
  // Request line: METHOD SP TARGET SP HTTP/1.x
  std::string_view erste = liste[0];
  auto l1 = erste.find(' ');
  if (l1 == std::string_view::npos) return {};
  auto l2 = erste.find(' ', l1 + 1);
  // Exactly two spaces are allowed, so a target containing a space, or any extra field, is
  // refused.
  if (l2 == std::string_view::npos || erste.find(' ', l2 + 1) != std::string_view::npos) return {};
  HttpKopf kopf;
  kopf.methode = erste.substr(0, l1);
  std::string_view ziel = erste.substr(l1 + 1, l2 - l1 - 1);
  std::string_view version = erste.substr(l2 + 1);
  if (kopf.methode.empty() || !std::all_of(kopf.methode.begin(), kopf.methode.end(), [](unsigned char z) { return tokenZeichen(z); }))
    return {};
  // Only targets starting with "/" are accepted, so absolute URLs and "*" are refused.
  if (ziel.empty() || ziel.front() != '/' || !std::all_of(ziel.begin(), ziel.end(), [](unsigned char z) { return tokenZeichen(z); }))
    return {};
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return {};
  auto frage = ziel.find('?');
  kopf.pfad = ziel.substr(0, frage);
  if (frage != std::string_view::npos) kopf.abfrage = ziel.substr(frage + 1);

  for (std::size_t i = 1; i < liste.size(); ++i) {
    std::string_view zeile = liste[i];
    auto doppel = zeile.find(':');
    if (doppel == 0 || doppel == std::string_view::npos) return {};
    std::string name = klein(zeile.substr(0, doppel));
    // Whitespace before the colon fails here, since tokenZeichen excludes space.
    if (!std::all_of(name.begin(), name.end(), [](unsigned char z) { return tokenZeichen(z); })) return {};
    std::string_view wert = ohneRand(zeile.substr(doppel + 1));
    if (name == "content-length") {
      std::size_t n = 0;
      // from_chars accepts no sign or trailing text, and a value beyond size_t fails as out of
      // range, so each of these makes the head malformed.
      auto [ende, fehler] = std::from_chars(wert.data(), wert.data() + wert.size(), n);
      if (wert.empty() || fehler != std::errc{} || ende != wert.data() + wert.size()) return {};
      // Two different lengths leave the body's end open to interpretation: refuse.
      if (kopf.laenge && *kopf.laenge != n) return {};
      kopf.laenge = n;
    } else if (name == "transfer-encoding") {
      // Any Transfer-Encoding value counts, so the caller can refuse bodies it cannot frame.
      kopf.gestueckelt = true;
    } else if (name == "expect") {
      // A later Expect field overrides an earlier one.
      kopf.weiterErwartet = klein(wert) == "100-continue";
    }
  }
  return kopf;
}

std::optional<std::string> abfrageWert(std::string_view abfrage, std::string_view name) {
  while (true) {
    auto ende = abfrage.find('&');
    std::string_view teil = abfrage.substr(0, ende);
    auto gleich = teil.find('=');
    // Names are compared undecoded and the first match wins; e.g. "a=1&name=x%2Dy" gives "x-y",
    // and a bare "name" gives an empty string.
    if (teil.substr(0, gleich) == name) {
      if (gleich == std::string_view::npos) return std::string();
      return prozentDecodiert(teil.substr(gleich + 1));
    }
    if (ende == std::string_view::npos) return {};
    abfrage.remove_prefix(ende + 1);
  }
}

std::string httpAntwort(int status, std::string_view art, std::string_view rumpf) {
  // A status not listed below still gets the reason "OK".
  const char* text = "OK";
  switch (status) {
    case 100: text = "Continue"; break;
    case 200: text = "OK"; break;
    case 400: text = "Bad Request"; break;
    case 404: text = "Not Found"; break;
    case 405: text = "Method Not Allowed"; break;
    case 408: text = "Request Timeout"; break;
    case 411: text = "Length Required"; break;
    case 413: text = "Payload Too Large"; break;
    case 431: text = "Request Header Fields Too Large"; break;
    case 500: text = "Internal Server Error"; break;
    case 501: text = "Not Implemented"; break;
  }
  std::string aus = "HTTP/1.1 " + std::to_string(status) + " " + text + "\r\n";
  aus += "Content-Type: " + std::string(art) + "\r\n";
  aus += "Content-Length: " + std::to_string(rumpf.size()) + "\r\n";
  aus += "Connection: close\r\n\r\n";
  aus += rumpf;
  return aus;
}

}  // namespace attrappe
