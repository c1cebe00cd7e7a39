// The local status service on 127.0.0.1:1081: serves the last state snapshot to local
// readers (the browser extension, pages on this machine), one fixed answer per connection.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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
  // True while a listener is bound.
  bool laeuft() const;
  // The bound port (useful when constructed with port 0).
  std::uint16_t port() const;

  // The complete answer to a request whose first bytes are `anfrage`, for the body `json`.
  static std::string antwort(std::string_view anfrage, std::string_view json);

 private:
  struct Innen;
  std::uint16_t port_;
  std::mutex lock_;
  std::string json_ = "{}";
  std::unique_ptr<Innen> innen_;
  std::thread faden_;

  std::string kopie();
};

}  // namespace velmora
