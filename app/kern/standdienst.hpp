// The local status service on 127.0.0.1:1081: serves the last state snapshot.
#pragma once
#include <cstdint>
#include <string>

namespace velmora {

class Standdienst {
 public:
  explicit Standdienst(std::uint16_t port = 1081);
  ~Standdienst();
  Standdienst(const Standdienst&) = delete;
  Standdienst& operator=(const Standdienst&) = delete;

  // Starts listening on its own serial queue; silent when the port is taken.
  void start();
  // The body served from now on (the state snapshot's JSON bytes).
  void inhalt(std::string koerper);

 private:
  std::uint16_t port_;
};

}  // namespace velmora
