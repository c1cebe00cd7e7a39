// The UDP bridge behind the front's UDP ASSOCIATE: a local UDP relay socket for the engine and
// one TCP connection to the phone's proxy (CONNECT udp.velmora:7) that carries the datagrams as
// length frames both ways.
#pragma once
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "socks.hpp"

namespace volltunnel {

// The name and port that the phone's proxy takes as a bridge request.
inline constexpr char brueckenName[] = "udp.velmora";
inline constexpr std::uint16_t brueckenPort = 7;

// Serves one UDP ASSOCIATE whose request has been read, while `engineFrist` still bounds the
// handshake on `engine`. Returns when the engine closes its control connection (or the bridge
// could not be opened); the caller closes `engine`.
asio::awaitable<void> udpBruecke(asio::ip::tcp::socket& engine, Frist& engineFrist, const HostPort& proxy);

}  // namespace volltunnel
