// Installed Chromium-family browsers and whether they carry the Velmora extension.
#pragma once
#include <string>
#include <vector>

namespace velmora::Browser {

struct Fund {
  std::string name;     // short name, such as "Chrome"
  std::string bundle;   // bundle identifier
  bool zeltrix = false; // the extension is in at least one profile
  std::string appPfad;  // the application that was found

  // Name and path do not count: the menu only changes when a browser or its state does.
  bool operator==(const Fund& o) const { return bundle == o.bundle && zeltrix == o.zeltrix; }
};

// The installed browsers in table order; `heim` is the user's home directory.
std::vector<Fund> finden(const std::string& heim);

// Whether the extension's marker file is in one of the profiles below `ordner`.
bool hatZeltrix(const std::string& ordner);

// Opens the extension's download page in that browser.
void hinzufuegen(const Fund& fund);

}  // namespace velmora::Browser
