/*
 * Answers one GET per connection with the configured exit address as plain text and refuses other
 * methods, malformed heads and heads over 8 KiB with an HTTP error. Reading the head and writing
 * the answer each get a 10-second deadline, and the connection is closed gently either way.
 */
#include "austritt.hpp"

#include "http.hpp"
#include "werkzeug.hpp"

#include <asio/read_until.hpp>
#include <asio/write.hpp>

namespace attrappe {

using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

asio::awaitable<std::string> beantworten(tcp::socket& s, const std::string& adresse) {
  std::string puffer;
  auto [fehler, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(puffer, 8 * 1024), "\r\n\r\n", mitFehler);
  if (fehler == asio::error::not_found) co_return httpAntwort(431, "text/plain", "Kopf zu groß\n");
  // An empty answer tells austrittVerbindung to close without writing anything.
  if (fehler) co_return std::string();
  auto kopf = kopfLesen(std::string_view(puffer).substr(0, n - 4));
  if (!kopf) co_return httpAntwort(400, "text/plain", "ungültige Anfrage\n");
  if (kopf->methode != "GET") co_return httpAntwort(405, "text/plain", "nur GET\n");
  co_return httpAntwort(200, "text/plain", adresse + "\n");
}

}  // namespace

asio::awaitable<void> austrittVerbindung(tcp::socket s, std::string adresse) {
  auto antwort = co_await mitFrist(beantworten(s, adresse), 10s);
  if (antwort && !antwort->empty()) co_await mitFrist(asio::async_write(s, asio::buffer(*antwort), mitFehler), 10s);
  co_await sanftSchliessen(s);
}

}  // namespace attrappe
