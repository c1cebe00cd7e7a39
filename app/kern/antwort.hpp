// The records the phone app sends back when the Mac registers, and the registration body.
// Decoding is all-or-nothing: one wrong type anywhere rejects the whole answer.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct KabelGast {
  std::string id;
  std::string name;
};

struct KabelStand {
  std::optional<KabelGast> anfrage;
  std::optional<KabelGast> gast;
};

struct Pfad {
  std::string iface;
  bool healthy = false;
  double rtt_ms = 0;
  std::optional<double> rtt_ruhe_ms;
};

struct Gast {
  std::string IP;
  std::int64_t BytesUp = 0;
  std::int64_t BytesDown = 0;
};

struct Status {
  std::optional<std::vector<Pfad>> paths;
  std::optional<bool> alles;
  std::optional<bool> notlage;
  std::optional<std::string> notlage_grund;
  std::optional<std::vector<Gast>> guests;
  std::optional<std::int64_t> funkloecher;
  std::optional<std::int64_t> gerettet;
};

struct Antwort {
  std::string app;
  std::int64_t proxy_port = 0;
  std::optional<std::string> zustand;
  KabelStand kabel;
  std::optional<Status> status;
};

// The answer in `koerper`, or nothing when it is not a complete, well-typed answer.
std::optional<Antwort> dekodiereAntwort(std::string_view koerper);

// The registration body: compact JSON with "id", "name" and "vpn".
std::string registrierung(const std::string& id, const std::string& name,
                          const std::vector<std::string>& vpn);

// Bytes of the guest "kabel:" + name, summed over every matching entry. Saturates at the
// ends of the 64-bit range instead of wrapping, since the phone's counters are outside input.
std::int64_t kabelBytes(const Antwort& antwort, const std::string& name);

}  // namespace velmora
