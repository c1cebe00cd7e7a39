/*
 * Runs the tunnel self-test and supplies its real probes. `pruefe` drives any `Pruefer` in a fixed
 * order: the tunnel fetch with retries, then the bound-socket connection, then the name lookup,
 * and it stops at the first failure with its reason. `echterPruefer` connects those slots to
 * `httpsAbrufen`, `gebundenErreichbar` and `nameAufloesen` against the configured check address,
 * so a `Pruefer` with fake functions can drive the same sequence.
 */
#include "selbstpruefung.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "einstellungen.hpp"
#include "netz/netz.hpp"

namespace volltunnel {

std::string pruefe(const Pruefer& pruefer, const std::string& schnittstelle, const std::string& adresse) {
  // Only the tunnel probe is retried: with 3 attempts it runs up to three times, sleeping 2 s
  // between tries but not after the last, and reports the last error.
  const int versuche = pruefer.versuche < 1 ? 3 : pruefer.versuche;
  for (int versuch = 1; versuch <= versuche; ++versuch) {
    Fehler f = pruefer.tunnel();
    if (!f) break;
    if (versuch == versuche) return "kein Netz durch den Tunnel (" + adresse + "): " + *f;
    pruefer.schlafen(std::chrono::seconds(2));
  }
  if (!schnittstelle.empty()) {
    if (Fehler f = pruefer.gebunden(schnittstelle))
      return "an " + schnittstelle + " gebundene Programme kommen nicht mehr raus (Tailscale!): " + *f;
  }
  if (Fehler f = pruefer.name()) return "Namensauflösung mit Volltunnel scheitert: " + *f;
  return {};
}

Pruefer echterPruefer() {
  Pruefer p;
  p.tunnel = [] {
    return httpsAbrufen("https://" + pruefAdresse() + "/cdn-cgi/trace", caDatei(), std::chrono::seconds(12));
  };
  p.gebunden = [](const std::string& schnittstelle) { return gebundenErreichbar(schnittstelle, pruefAdresse() + ":443"); };
  p.name = [] { return nameAufloesen(pruefName(), std::chrono::seconds(8)); };
  p.schlafen = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  p.versuche = 3;
  return p;
}

std::string selbstpruefung(const std::string& schnittstelle) {
  return pruefe(echterPruefer(), schnittstelle, pruefAdresse());
}

Fehler gebundenErreichbar(const std::string& schnittstelle, const std::string& adresseMitPort,
                          std::chrono::milliseconds grenze) {
  // Checked first, so an unknown interface gives a clear reason instead of a bind error.
  if (::if_nametoindex(schnittstelle.c_str()) == 0) return "Schnittstelle " + schnittstelle + " gibt es nicht";
  auto doppelpunkt = adresseMitPort.rfind(':');
  sockaddr_in ziel{};
  ziel.sin_family = AF_INET;
  int port = 0;
  if (doppelpunkt == std::string::npos ||
      inet_pton(AF_INET, adresseMitPort.substr(0, doppelpunkt).c_str(), &ziel.sin_addr) != 1 ||
      (port = std::atoi(adresseMitPort.c_str() + doppelpunkt + 1)) <= 0 || port > 65535)
    return "keine IPv4-Adresse mit Port: " + adresseMitPort;
  ziel.sin_port = htons(static_cast<uint16_t>(port));

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string(std::strerror(errno));
  // The guard closes the socket on every return below, success included, so the connection is
  // closed as soon as it is made.
  std::unique_ptr<int, void (*)(int*)> schliessen(&fd, [](int* f) { ::close(*f); });
  if (auto ec = netz::anSchnittstelleBinden(fd, schnittstelle)) return "an " + schnittstelle + " binden: " + ec.message();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // With the socket non-blocking, poll can enforce the limit; EINPROGRESS means the handshake is
  // still running, and an immediate success skips the wait.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ziel), sizeof ziel) != 0) {
    if (errno != EINPROGRESS) return "Verbindung zu " + adresseMitPort + ": " + std::strerror(errno);
    pollfd p{fd, POLLOUT, 0};
    int n;
    // After a signal interrupts it, poll starts again with the full limit.
    while ((n = ::poll(&p, 1, static_cast<int>(grenze.count()))) < 0 && errno == EINTR) {
    }
    if (n == 0) return "Verbindung zu " + adresseMitPort + ": Zeitüberschreitung";
    // Writability is also reported when the connection fails; SO_ERROR tells which one happened.
    int fehler = 0;
    socklen_t laenge = sizeof fehler;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &fehler, &laenge);
    if (fehler != 0) return "Verbindung zu " + adresseMitPort + ": " + std::strerror(fehler);
  }
  return std::nullopt;
}

namespace {

// Every byte is reported as handled, so curl keeps reading while the body is thrown away.
size_t verwerfen(char*, size_t groesse, size_t anzahl, void*) { return groesse * anzahl; }

void curlEinmal() {
  static std::once_flag einmal;
  // curl_global_init is not thread-safe, so it runs exactly once, on whichever thread fetches
  // first.
  std::call_once(einmal, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Fehler httpsAbrufen(const std::string& url, const std::string& caDatei, std::chrono::milliseconds grenze) {
  curlEinmal();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return "curl_easy_init gescheitert";
  char puffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(grenze.count()));
  // This keeps curl from using signals for its timeouts, which matters when the fetch runs off the
  // main thread.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // The probe must take the routes of the machine, never a proxy from the environment.
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, verwerfen);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, puffer);
  // The extra bundle is added to the system's trust (the system's CA folder stays in use).
  if (!caDatei.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, caDatei.c_str());
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc == CURLE_OK) return std::nullopt;
  // The detailed text from the error buffer comes first; if it is empty, curl's general text for
  // the code is used.
  std::string text = puffer[0] ? puffer : curl_easy_strerror(rc);
  return "Abruf von " + url + ": " + text;
}

Fehler nameAufloesen(const std::string& name, std::chrono::milliseconds grenze) {
  // getaddrinfo cannot be cancelled; the lookup runs in a thread of its own that may outlive the
  // wait, and the shared state keeps its result alive until both sides are done.
  struct Stand {
    std::mutex mu;
    std::condition_variable cv;
    bool fertig = false;
    Fehler fehler;
  };
  // Shared ownership lets the detached thread store its result even after this call has returned
  // on timeout.
  auto stand = std::make_shared<Stand>();
  std::thread([stand, name] {
    addrinfo hinweis{};
    hinweis.ai_socktype = SOCK_STREAM;
    addrinfo* ergebnis = nullptr;
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hinweis, &ergebnis);
    Fehler f;
    if (rc != 0) f = "Auflösung von " + name + ": " + ::gai_strerror(rc);
    else ::freeaddrinfo(ergebnis);
    std::lock_guard sperre(stand->mu);
    stand->fehler = f;
    stand->fertig = true;
    stand->cv.notify_all();
  }).detach();
  std::unique_lock sperre(stand->mu);
  if (!stand->cv.wait_for(sperre, grenze, [&] { return stand->fertig; }))
    return "Auflösung von " + name + ": Zeitüberschreitung nach " + std::to_string(grenze.count() / 1000) + " s";
  return stand->fehler;
}

}  // namespace volltunnel
