// The helper's DNS forwarder: UDP queries on 127.0.0.1:53, asked over TCP through the phone's proxy.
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
  std::error_code starten(const std::string& proxy, const std::string& resolver,
                          const std::string& lauschen = "127.0.0.1:53");
  void stoppen();

 private:
  struct Innen;
  std::unique_ptr<Innen> innen_;
};

}  // namespace volltunnel
