// The TUN device of one operating system: opened by name, one IPv4/IPv6 packet per read and
// per write (Linux: /dev/net/tun; macOS: a utun kernel control socket with its 4-byte
// address-family header, which read and write hide). One file per system implements it whole.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "paket.hpp"

namespace volltunnel::maschine {

class Geraet {
 public:
  // Opens the device `name` ("utun233"; the system may choose another name), sets its MTU and
  // makes its transmit queue long enough for bulk transfers. Error: a reason text.
  static std::variant<Geraet, std::string> oeffnen(const std::string& name, int mtu);

  Geraet(Geraet&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }
  Geraet& operator=(Geraet&&) = delete;
  Geraet(const Geraet&) = delete;
  ~Geraet();

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  // One packet into `puffer`; its length, 0 for nothing to hand over, -1 on error (errno).
  long lesen(std::span<std::uint8_t> puffer) const;
  // One packet into the kernel; safe from several threads (one system call per packet).
  bool schreiben(std::span<const std::uint8_t> paket) const;

 private:
  Geraet(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_ = -1;
  std::string name_;
};

// A TCP listening socket on `adresse`, port chosen by the system, which works before the
// tunnel's address is configured (the helper sets it after the engine has started). Returns
// the descriptor or a reason text.
std::variant<int, std::string> lauscherOeffnen(Adresse adresse);

}  // namespace volltunnel::maschine
