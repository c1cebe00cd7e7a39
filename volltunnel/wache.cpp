/*
 * Checks whether the tunnel should keep running. Wache::pruefe asks, through the WacheProben
 * callbacks, whether the watched process still lives and whether the phone proxy accepts a TCP
 * connection, and returns a non-empty reason when it should end. When VPN traffic goes through and
 * the default route was changed, it also moves the default route back to the tunnel gateway if
 * something else took it. neueWache wires the probes to kill(2), a nonblocking connect with a
 * two-second limit and the route commands of a netz::Netz.
 */
#include "wache.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "protokoll.hpp"
#include "routen.hpp"
#include "vpnwaechter.hpp"

namespace volltunnel {
namespace {

std::string fehlerText(int e) { return std::system_category().message(e); }

// "host:port" or "[v6]:port".
bool teile(const std::string& adresse, std::string& host, std::string& port) {
  // The last colon splits, so "[::1]:8080" gives host "::1" and port "8080"; a text ending in ":"
  // has no port and fails.
  auto doppel = adresse.rfind(':');
  if (doppel == std::string::npos || doppel + 1 >= adresse.size()) return false;
  host = adresse.substr(0, doppel);
  port = adresse.substr(doppel + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !host.empty();
}

std::optional<std::string> verbinde(const addrinfo& a, std::chrono::milliseconds frist) {
  // A nonblocking socket lets poll bound the connect by frist instead of the kernel's own timeout.
  int fd = socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol);
  if (fd < 0) return fehlerText(errno);
  std::optional<std::string> fehler;
  if (connect(fd, a.ai_addr, a.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      fehler = fehlerText(errno);
    } else {
      pollfd p{fd, POLLOUT, 0};
      int n;
      do n = poll(&p, 1, static_cast<int>(frist.count()));
      while (n < 0 && errno == EINTR);
      if (n == 0) {
        fehler = fehlerText(ETIMEDOUT);
      } else {
        int so = 0;
        socklen_t laenge = sizeof so;
        // After POLLOUT, SO_ERROR holds the outcome of the connect: 0 means it succeeded and
        // nullopt is returned.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &laenge);
        if (so != 0) fehler = fehlerText(so);
      }
    }
  }
  close(fd);
  return fehler;
}

}  // namespace

Wache::Wache(long pid, std::string proxy, bool vpnDurch, bool defaultGeaendert, WacheProben proben)
    : pid_(pid), proxy_(std::move(proxy)), vpnDurch_(vpnDurch), defaultGeaendert_(defaultGeaendert), p_(std::move(proben)) {
  if (!p_.protokoll) p_.protokoll = [](std::string_view t) { protokoll(t); };
}

std::string Wache::pruefe() {
  if (pid_ > 0 && !p_.lebt(pid_)) return "Fennrik (PID " + std::to_string(pid_) + ") ist weg";
  if (auto fehler = p_.proxy(proxy_)) {
    // A single failed probe is tolerated: only the fourth failure in a row ends the tunnel, and
    // any success resets the count.
    if (++fehlversuche_ >= 4) return "Handy-Proxy " + proxy_ + " nimmt nichts mehr an (Kabel ab?): " + *fehler;
  } else {
    fehlversuche_ = 0;
  }
  if (vpnDurch_ && defaultGeaendert_) {
    auto gateway = p_.standardGateway();
    // The conditions short-circuit, so defaultInDenTunnel, which changes the route, runs only when
    // the default is off the tunnel and no VPN holds it. The message is logged only when that
    // change succeeded.
    if (!gateway.empty() && gateway != tunnelGateway && p_.vpnHaeltDefault().empty() && p_.defaultInDenTunnel(tunnelGateway))
      p_.protokoll("Wache: Standardroute lag auf " + gateway + " (ein VPN-Werkzeug hat sie zurückgesetzt) -- wieder → " +
                   tunnelGateway);
  }
  return "";
}

bool prozessLebt(long pid) {
  // A number beyond pid_t names no process (and must not wrap into a group or "all").
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  // EPERM means the process exists but belongs to someone else, so any error other than ESRCH
  // counts as alive.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

std::optional<std::string> proxyNimmtAn(const std::string& adresse, std::chrono::milliseconds frist) {
  std::string host, port;
  if (!teile(adresse, host, port)) return "ungültige Adresse " + adresse;
  addrinfo hinweis{};
  hinweis.ai_socktype = SOCK_STREAM;
  // The first try accepts only numeric forms, so a literal address never reaches a name lookup.
  hinweis.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* liste = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hinweis, &liste);
  if (rc != 0) {
    // A host name: the proxy is local, so the resolver answers from the hosts file.
    hinweis.ai_flags = AI_NUMERICSERV;
    rc = getaddrinfo(host.c_str(), port.c_str(), &hinweis, &liste);
  }
  if (rc != 0) return std::string(gai_strerror(rc));
  // Only the first address in the list is tried.
  auto fehler = verbinde(*liste, frist);
  freeaddrinfo(liste);
  return fehler;
}

Wache neueWache(long pid, std::string proxy, bool vpnDurch, bool defaultGeaendert, netz::Netz& netz) {
  WacheProben p;
  p.lebt = prozessLebt;
  p.proxy = [](const std::string& a) { return proxyNimmtAn(a, std::chrono::seconds(2)); };
  // netz is captured by reference, so it must outlive the returned Wache.
  p.standardGateway = [&netz] { return standardGateway(netz); };
  p.vpnHaeltDefault = [&netz] { return vpnHaeltDefault(netz); };
  p.defaultInDenTunnel = [&netz](const std::string& gateway) {
    for (const auto& b : netz.standardAendern(gateway)) {
      std::vector<std::string> argv{b.programm};
      argv.insert(argv.end(), b.argumente.begin(), b.argumente.end());
      // Each route command runs with a 5 s limit, and the first failure reports false without
      // running the rest.
      if (!mitFrist(argv, std::chrono::seconds(5)).ok()) return false;
    }
    return true;
  };
  return Wache(pid, std::move(proxy), vpnDurch, defaultGeaendert, std::move(p));
}

}  // namespace volltunnel
