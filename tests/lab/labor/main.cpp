// velmora-labor: the servers and probes of the network lab (scripts/lab starts them).
//
//   velmora-labor netz --web A:P --trace A:P --zert F --schluessel F [--dns A]… [--name N=A]…
//                      [--wer N] [--bereit DATEI]
//   velmora-labor weiterleiten LAUSCHEN ZIEL [LAUSCHEN ZIEL]… [--bereit DATEI]
//   velmora-labor socks LAUSCHEN [--bereit DATEI]
//   velmora-labor relais LAUSCHEN PROXY ZIEL [--bereit DATEI]
//   velmora-labor halten ZIEL ANZAHL SEKUNDEN   (opens ANZAHL connections, says "offen=N", holds them)
//   velmora-labor last ZIEL ANZAHL [--socks A:P] [--erwarte TEXT]
//
// --bereit names a file created once every listener is bound, so the script knows when to go on.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "dienste.hpp"
#include "last.hpp"

namespace {

using labor::tcp;
using labor::udp;

// Parsed command line: positional arguments in frei, "--name value" pairs in optionen, a multimap
// so that --dns and --name can repeat.
struct Aufruf {
  std::vector<std::string> frei;
  std::multimap<std::string, std::string> optionen;
  // One value of an option, or an empty string when it is absent; meant for options given once.
  std::string eins(const std::string& name) const {
    auto it = optionen.find(name);
    return it == optionen.end() ? std::string{} : it->second;
  }
};

Aufruf lesen(int argc, char** argv) {
  Aufruf a;
  // Starts at 2 because argv[1] is the subcommand; a "--x" in last place has no value and lands in
  // frei.
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    if (s.starts_with("--") && i + 1 < argc)
      a.optionen.emplace(s.substr(2), argv[++i]);
    else
      a.frei.push_back(s);
  }
  return a;
}

asio::ip::address adresse(const std::string& text) { return asio::ip::make_address(text); }

// Splits at the last colon; make_address and stoi throw on unreadable text, and main turns that
// into status 1.
tcp::endpoint tcpEnde(const std::string& text) {
  const auto d = text.rfind(':');
  return {adresse(text.substr(0, d)), static_cast<unsigned short>(std::stoi(text.substr(d + 1)))};
}

tcp::acceptor lauschen(asio::io_context& io, const tcp::endpoint& ende) {
  tcp::acceptor a(io);
  a.open(ende.protocol());
  // reuse_address lets a listener bind a port that a previous run left in TIME_WAIT.
  a.set_option(tcp::acceptor::reuse_address(true));
  a.bind(ende);
  a.listen(1024);
  return a;
}

void bereitMelden(const Aufruf& a) {
  // Every command calls this after its co_spawn calls; lauschen binds while the coroutine
  // arguments are built, so the file appears only once all listeners are bound.
  if (auto datei = a.eins("bereit"); !datei.empty()) std::ofstream(datei) << "bereit\n";
}

void laufen(asio::io_context& io) {
  // SIGTERM or SIGINT stops the io_context, so run returns and the command returns 0.
  asio::signal_set signale(io, SIGTERM, SIGINT);
  signale.async_wait([&](auto, int) { io.stop(); });
  io.run();
}

int netz(const Aufruf& a) {
  asio::io_context io;
  labor::DnsZone zone;
  zone.werName = a.eins("wer");
  // Each --name N=A entry; to_v4 throws for an IPv6 address, and to_uint gives the host-order
  // value the zone expects.
  for (auto [it, ende] = a.optionen.equal_range("name"); it != ende; ++it) {
    const auto gleich = it->second.find('=');
    zone.adressen[it->second.substr(0, gleich)] = adresse(it->second.substr(gleich + 1)).to_v4().to_uint();
  }
  // The TLS context and the zone live in this frame and reach the services by reference; laufen
  // blocks here until io stops, so both outlive every coroutine.
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file(a.eins("zert"));
  tls.use_private_key_file(a.eins("schluessel"), asio::ssl::context::pem);

  asio::co_spawn(io, labor::webDienst(lauschen(io, tcpEnde(a.eins("web")))), asio::detached);
  asio::co_spawn(io, labor::traceDienst(lauschen(io, tcpEnde(a.eins("trace"))), tls), asio::detached);
  // Each --dns address gets a UDP socket and a TCP listener, both on port 53.
  for (auto [it, ende] = a.optionen.equal_range("dns"); it != ende; ++it) {
    const tcp::endpoint t(adresse(it->second), 53);
    udp::socket u(io, udp::endpoint(t.address(), 53));
    asio::co_spawn(io, labor::dnsUdpDienst(std::move(u), zone), asio::detached);
    asio::co_spawn(io, labor::dnsTcpDienst(lauschen(io, t), zone), asio::detached);
  }
  bereitMelden(a);
  laufen(io);
  return 0;
}

int weiterleiten(const Aufruf& a) {
  // Arguments come in LAUSCHEN ZIEL pairs, so none or an odd count is status 2.
  if (a.frei.empty() || a.frei.size() % 2 != 0) return 2;
  asio::io_context io;
  for (std::size_t i = 0; i < a.frei.size(); i += 2)
    asio::co_spawn(io, labor::weiterleitDienst(lauschen(io, tcpEnde(a.frei[i])), tcpEnde(a.frei[i + 1])),
                   asio::detached);
  bereitMelden(a);
  laufen(io);
  return 0;
}

int socks(const Aufruf& a) {
  if (a.frei.size() != 1) return 2;
  asio::io_context io;
  asio::co_spawn(io, labor::socksDienst(lauschen(io, tcpEnde(a.frei[0]))), asio::detached);
  bereitMelden(a);
  laufen(io);
  return 0;
}

int relais(const Aufruf& a) {
  if (a.frei.size() != 3) return 2;
  asio::io_context io;
  asio::co_spawn(io, labor::relaisDienst(lauschen(io, tcpEnde(a.frei[0])), tcpEnde(a.frei[1]), tcpEnde(a.frei[2])),
                 asio::detached);
  bereitMelden(a);
  laufen(io);
  return 0;
}

int halten(const Aufruf& a) {
  if (a.frei.size() != 3) return 2;
  return labor::verbindungenHalten(a.frei[0], std::stoi(a.frei[1]), std::stoi(a.frei[2]));
}

int last(const Aufruf& a) {
  if (a.frei.size() != 2) return 2;
  // stoi throws on a count that is not a number; main catches it and returns 1.
  labor::LastAuftrag auftrag{a.frei[0], std::stoi(a.frei[1]), a.eins("socks"), a.eins("erwarte")};
  return labor::lastLaufen(auftrag);
}

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, int (*)(const Aufruf&)> befehle{
      {"netz", netz}, {"weiterleiten", weiterleiten}, {"socks", socks},
      {"relais", relais}, {"halten", halten}, {"last", last}};
  if (argc < 2 || !befehle.contains(argv[1])) {
    std::fprintf(stderr, "Aufruf: velmora-labor netz|weiterleiten|socks|relais|halten|last …\n");
    return 2;
  }
  try {
    // at cannot throw here because contains was checked; a status of 2 from any command means its
    // arguments did not fit.
    const int status = befehle.at(argv[1])(lesen(argc, argv));
    if (status == 2) std::fprintf(stderr, "velmora-labor %s: falsche Argumente\n", argv[1]);
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora-labor %s: %s\n", argv[1], e.what());
    return 1;
  }
}
