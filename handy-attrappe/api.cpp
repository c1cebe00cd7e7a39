/*
 * Serves one phone API request per connection. anfrageLesen reads the head and a Content-Length
 * body under one deadline, beantworten routes by path and method to the registration or upload
 * handler, and apiVerbindung writes the resulting answer before closing. Registrations go through
 * the shared HandyStand. Uploads are checked by name and written to the reports folder through a
 * private temporary file that is renamed into place. Every failure path yields either a complete
 * HTTP answer or an empty string, and the empty string means close without answering.
 */
#include "api.hpp"

#include "http.hpp"
#include "protokoll.hpp"
#include "werkzeug.hpp"

#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace attrappe {

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Cap on the buffered head: when the blank line is not within these bytes, async_read_until
// reports not_found, and that becomes a 431.
constexpr std::size_t kopfGrenze = 16 * 1024;
constexpr std::size_t kabelGrenze = 64 * 1024;
// Uploads to /api/bericht may be this large; every other path, GET included, is held to
// kabelGrenze.
constexpr std::size_t berichtGrenze = 32 * 1024 * 1024;
constexpr auto lesefrist = 30s;  // the whole request, body included

struct Anfrage {
  HttpKopf kopf;
  std::string rumpf;
};

// Reads one request. On failure the answer to send instead (empty: just close).
struct Gelesen {
  std::optional<Anfrage> anfrage;
  std::string fehlerAntwort;
};

std::string textAntwort(int status, std::string_view text) { return httpAntwort(status, "text/plain; charset=utf-8", text); }

asio::awaitable<Gelesen> anfrageLesen(tcp::socket& s) {
  std::string puffer;
  auto [fehler, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(puffer, kopfGrenze), "\r\n\r\n", mitFehler);
  if (fehler == asio::error::not_found) co_return Gelesen{{}, textAntwort(431, "Kopf zu groß\n")};
  if (fehler) co_return Gelesen{};
  // n counts up to and including the blank line, so n - 4 cuts off the final CRLF CRLF; bytes read
  // past it are kept below as the start of the body.
  auto kopf = kopfLesen(std::string_view(puffer).substr(0, n - 4));
  if (!kopf) co_return Gelesen{{}, textAntwort(400, "ungültige Anfrage\n")};
  if (kopf->gestueckelt) co_return Gelesen{{}, textAntwort(501, "Transfer-Encoding wird nicht unterstützt\n")};
  Anfrage anfrage{*kopf, puffer.substr(n)};
  // A request without Content-Length is taken to have no body; only POST is refused for lacking
  // it.
  std::size_t laenge = kopf->laenge.value_or(0);
  if (kopf->methode == "POST" && !kopf->laenge) co_return Gelesen{{}, textAntwort(411, "Content-Length fehlt\n")};
  std::size_t grenze = kopf->pfad == "/api/bericht" ? berichtGrenze : kabelGrenze;
  if (laenge > grenze) co_return Gelesen{{}, textAntwort(413, "zu groß\n")};
  // Only one request is served per connection, so body bytes beyond the announced length, such as
  // a pipelined second request, are refused rather than silently dropped.
  if (anfrage.rumpf.size() > laenge) co_return Gelesen{{}, textAntwort(400, "mehr Daten als angekündigt\n")};
  // The interim answer goes out only when the client asked for it and some body is still
  // outstanding; a client that has already sent everything gets none.
  if (kopf->weiterErwartet && anfrage.rumpf.size() < laenge) {
    std::string weiter = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [f, _] = co_await asio::async_write(s, asio::buffer(weiter), mitFehler);
    if (f) co_return Gelesen{};
  }
  std::size_t schon = anfrage.rumpf.size();
  // Resizing first lets the rest be read straight into the tail; e.g. laenge 100 with 30 bytes
  // already buffered reads exactly 70 more.
  anfrage.rumpf.resize(laenge);
  if (laenge > schon) {
    auto [f, _] = co_await asio::async_read(s, asio::buffer(anfrage.rumpf.data() + schon, laenge - schon), mitFehler);
    if (f) co_return Gelesen{};
  }
  co_return Gelesen{std::move(anfrage), {}};
}

std::string kabelBeantworten(const Anfrage& a, HandyStand& stand) {
  using json = nlohmann::json;
  // Parsing without exceptions yields a discarded value on malformed JSON, which fails the
  // is_object check and gets the 400.
  json koerper = json::parse(a.rumpf, nullptr, false);
  if (!koerper.is_object() || !koerper.contains("id") || !koerper["id"].is_string() || !koerper.contains("name") ||
      !koerper["name"].is_string())
    return textAntwort(400, "Anmeldung braucht \"id\" und \"name\"\n");
  if (koerper.contains("vpn") && !koerper["vpn"].is_array()) return textAntwort(400, "\"vpn\" ist keine Liste\n");
  std::string id = koerper["id"], name = koerper["name"];
  auto anmeldung = stand.anmelden(id, name);
  protokoll("Anmeldung: " + zitiert(name) + " (id " + zitiert(id) + ") -> " + anmeldung.zustand);
  return httpAntwort(200, "application/json", anmeldung.json);
}

std::string berichtBeantworten(const Anfrage& a, const std::optional<std::filesystem::path>& ordner) {
  auto name = abfrageWert(a.kopf.abfrage, "name");
  if (!name || !berichtNameGueltig(*name)) {
    // When name is absent, the whole query is logged so the log shows what was sent.
    protokoll("Bericht abgewiesen: unzulässiger Name " + zitiert(name.value_or(a.kopf.abfrage)));
    return textAntwort(400, "unzulässiger Name\n");
  }
  std::string groesse = std::to_string(a.rumpf.size()) + " Bytes";
  // Without a reports folder, the upload is acknowledged and logged but its bytes are dropped.
  if (!ordner) {
    protokoll("Bericht " + zitiert(*name) + " (" + groesse + ") angenommen, nicht gespeichert (kein --berichte)");
    return textAntwort(200, "angenommen\n");
  }
  if (auto fehler = berichtSpeichern(*ordner, *name, a.rumpf)) {
    protokoll("Bericht " + zitiert(*name) + " nicht gespeichert: " + *fehler);
    return textAntwort(500, "nicht gespeichert\n");
  }
  protokoll("Bericht " + zitiert(*name) + " (" + groesse + ") gespeichert");
  return textAntwort(200, "gespeichert\n");
}

std::string beantworten(const Anfrage& a, HandyStand& stand, const std::optional<std::filesystem::path>& berichte) {
  const auto& k = a.kopf;
  if (k.pfad == "/api/kabel") return k.methode == "POST" ? kabelBeantworten(a, stand) : textAntwort(405, "nur POST\n");
  if (k.pfad == "/api/bericht")
    return k.methode == "POST" ? berichtBeantworten(a, berichte) : textAntwort(405, "nur POST\n");
  if (k.pfad == "/" && k.methode == "GET")
    return httpAntwort(200, "text/html; charset=utf-8",
                       "<!doctype html><meta charset=\"utf-8\"><title>Velmora</title>"
                       "<p>Velmora teilt die Verbindung dieses Handys.</p>\n");
  return textAntwort(404, "unbekannt\n");
}

}  // namespace

bool berichtNameGueltig(std::string_view name) {
  // The first character must be a letter or digit, so ".", ".." and ".x" fail; this also keeps
  // final names apart from the ".name.XXXXXX" temporaries that berichtSpeichern creates.
  if (name.empty() || name.size() > 128 || !std::isalnum(static_cast<unsigned char>(name[0]))) return false;
  for (unsigned char z : name)
    if (!(z < 0x80 && (std::isalnum(z) || z == '.' || z == '_' || z == '-'))) return false;
  return true;
}

std::optional<std::string> berichtSpeichern(const std::filesystem::path& ordner, const std::string& name,
                                            std::string_view daten) {
  // Checked again here because the function is public and the name becomes a path component.
  if (!berichtNameGueltig(name)) return "unzulässiger Name";
  std::string vorlage = (ordner / ("." + name + ".XXXXXX")).string();
  // mkostemp replaces the six X with a unique suffix and creates the file exclusively, so the
  // final name is reached only through the rename below.
  int fd = ::mkostemp(vorlage.data(), O_CLOEXEC);  // mode 0600, never an existing file
  if (fd < 0) return std::string("anlegen: ") + std::strerror(errno);
  std::size_t geschrieben = 0;
  // Cleared so that a write returning zero, which sets no errno, reports EIO instead of a stale
  // code.
  errno = 0;
  while (geschrieben < daten.size()) {
    ssize_t n = ::write(fd, daten.data() + geschrieben, daten.size() - geschrieben);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    geschrieben += static_cast<std::size_t>(n);
  }
  int fehler = geschrieben == daten.size() ? 0 : (errno ? errno : EIO);
  // A close failure is reported only when the writes succeeded, so the first error wins.
  if (::close(fd) != 0 && !fehler) fehler = errno;
  // Both paths lie in the same folder, so rename replaces whatever sits at the target in one step
  // and never writes through a link there.
  if (!fehler && ::rename(vorlage.c_str(), (ordner / name).c_str()) != 0) fehler = errno;
  if (fehler) {
    ::unlink(vorlage.c_str());
    return std::string("schreiben: ") + std::strerror(fehler);
  }
  return {};
}

asio::awaitable<void> apiVerbindung(tcp::socket s, HandyStand& stand, std::optional<std::filesystem::path> berichte) {
  // One deadline covers head and body; an empty result means it ran out, and the client gets a
  // 408.
  auto gelesen = co_await mitFrist(anfrageLesen(s), lesefrist);
  std::string antwort;
  if (!gelesen) antwort = textAntwort(408, "zu langsam\n");
  else if (gelesen->anfrage) antwort = beantworten(*gelesen->anfrage, stand, berichte);
  else antwort = gelesen->fehlerAntwort;
  if (!antwort.empty()) {
    // A client that stops reading must not hold the connection forever.
    co_await mitFrist(asio::async_write(s, asio::buffer(antwort), mitFehler), 10s);
  }
  co_await sanftSchliessen(s);
}

}  // namespace attrappe
