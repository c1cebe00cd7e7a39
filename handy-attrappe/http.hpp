// Just enough HTTP/1.1 for the phone's API and the exit-address service: one request per
// connection, a body only with Content-Length, the answer closes the connection.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace attrappe {

struct HttpKopf {
  std::string methode;
  std::string pfad;   // without the query
  std::string abfrage;  // after "?", may be empty
  std::optional<std::size_t> laenge;  // Content-Length
  bool weiterErwartet = false;        // "Expect: 100-continue": the client waits before the body
  bool gestueckelt = false;           // a Transfer-Encoding was given (not served)
};

// Parses the request line and header fields (the text before the empty line). Nothing for
// anything malformed: a bad request line, no HTTP/1.x, a broken or conflicting Content-Length.
std::optional<HttpKopf> kopfLesen(std::string_view text);

// The value of one parameter of a query ("a=1&name=x"), percent-decoded; nothing when it is
// absent or its escapes are broken.
std::optional<std::string> abfrageWert(std::string_view abfrage, std::string_view name);

// A complete answer that closes the connection.
std::string httpAntwort(int status, std::string_view art, std::string_view rumpf);

}  // namespace attrappe
