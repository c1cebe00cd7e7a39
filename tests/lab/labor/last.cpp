/*
 * Sends a series of HTTP GET requests over blocking sockets, each on a fresh connection and
 * optionally through a SOCKS5 proxy, then reports counts and median timings; a second entry point
 * opens many connections and holds them. Socket owns one descriptor with send and receive timeouts
 * of fristMs, so every blocking call ends. socksVerbinden runs the SOCKS5 handshake on an already
 * connected Socket before the request is written. The body is cut from each reply by rumpfVon and
 * checked, and only successful requests feed the lists whose medians are printed.
 */
#include "last.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace labor {
namespace {

using Uhr = std::chrono::steady_clock;
constexpr int fristMs = 5000;

// Splits "A.B.C.D:P" at the last colon; nullopt when there is no colon or the address part is not
// dotted IPv4.
std::optional<sockaddr_in> adresseLesen(const std::string& text) {
  const auto doppelpunkt = text.rfind(':');
  if (doppelpunkt == std::string::npos) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(text.c_str() + doppelpunkt + 1)));
  if (inet_pton(AF_INET, text.substr(0, doppelpunkt).c_str(), &a.sin_addr) != 1) return std::nullopt;
  return a;
}

class Socket {
 public:
  // Receive and send timeouts of 5 s each, so recv, send and connect return an error instead of
  // blocking without end.
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval frist{fristMs / 1000, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &frist, sizeof frist);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &frist, sizeof frist);  // also bounds connect()
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

  bool verbinden(const sockaddr_in& a) {
    return ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  bool schreiben(const void* daten, std::size_t n) {
    // A partial send counts as failure; MSG_NOSIGNAL turns a closed peer into an error return
    // instead of SIGPIPE.
    return ::send(fd_, daten, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
  }
  // Loops because recv may deliver fewer bytes than asked; false on end of stream, error or
  // timeout before all n bytes arrive.
  bool genauLesen(void* ziel, std::size_t n) {
    auto* p = static_cast<char*>(ziel);
    while (n > 0) {
      const ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  // Reads until the peer closes, which the request's Connection: close makes the end of the reply;
  // a timeout or error gives nullopt even when some data already came.
  std::optional<std::string> allesLesen() {
    std::string alles;
    char puffer[4096];
    for (;;) {
      const ssize_t r = ::recv(fd_, puffer, sizeof puffer, 0);
      if (r == 0) return alles;
      if (r < 0) return std::nullopt;
      alles.append(puffer, static_cast<std::size_t>(r));
    }
  }

 private:
  int fd_;
};

// Offers only "no authentication", then sends CONNECT with address type 1: four address bytes and
// two port bytes, both already in network order in sockaddr_in. The 10-byte reply fits only an
// IPv4 bound address, and success needs reply code 0 and address type 1.
bool socksVerbinden(Socket& s, const sockaddr_in& ziel) {
  const unsigned char gruss[] = {5, 1, 0};
  unsigned char wahl[2];
  if (!s.schreiben(gruss, sizeof gruss) || !s.genauLesen(wahl, 2) || wahl[0] != 5 || wahl[1] != 0) return false;
  unsigned char anfrage[10] = {5, 1, 0, 1};
  std::memcpy(anfrage + 4, &ziel.sin_addr, 4);
  std::memcpy(anfrage + 8, &ziel.sin_port, 2);
  unsigned char antwort[10];
  return s.schreiben(anfrage, sizeof anfrage) && s.genauLesen(antwort, sizeof antwort) && antwort[1] == 0 &&
         antwort[3] == 1;
}

// The body is everything after the first blank line; empty when no header end is found.
std::string rumpfVon(const std::string& antwort) {
  const auto ende = antwort.find("\r\n\r\n");
  return ende == std::string::npos ? std::string{} : antwort.substr(ende + 4);
}

// Takes a copy because nth_element reorders; for an even count it returns the upper middle value,
// e.g. {1, 5, 9, 20} gives index 2, so 9.
long median(std::vector<long> werte) {
  if (werte.empty()) return 0;
  std::nth_element(werte.begin(), werte.begin() + static_cast<std::ptrdiff_t>(werte.size() / 2), werte.end());
  return werte[werte.size() / 2];
}

}  // namespace

int lastLaufen(const LastAuftrag& auftrag) {
  const auto ziel = adresseLesen(auftrag.ziel);
  const auto socks = auftrag.socks.empty() ? std::nullopt : adresseLesen(auftrag.socks);
  // Status 2 also makes main print its wrong-arguments message.
  if (!ziel || (!auftrag.socks.empty() && !socks)) {
    std::fprintf(stderr, "last: Adresse unlesbar\n");
    return 2;
  }
  int ok = 0, fehler = 0;
  std::string letzteAntwort, ersterFehler;
  std::vector<long> aufbau, anfrage;
  const std::string get = "GET / HTTP/1.1\r\nHost: labor\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < auftrag.anzahl; ++i) {
    Socket s;
    const auto beginn = Uhr::now();
    // With a proxy, the setup time covers both the TCP connection to the proxy and the SOCKS
    // handshake.
    const bool verbunden = socks ? s.verbinden(*socks) && socksVerbinden(s, *ziel) : s.verbinden(*ziel);
    const auto steht = Uhr::now();
    std::optional<std::string> antwort;
    if (verbunden && s.schreiben(get.data(), get.size())) antwort = s.allesLesen();
    const auto fertig = Uhr::now();
    const std::string rumpf = antwort ? rumpfVon(*antwort) : std::string{};
    // Success needs a non-empty body; with erwartet set, the body must equal it plus one newline.
    if (antwort && !rumpf.empty() && (auftrag.erwartet.empty() || rumpf == auftrag.erwartet + "\n")) {
      ++ok;
      aufbau.push_back(std::chrono::duration_cast<std::chrono::microseconds>(steht - beginn).count());
      // Request time is measured from beginn, so it includes the connection setup.
      anfrage.push_back(std::chrono::duration_cast<std::chrono::microseconds>(fertig - beginn).count());
    } else {
      ++fehler;
      // Only the first failure is described: a failed connection by its errno text, anything else
      // by up to 40 characters of the body.
      if (ersterFehler.empty())
        ersterFehler = !verbunden ? std::string("verbinden: ") + std::strerror(errno)
                                  : "antwort: \"" + rumpf.substr(0, 40) + "\"";
    }
    // Keeps the first line of the latest non-empty body, whether that request succeeded or not.
    if (!rumpf.empty()) letzteAntwort = rumpf.substr(0, rumpf.find('\n'));
  }
  std::printf("ok=%d fehler=%d antwort=%s aufbau_median_us=%ld anfrage_median_us=%ld%s%s\n", ok, fehler,
              letzteAntwort.c_str(), median(aufbau), median(anfrage), ersterFehler.empty() ? "" : " erster_fehler=",
              ersterFehler.c_str());
  return fehler == 0 ? 0 : 1;
}

// Stops opening at the first failed connect; status 0 only when all anzahl connections stood. They
// stay open through the sleep and close when offen is destroyed on return.
int verbindungenHalten(const std::string& ziel, int anzahl, int sekunden) {
  const auto adresse = adresseLesen(ziel);
  if (!adresse) return 2;
  std::vector<std::unique_ptr<Socket>> offen;
  for (int i = 0; i < anzahl; ++i) {
    auto s = std::make_unique<Socket>();
    if (!s->verbinden(*adresse)) break;
    offen.push_back(std::move(s));
  }
  std::printf("offen=%zu\n", offen.size());
  // Flushed so a reader of a pipe sees the count before the long sleep.
  std::fflush(stdout);
  ::sleep(static_cast<unsigned>(sekunden));
  return offen.size() == static_cast<std::size_t>(anzahl) ? 0 : 1;
}

}  // namespace labor
