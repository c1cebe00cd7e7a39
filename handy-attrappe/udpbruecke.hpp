// The phone's side of the UDP bridge: a CONNECT to "udp.velmora" port 7 turns the connection
// into framed UDP datagrams that the phone relays as real UDP.
#pragma once
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>

namespace attrappe {

// Serves one bridge on a client connection whose SOCKS5 request (CONNECT udp.velmora:7) has
// been read but not yet answered: sends the reply (05 00 00 01, 0.0.0.0, the port of the
// bridge's IPv4 UDP socket), then relays until either side ends. Each frame from the client is
// one RFC 1928 UDP datagram (ATYP 1, 3 or 4; fragments and malformed headers are dropped) and
// goes out as real UDP; every datagram that comes back, from wherever, is framed back with its
// source in the header. `gezaehlt` (optional) is called after each datagram with its payload
// bytes, (n, 0) towards the destination, (0, n) back to the client.
asio::awaitable<void> udpBrueckeBedienen(asio::ip::tcp::socket verbindung,
                                         std::function<void(std::size_t hin, std::size_t zurueck)> gezaehlt = {});

}  // namespace attrappe
