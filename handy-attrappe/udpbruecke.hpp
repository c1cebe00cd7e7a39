// The phone's side of the UDP bridge: a CONNECT to "udp.velmora" port 7 turns the connection
// into framed UDP datagrams that the phone relays as real UDP.
#pragma once
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>

namespace attrappe {

// Serves one bridge on a client connection whose SOCKS5 request (CONNECT udp.velmora:7) has
// been read but not yet answered: sends the reply, then relays until either side ends.
// `gezaehlt` (optional) is told the payload bytes carried each way.
asio::awaitable<void> udpBrueckeBedienen(asio::ip::tcp::socket verbindung,
                                         std::function<void(std::size_t hin, std::size_t zurueck)> gezaehlt = {});

}  // namespace attrappe
