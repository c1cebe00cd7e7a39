// Small helpers for the controller tests: a temporary folder and file access.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velmora::pruefung {

// A fresh folder below the system's temporary folder, removed again at the end.
class TempOrdner {
 public:
  TempOrdner() {
    std::string vorlage = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    pfad_ = ::mkdtemp(vorlage.data());
  }
  ~TempOrdner() {
    std::error_code ec;
    std::filesystem::remove_all(pfad_, ec);
  }
  TempOrdner(const TempOrdner&) = delete;
  TempOrdner& operator=(const TempOrdner&) = delete;
  const std::string& pfad() const { return pfad_; }
  std::string operator/(const std::string& name) const { return pfad_ + "/" + name; }

 private:
  std::string pfad_;
};

inline std::string lies(const std::string& pfad) {
  std::ifstream ein(pfad, std::ios::binary);
  std::stringstream s;
  s << ein.rdbuf();
  return s.str();
}

inline void schreibe(const std::string& pfad, const std::string& inhalt) {
  std::filesystem::create_directories(std::filesystem::path(pfad).parent_path());
  std::ofstream(pfad, std::ios::binary) << inhalt;
}

// A shell script as an executable file (a fake tool).
inline std::string skript(const std::string& pfad, const std::string& rumpf) {
  schreibe(pfad, "#!/bin/sh\n" + rumpf + "\n");
  std::filesystem::permissions(pfad, std::filesystem::perms::owner_all);
  return pfad;
}

}  // namespace velmora::pruefung
