// The exit-address service: answers a GET with the configured exit address as plain text, as
// a what-is-my-IP service would answer a client that came through the phone.
#pragma once
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string>

namespace attrappe {

asio::awaitable<void> austrittVerbindung(asio::ip::tcp::socket verbindung, std::string adresse);

}  // namespace attrappe
