// The helper's command line: "-opt value" or "-opt=value" (also with two dashes), Booleans alone
// or as "-opt=true|false". Parsing stops at the first word that is not an option or after "--".
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace volltunnel {

struct Optionen {
  std::string proxy = "127.0.0.1:1080";
  std::string stopp;
  std::string dienst = "Wi-Fi";
  int mtu = 1400;
  bool dnsSetzen = false;
  long wache = 0;
  bool nurVpn = false;
  bool vpnDurch = false;
};

struct OptionenErgebnis {
  std::optional<Optionen> optionen;  // set when the line parsed
  std::string fehler;                // why it did not ("unbekannte Option: -x"); empty for -h
  bool hilfe = false;                // -h or -help: usage, status 0
};

// Parses the arguments after the program name.
OptionenErgebnis optionenLesen(const std::vector<std::string>& argumente);

// Every option with its default and help text.
std::string aufrufText(const std::string& programm);

}  // namespace volltunnel
