// The helper's deployment settings, with built-in values and environment overrides.
#pragma once
#include <string>

namespace volltunnel {

// Address of the public resolver that the self-test fetches its trace page from (HTTPS, a
// certificate for the address) and that the DNS forwarder asks over TCP. VELMORA_PRUEFADRESSE.
std::string pruefAdresse();
// A host name the self-test resolves. VELMORA_PRUEFNAME.
std::string pruefName();
// An extra CA bundle for the self-test's HTTPS probe; empty for none. VELMORA_CA_DATEI.
std::string caDatei();

}  // namespace volltunnel
