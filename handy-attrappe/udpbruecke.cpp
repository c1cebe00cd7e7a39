#include "udpbruecke.hpp"

namespace attrappe {

asio::awaitable<void> udpBrueckeBedienen(asio::ip::tcp::socket verbindung,
                                         std::function<void(std::size_t, std::size_t)>) {
  // Not served yet: refuse by closing.
  asio::error_code ignoriert;
  verbindung.close(ignoriert);
  co_return;
}

}  // namespace attrappe
