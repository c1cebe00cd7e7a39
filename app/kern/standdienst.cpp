#include "standdienst.hpp"

namespace velmora {

Standdienst::Standdienst(std::uint16_t port) : port_(port) {}
Standdienst::~Standdienst() = default;
void Standdienst::start() {}
void Standdienst::inhalt(std::string) {}

}  // namespace velmora
