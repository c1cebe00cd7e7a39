// The lab's servers, each a coroutine on a shared io_context:
//   web        HTTP on any path, answers with the client's address
//   trace      HTTPS, "/cdn-cgi/trace" answers "ip=<client>" (the self-test's target)
//   dns        UDP and TCP name server of a fixed zone (see dns.hpp)
//   weiterleiten  plain TCP forwarder (stands for the cable's port forward)
//   relais     listens and takes every connection through a SOCKS5 proxy to one target
//   socks      minimal SOCKS5 CONNECT proxy, for bringing the lab up without the stand-in
#pragma once
#include <asio.hpp>
#include <asio/ssl.hpp>

#include "dns.hpp"

namespace labor {

using asio::ip::tcp;
using asio::ip::udp;

asio::awaitable<void> webDienst(tcp::acceptor lauscher);
asio::awaitable<void> traceDienst(tcp::acceptor lauscher, asio::ssl::context& tls);
asio::awaitable<void> dnsUdpDienst(udp::socket sock, const DnsZone& zone);
asio::awaitable<void> dnsTcpDienst(tcp::acceptor lauscher, const DnsZone& zone);
asio::awaitable<void> weiterleitDienst(tcp::acceptor lauscher, tcp::endpoint ziel);
asio::awaitable<void> relaisDienst(tcp::acceptor lauscher, tcp::endpoint proxy, tcp::endpoint ziel);
asio::awaitable<void> socksDienst(tcp::acceptor lauscher);

}  // namespace labor
