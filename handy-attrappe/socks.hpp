// The phone's SOCKS5 proxy (RFC 1928, no authentication, CONNECT to IPv4, IPv6 and names).
// A CONNECT to "udp.velmora" port 7 becomes a UDP bridge. Every byte carried counts for the
// cable guest.
#pragma once
#include "handystand.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace attrappe {

// Serves one client connection and closes it.
asio::awaitable<void> socksVerbindung(asio::ip::tcp::socket verbindung, HandyStand& stand);

}  // namespace attrappe
