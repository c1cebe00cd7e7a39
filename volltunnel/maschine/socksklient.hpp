// The engine's side of SOCKS5 towards the helper's front: CONNECT for each TCP connection and
// UDP ASSOCIATE for each application UDP socket, no authentication. Greeting and request go
// out in one write, which saves a round trip per connection.
#pragma once
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <string>
#include <variant>

#include "paket.hpp"

namespace volltunnel::maschine {

// Connects `s` to the proxy and asks for a CONNECT to ziel:port. Empty text on success (the
// socket then carries the connection), else the reason. No time limit of its own.
asio::awaitable<std::string> socksConnect(asio::ip::tcp::socket& s, asio::ip::tcp::endpoint proxy,
                                          Adresse ziel, std::uint16_t port);

// Connects `steuer` to the proxy and asks for a UDP association. The relay's address, or the
// reason. A relay address of 0.0.0.0 / :: means the proxy's own address (RFC 1928).
asio::awaitable<std::variant<asio::ip::udp::endpoint, std::string>> socksAssoziieren(
    asio::ip::tcp::socket& steuer, asio::ip::tcp::endpoint proxy);

}  // namespace volltunnel::maschine
