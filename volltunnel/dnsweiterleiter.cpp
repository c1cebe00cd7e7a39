#include "dnsweiterleiter.hpp"

namespace volltunnel {

struct DnsWeiterleiter::Innen {};

DnsWeiterleiter::DnsWeiterleiter() : innen_(std::make_unique<Innen>()) {}
DnsWeiterleiter::~DnsWeiterleiter() { stoppen(); }
std::error_code DnsWeiterleiter::starten(const std::string&, const std::string&, const std::string&) {
  return std::make_error_code(std::errc::function_not_supported);
}
void DnsWeiterleiter::stoppen() {}

}  // namespace volltunnel
