/*
 * Opens and drives a Linux TUN device through /dev/net/tun. oeffnen claims the interface with
 * TUNSETIFF, can switch on the 10-byte virtio-net header with checksum and segmentation offload,
 * then sets MTU and transmit queue through a separate datagram socket. Each failure closes the
 * descriptor and returns a reason text. lesen and schreiben move one packet per system call, using
 * scatter-gather I/O to split or join the header when offload is on. lauscherOeffnen does not use
 * the device: it opens a TCP listener on the tunnel address before that address exists.
 */
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tun.hpp"

namespace volltunnel::maschine {
namespace {

// Must run right after the failing call, before anything else can overwrite errno.
std::string fehlerText(const char* was) { return std::string(was) + ": " + std::strerror(errno); }

// MTU and transmit queue through an ordinary socket, as ip(8) does.
std::string einstellen(const std::string& name, int mtu) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return fehlerText("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  std::string fehler;
  if (::ioctl(s, SIOCSIFMTU, &ifr) < 0) fehler = fehlerText("MTU");
  // The default queue of 500 packets overflows under a bulk transfer: the kernel then drops
  // segments and TCP backs off. The engine reads as fast as it can; a longer queue absorbs bursts.
  ifr = {};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_qlen = 4096;
  // The queue length is tried only after the MTU succeeded, so the returned text names the first
  // failure.
  if (fehler.empty() && ::ioctl(s, SIOCSIFTXQLEN, &ifr) < 0) fehler = fehlerText("Sendewarteschlange");
  ::close(s);
  return fehler;
}

}  // namespace

std::variant<Geraet, std::string> Geraet::oeffnen(const std::string& name, int mtu, bool auslagern) {
  // ifr_name holds IFNAMSIZ bytes including the terminator, so the copy below would cut a longer
  // name; it is rejected here instead.
  if (name.empty() || name.size() >= IFNAMSIZ) return std::string("ungültiger Gerätename");
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return fehlerText("/dev/net/tun");
  ifreq ifr{};
  // IFF_NO_PI drops the kernel's 4-byte packet-info prefix so a read starts at the IP header;
  // IFF_VNET_HDR puts the offload header there instead.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (auslagern ? IFF_VNET_HDR : 0);
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    auto f = fehlerText("TUNSETIFF");
    ::close(fd);
    return f;
  }
  // TUNSETIFF writes back the name the kernel actually gave, and the MTU and queue settings must
  // use that one.
  std::string echt(ifr.ifr_name);
  if (auslagern) {
    int groesse = sizeof(Auslagerung);
    // TSO4 lets the kernel hand over large IPv4 TCP segments, which depends on CSUM leaving the
    // checksum open.
    unsigned angebot = TUN_F_CSUM | TUN_F_TSO4;
    if (::ioctl(fd, TUNSETVNETHDRSZ, &groesse) < 0 || ::ioctl(fd, TUNSETOFFLOAD, angebot) < 0) {
      auto f = fehlerText("Auslagerung");
      ::close(fd);
      return f;
    }
  }
  if (auto f = einstellen(echt, mtu); !f.empty()) {
    ::close(fd);
    return f;
  }
  return Geraet(fd, echt, auslagern);
}

Geraet::~Geraet() {
  if (fd_ >= 0) ::close(fd_);
}

long Geraet::lesen(std::span<std::uint8_t> puffer, Auslagerung& auslagerung) const {
  auslagerung = {};
  if (!auslagern_) return ::read(fd_, puffer.data(), puffer.size());
  iovec iov[2] = {{auslagerung.data(), auslagerung.size()}, {puffer.data(), puffer.size()}};
  ssize_t n = ::readv(fd_, iov, 2);
  if (n < 0) return -1;
  // A read shorter than the header carries no packet; a 1510-byte read leaves 1500 bytes for the
  // caller after the 10 header bytes.
  if (n < static_cast<ssize_t>(auslagerung.size())) return 0;
  return static_cast<long>(n - static_cast<ssize_t>(auslagerung.size()));
}

bool Geraet::schreiben(std::span<const std::uint8_t> paket, const Auslagerung& auslagerung) const {
  if (!auslagern_) return ::write(fd_, paket.data(), paket.size()) == static_cast<ssize_t>(paket.size());
  iovec iov[2] = {{const_cast<std::uint8_t*>(auslagerung.data()), auslagerung.size()},
                  {const_cast<std::uint8_t*>(paket.data()), paket.size()}};
  // Success means header and packet were written whole; a short write counts as failure.
  return ::writev(fd_, iov, 2) == static_cast<ssize_t>(auslagerung.size() + paket.size());
}

std::variant<int, std::string> lauscherOeffnen(Adresse adresse) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return fehlerText("socket");
  int eins = 1;
  // The tunnel's address is set only after the engine has started.
  ::setsockopt(s, IPPROTO_IP, IP_FREEBIND, &eins, sizeof eins);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(adresse);
  // Port 0 lets the system choose the port, and IP_FREEBIND lets bind accept an address that no
  // interface has yet.
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(s, SOMAXCONN) < 0) {
    auto f = fehlerText("Lauscher");
    ::close(s);
    return f;
  }
  return s;
}

}  // namespace volltunnel::maschine
