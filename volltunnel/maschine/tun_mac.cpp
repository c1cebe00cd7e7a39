// utun through the kernel control socket. Every packet carries a 4-byte address family in
// network byte order in front; read and write add and strip it, so the engine sees bare IP.
#include <fcntl.h>
#include <net/if.h>
#include <net/if_utun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/kern_control.h>
#include <sys/socket.h>
#include <sys/sys_domain.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tun.hpp"

namespace volltunnel::maschine {
namespace {

std::string fehlerText(const char* was) { return std::string(was) + ": " + std::strerror(errno); }

// "utun233" asks for unit 234 (units count from 1, 0 lets the system choose).
std::uint32_t einheitAus(const std::string& name) {
  if (name.rfind("utun", 0) != 0 || name.size() == 4 || name.size() > 8) return 0;
  std::uint32_t n = 0;
  for (char c : name.substr(4)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n + 1;
}

int verbinden(std::uint32_t einheit) {
  int fd = ::socket(PF_SYSTEM, SOCK_DGRAM, SYSPROTO_CONTROL);
  if (fd < 0) return -1;
  ctl_info info{};
  std::strncpy(info.ctl_name, UTUN_CONTROL_NAME, sizeof info.ctl_name - 1);
  sockaddr_ctl sc{};
  if (::ioctl(fd, CTLIOCGINFO, &info) < 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  sc.sc_len = sizeof sc;
  sc.sc_family = AF_SYSTEM;
  sc.ss_sysaddr = AF_SYS_CONTROL;
  sc.sc_id = info.ctl_id;
  sc.sc_unit = einheit;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sc), sizeof sc) < 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

std::string einstellen(const std::string& name, int mtu) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return fehlerText("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  std::string fehler;
  if (::ioctl(s, SIOCSIFMTU, &ifr) < 0) fehler = fehlerText("MTU");
  ::close(s);
  return fehler;
}

}  // namespace

// utun offers no offload to user space: `auslagern` has no effect here.
std::variant<Geraet, std::string> Geraet::oeffnen(const std::string& name, int mtu, bool) {
  std::uint32_t einheit = einheitAus(name);
  int fd = verbinden(einheit);
  // Taken already (another tunnel program): let the system choose; the helper finds the new
  // interface by its name list anyway.
  if (fd < 0 && einheit != 0 && errno == EBUSY) fd = verbinden(0);
  if (fd < 0) return fehlerText("utun");
  char echt[IFNAMSIZ] = {};
  socklen_t laenge = sizeof echt;
  if (::getsockopt(fd, SYSPROTO_CONTROL, UTUN_OPT_IFNAME, echt, &laenge) < 0) {
    auto f = fehlerText("UTUN_OPT_IFNAME");
    ::close(fd);
    return f;
  }
  if (auto f = einstellen(echt, mtu); !f.empty()) {
    ::close(fd);
    return f;
  }
  return Geraet(fd, echt, false);
}

Geraet::~Geraet() {
  if (fd_ >= 0) ::close(fd_);
}

long Geraet::lesen(std::span<std::uint8_t> puffer, Auslagerung& auslagerung) const {
  auslagerung = {};
  std::uint32_t familie = 0;
  iovec iov[2] = {{&familie, sizeof familie}, {puffer.data(), puffer.size()}};
  ssize_t n = ::readv(fd_, iov, 2);
  if (n < 0) return -1;
  if (n < static_cast<ssize_t>(sizeof familie)) return 0;
  return static_cast<long>(n - static_cast<ssize_t>(sizeof familie));
}

bool Geraet::schreiben(std::span<const std::uint8_t> paket, const Auslagerung&) const {
  if (paket.empty()) return false;
  std::uint32_t familie = htonl((paket[0] >> 4) == 6 ? AF_INET6 : AF_INET);
  iovec iov[2] = {{&familie, sizeof familie}, {const_cast<std::uint8_t*>(paket.data()), paket.size()}};
  return ::writev(fd_, iov, 2) == static_cast<ssize_t>(sizeof familie + paket.size());
}

// No way to bind an address that does not exist yet: listen on all addresses; the engine
// takes only connections to the tunnel's address from private sources of its own table.
std::variant<int, std::string> lauscherOeffnen(Adresse) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return fehlerText("socket");
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
  sockaddr_in a{};
  a.sin_len = sizeof a;
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(s, SOMAXCONN) < 0) {
    auto f = fehlerText("Lauscher");
    ::close(s);
    return f;
  }
  return s;
}

}  // namespace volltunnel::maschine
