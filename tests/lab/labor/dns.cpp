/*
 * Parses the header and single question of a DNS query into a DnsFrage, then builds the reply
 * bytes from that parse, the zone table and the sender's address. frageLesen must succeed first:
 * antwortBauen copies the question straight out of the raw query up to frage.ende, and points
 * every record's owner name at offset 12. All values are written big-endian through schreib16 and
 * schreib32. Record data is assembled on its own first, so its length can be written in front of
 * it.
 */
#include "dns.hpp"

#include <cctype>

namespace labor {
namespace {

constexpr std::uint16_t typA = 1;
constexpr std::uint16_t typTxt = 16;
constexpr std::uint16_t typAlle = 255;
constexpr std::uint16_t klasseIn = 1;

// Reads a big-endian 16-bit value at i; the caller must already know that i + 1 lies inside d.
std::uint16_t lies16(std::span<const std::uint8_t> d, std::size_t i) {
  return static_cast<std::uint16_t>(d[i] << 8 | d[i + 1]);
}

void schreib16(std::vector<std::uint8_t>& a, std::uint16_t w) {
  a.push_back(static_cast<std::uint8_t>(w >> 8));
  a.push_back(static_cast<std::uint8_t>(w));
}

void schreib32(std::vector<std::uint8_t>& a, std::uint32_t w) {
  schreib16(a, static_cast<std::uint16_t>(w >> 16));
  schreib16(a, static_cast<std::uint16_t>(w));
}

std::string punktform(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." +
         std::to_string(a >> 8 & 255) + "." + std::to_string(a & 255);
}

// One resource record whose owner is the question's name (compression pointer to offset 12).
void satz(std::vector<std::uint8_t>& a, std::uint16_t typ, std::uint32_t ttl,
          const std::vector<std::uint8_t>& daten) {
  schreib16(a, 0xC00C);
  schreib16(a, typ);
  schreib16(a, klasseIn);
  schreib32(a, ttl);
  schreib16(a, static_cast<std::uint16_t>(daten.size()));
  a.insert(a.end(), daten.begin(), daten.end());
}

}  // namespace

std::optional<DnsFrage> frageLesen(std::span<const std::uint8_t> d) {
  if (d.size() < 12) return std::nullopt;
  DnsFrage f;
  f.id = lies16(d, 0);
  f.flaggen = lies16(d, 2);
  // Rejects responses (QR bit) and every opcode other than a standard query, and requires the
  // question count at offset 4 to be exactly 1.
  const bool istAntwort = f.flaggen & 0x8000;
  const int opcode = f.flaggen >> 11 & 0xF;
  if (istAntwort || opcode != 0 || lies16(d, 4) != 1) return std::nullopt;
  std::size_t i = 12;
  while (true) {
    if (i >= d.size()) return std::nullopt;
    // Walks the length-prefixed labels; a zero length ends the name, and running past the end at
    // any point rejects the message.
    const std::size_t laenge = d[i++];
    if (laenge == 0) break;
    // Compression and extended labels never occur in a question we need to answer.
    if (laenge > 63 || i + laenge > d.size() || f.name.size() + laenge + 1 > 253) return std::nullopt;
    if (!f.name.empty()) f.name += '.';
    for (std::size_t k = 0; k < laenge; ++k)
      f.name += static_cast<char>(std::tolower(static_cast<unsigned char>(d[i + k])));
    i += laenge;
  }
  // Type and class follow the name as two 16-bit values; for the name "a.b" (bytes 1 'a' 1 'b' 0)
  // the loop ends at 17, so ende is 21.
  if (i + 4 > d.size()) return std::nullopt;
  f.typ = lies16(d, i);
  f.klasse = lies16(d, i + 2);
  f.ende = i + 4;
  return f;
}

std::vector<std::uint8_t> antwortBauen(std::span<const std::uint8_t> anfrage, const DnsFrage& frage,
                                       const DnsZone& zone, std::uint32_t absender) {
  std::optional<std::uint32_t> adresse;
  std::uint32_t ttl = 60;
  // The werName check comes first, so it wins even when the same name is also in the table.
  if (frage.name == zone.werName) {
    adresse = absender;
    ttl = 0;  // never cached: every query must reach the server to show its path
  } else if (auto it = zone.adressen.find(frage.name); it != zone.adressen.end()) {
    adresse = it->second;
  }

  std::vector<std::vector<std::uint8_t>> a, txt;
  // Only class IN gets records; a known name with another class or type still gets rcode 0 with no
  // answers.
  if (adresse && frage.klasse == klasseIn) {
    if (frage.typ == typA || frage.typ == typAlle)
      a.push_back({static_cast<std::uint8_t>(*adresse >> 24), static_cast<std::uint8_t>(*adresse >> 16),
                   static_cast<std::uint8_t>(*adresse >> 8), static_cast<std::uint8_t>(*adresse)});
    if ((frage.typ == typTxt || frage.typ == typAlle) && frage.name == zone.werName) {
      const std::string text = punktform(absender);
      // TXT data is one character-string: a length byte, then the text; dotted IPv4 text is at
      // most 15 characters, so one byte is enough.
      std::vector<std::uint8_t> daten{static_cast<std::uint8_t>(text.size())};
      daten.insert(daten.end(), text.begin(), text.end());
      txt.push_back(daten);
    }
  }

  std::vector<std::uint8_t> antwort;
  schreib16(antwort, frage.id);
  const std::uint16_t rd = frage.flaggen & 0x0100;
  const std::uint16_t rcode = adresse ? 0 : 3;  // NXDOMAIN for every name outside the table
  // Sets QR, AA and RA, copies RD from the query, and puts the rcode in the low four bits.
  schreib16(antwort, static_cast<std::uint16_t>(0x8000 | 0x0400 | rd | 0x0080 | rcode));
  schreib16(antwort, 1);
  schreib16(antwort, static_cast<std::uint16_t>(a.size() + txt.size()));
  schreib16(antwort, 0);
  schreib16(antwort, 0);
  // Echoes the question bytes as asked, which makes the pointer to offset 12 in satz point at the
  // queried name.
  antwort.insert(antwort.end(), anfrage.begin() + 12, anfrage.begin() + static_cast<std::ptrdiff_t>(frage.ende));
  for (const auto& d : a) satz(antwort, typA, ttl, d);
  for (const auto& d : txt) satz(antwort, typTxt, ttl, d);
  return antwort;
}

}  // namespace labor
