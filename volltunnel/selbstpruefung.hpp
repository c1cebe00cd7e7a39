// The self-test that proves the tunnel before the helper declares itself running: a page fetched
// through the tunnel, a connection from a socket bound to the physical interface (the bypass
// for bound programs), and a name lookup.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace volltunnel {

// An error text, or nothing.
using Fehler = std::optional<std::string>;

struct Pruefer {
  std::function<Fehler()> tunnel;                         // through the tunnel
  std::function<Fehler(const std::string&)> gebunden;     // from a socket bound to the interface
  std::function<Fehler()> name;                           // name resolution
  std::function<void(std::chrono::milliseconds)> schlafen;
  int versuche = 3;                                       // of the tunnel probe; below 1 counts as 3
};

// The reason why the test failed, empty when it passed. The bound probe runs only with an
// interface name. `adresse` names the tunnel probe's target in the reason.
std::string pruefe(const Pruefer& pruefer, const std::string& schnittstelle, const std::string& adresse);

// The real probes against the deployment settings.
Pruefer echterPruefer();
std::string selbstpruefung(const std::string& schnittstelle);

// A TCP connection over IPv4 to "address:port" from a socket bound to `schnittstelle`, closed
// at once; fails after `grenze`.
Fehler gebundenErreichbar(const std::string& schnittstelle, const std::string& adresseMitPort,
                          std::chrono::milliseconds grenze = std::chrono::seconds(8));
// An HTTPS GET whose body is read and dropped; any HTTP status counts, only no answer fails.
// `caDatei` adds a CA bundle to the system's.
Fehler httpsAbrufen(const std::string& url, const std::string& caDatei, std::chrono::milliseconds grenze);
// Resolves the name with the system resolver within `grenze`.
Fehler nameAufloesen(const std::string& name, std::chrono::milliseconds grenze);

}  // namespace volltunnel
