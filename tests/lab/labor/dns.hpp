// DNS messages for the lab's name server: reads one question, builds the answer.
// Only what the lab needs: A and TXT records of a fixed table, and one name that answers
// with the asker's own address (how the tests see which way a query travelled).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace labor {

struct DnsFrage {
  std::uint16_t id = 0;
  std::uint16_t flaggen = 0;
  std::string name;        // lower case, without the final dot
  std::uint16_t typ = 0;
  std::uint16_t klasse = 0;
  std::size_t ende = 0;    // where the question section ends in the query
};

// nullopt for anything that is not a plain query with exactly one well-formed question.
std::optional<DnsFrage> frageLesen(std::span<const std::uint8_t> anfrage);

struct DnsZone {
  std::map<std::string, std::uint32_t> adressen;  // name → IPv4 (host order)
  std::string werName;                            // answers with the asker's address
};

// The complete answer to `anfrage` (already read as `frage`) asked by `absender` (IPv4, host order).
std::vector<std::uint8_t> antwortBauen(std::span<const std::uint8_t> anfrage, const DnsFrage& frage,
                                       const DnsZone& zone, std::uint32_t absender);

}  // namespace labor
