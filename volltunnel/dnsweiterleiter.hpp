// The helper's DNS forwarder: UDP queries on 127.0.0.1:53, asked over TCP through the phone's proxy.
// Every query gets a TCP connection of its own (one query, one answer, 2-byte length frames);
// neither is parsed, so clients with equal message IDs never meet. A failed query is logged
// ("dns: …") and left unanswered; the client's own retry takes over.
#pragma once
#include <memory>
#include <string>
#include <system_error>

namespace volltunnel {

class DnsWeiterleiter {
 public:
  DnsWeiterleiter();
  ~DnsWeiterleiter();  // stops
  DnsWeiterleiter(const DnsWeiterleiter&) = delete;
  DnsWeiterleiter& operator=(const DnsWeiterleiter&) = delete;

  // Listens on `lauschen` (UDP "127.0.0.1:53") in threads of its own; every query goes over TCP
  // through the proxy `proxy` to the resolver `resolver` (the check address, port 53).
  // `resolver` is an address with or without ":port" (port 53 by default).
  std::error_code starten(const std::string& proxy, const std::string& resolver,
                          const std::string& lauschen = "127.0.0.1:53");
  // The actual listening address ("127.0.0.1:53"); empty before the start.
  std::string adresse() const;
  void stoppen();

 private:
  struct Innen;
  std::unique_ptr<Innen> innen_;
};

}  // namespace volltunnel
