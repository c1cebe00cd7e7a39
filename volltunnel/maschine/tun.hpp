// The TUN device of one operating system: opened by name, one IPv4/IPv6 packet per read and
// per write (Linux: /dev/net/tun; macOS: a utun kernel control socket with its 4-byte
// address-family header, which read and write hide). One file per system implements it whole.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "paket.hpp"

namespace volltunnel::maschine {

// Offload information that travels with a packet (Linux: the 10-byte virtio-net header). A
// rewritten packet goes back with the header it came with; packets the engine builds carry a
// zero header. With offloads the kernel hands over TCP segments of up to 64 KiB with an open
// checksum, which saves most of the per-packet work of a bulk transfer.
using Auslagerung = std::array<std::uint8_t, 10>;
inline bool summeOffen(const Auslagerung& a) { return (a[0] & 1) != 0; }

class Geraet {
 public:
  // Opens the device `name` ("utun233"; the system may choose another name), sets its MTU and
  // makes its transmit queue long enough for bulk transfers; `auslagern` asks for checksum and
  // segmentation offload where the system has it. Error: a reason text.
  static std::variant<Geraet, std::string> oeffnen(const std::string& name, int mtu, bool auslagern);

  Geraet(Geraet&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)), auslagern_(o.auslagern_) { o.fd_ = -1; }
  Geraet& operator=(Geraet&&) = delete;
  Geraet(const Geraet&) = delete;
  ~Geraet();

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  // One packet into `puffer` and its offload header; its length, 0 for nothing to hand over,
  // -1 on error (errno).
  long lesen(std::span<std::uint8_t> puffer, Auslagerung& auslagerung) const;
  // One packet into the kernel; safe from several threads (one system call per packet).
  bool schreiben(std::span<const std::uint8_t> paket, const Auslagerung& auslagerung = {}) const;

 private:
  Geraet(int fd, std::string name, bool auslagern) : fd_(fd), name_(std::move(name)), auslagern_(auslagern) {}
  int fd_ = -1;
  std::string name_;
  bool auslagern_ = false;
};

// A TCP listening socket on `adresse`, port chosen by the system, which works before the
// tunnel's address is configured (the helper sets it after the engine has started). Returns
// the descriptor or a reason text.
std::variant<int, std::string> lauscherOeffnen(Adresse adresse);

}  // namespace volltunnel::maschine
