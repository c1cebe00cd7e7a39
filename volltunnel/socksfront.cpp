#include "socksfront.hpp"

namespace volltunnel {

struct SocksFront::Innen {
  std::string adresse;
};

SocksFront::SocksFront() : innen_(std::make_unique<Innen>()) {}
SocksFront::~SocksFront() { stoppen(); }
std::error_code SocksFront::starten(const std::string& lauschen, const std::string&) {
  innen_->adresse = lauschen;
  return std::make_error_code(std::errc::function_not_supported);
}
std::string SocksFront::adresse() const { return innen_->adresse; }
void SocksFront::stoppen() {}

}  // namespace volltunnel
