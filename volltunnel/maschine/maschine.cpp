#include "maschine.hpp"

namespace volltunnel::maschine {

struct Maschine::Innen {
  Konfiguration konfiguration;
};

Maschine::Maschine() : innen_(std::make_unique<Innen>()) {}
Maschine::~Maschine() { stopp(); }
void Maschine::einfuegen(const Konfiguration& konfiguration) { innen_->konfiguration = konfiguration; }
std::optional<std::string> Maschine::start() { return "maschine: noch nicht gebaut"; }
void Maschine::stopp() {}

}  // namespace volltunnel::maschine
