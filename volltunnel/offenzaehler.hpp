// Counts something as open for exactly as long as a scope lives, however it is left.
#pragma once
#include <atomic>
#include <cstdint>

namespace volltunnel {

class OffenZaehler {
 public:
  explicit OffenZaehler(std::atomic<std::int64_t>& zaehler) : zaehler_(zaehler) { ++zaehler_; }
  ~OffenZaehler() { --zaehler_; }
  OffenZaehler(const OffenZaehler&) = delete;
  OffenZaehler& operator=(const OffenZaehler&) = delete;

 private:
  std::atomic<std::int64_t>& zaehler_;
};

}  // namespace volltunnel
