// velmora-handy-attrappe: stands in for a phone with the Velmora app, so the app, the helper
// and the demo run without a phone.
#include "attrappe.hpp"
#include "optionen.hpp"
#include "protokoll.hpp"

#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>

int main(int argc, char** argv) {
  using namespace attrappe;
  // The variant holds the options, a help request, or an error text to print.
  auto gelesen = optionenLesen(std::vector<std::string>(argv + 1, argv + argc));
  if (std::holds_alternative<Hilfe>(gelesen)) {
    std::cout << hilfeText();
    return 0;
  }
  if (auto* fehler = std::get_if<std::string>(&gelesen)) {
    std::cerr << "velmora-handy-attrappe: " << *fehler << "\n(--hilfe zeigt die Optionen)\n";
    // Exit code 2 marks a bad command line, 1 a failure at start or while running, 0 help or a
    // stop by signal.
    return 2;
  }
  // With SIGPIPE ignored, writing to a peer that has gone away returns an error instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    // One thread runs this io_context, as the Signal class in werkzeug.hpp requires.
    asio::io_context io(1);
    Attrappe attrappe(std::get<Optionen>(gelesen));
    if (auto fehler = attrappe.starten(io)) {
      protokoll(*fehler);
      return 1;
    }
    asio::signal_set signale(io, SIGTERM, SIGINT);
    signale.async_wait([&](const asio::error_code& f, int nummer) {
      if (f) return;
      protokoll(std::string("Attrappe beendet (") + (nummer == SIGTERM ? "SIGTERM" : "SIGINT") + ")");
      // Stopping the io_context makes io.run return, so main ends with 0.
      io.stop();
    });
    protokoll(attrappe.bereitZeile());
    io.run();
  } catch (const std::exception& e) {
    protokoll(std::string("Attrappe: ") + e.what());
    return 1;
  }
  return 0;
}
