// What the phone app knows: the Macs that registered, the user's decision on each, and the
// bytes its proxy carried for the cable guest. Answers a registration with the JSON record
// the companion app decodes.
#pragma once
#include "optionen.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace attrappe {

class HandyStand {
 public:
  explicit HandyStand(Entscheidung entscheidung) : entscheidung_(entscheidung) {}

  struct Anmeldung {
    std::string json;     // the answer body
    std::string zustand;  // "erlaubt", "abgelehnt" or "offen", for the log
  };
  // One registration of a Mac (id and display name as it sent them).
  Anmeldung anmelden(const std::string& id, const std::string& name);

  // Whether the proxy carries traffic: once the user has allowed a Mac (at once with
  // "erlaubt"), never while every decision is still pending or refused.
  bool proxyFrei() const;

  // Bytes the proxy carried: up from the guest, down to the guest.
  void gezaehlt(std::uint64_t hoch, std::uint64_t runter);

 private:
  std::string zustandFuer(const std::string& id);

  const Entscheidung entscheidung_;
  mutable std::mutex sperre_;
  std::map<std::string, int> anmeldungen_;  // per Mac id
  std::string gastName_;                    // the Mac that registered last
  bool einmalErlaubt_ = false;
  std::atomic<std::uint64_t> hoch_{0}, runter_{0};
};

}  // namespace attrappe
