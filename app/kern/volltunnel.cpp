/*
 * Holds the helper's file paths. start always returns an error text, and stopp reaches the helper
 * only through the stop-file family.
 */
#include "volltunnel.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace velmora {

Volltunnel::Volltunnel(std::string stoppPfad, std::string protokollPfad, std::string ressourcen)
    : stoppPfad_(std::move(stoppPfad)), protokollPfad_(std::move(protokollPfad)), ressourcen_(std::move(ressourcen)) {}

std::optional<std::string> Volltunnel::start(const std::string&, bool, bool, const std::string&) {
  // The privileged start is not built yet.
  return "Helfer velmora-volltunnel fehlt im Bundle";
}

void Volltunnel::stopp() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(fs::path(stoppPfad_).parent_path(), ec);
  std::ofstream(stoppPfad_, std::ios::trunc);
  // At most 40 waits of 250 ms, about 10 seconds. An error while checking also ends the wait.
  for (int i = 0; i < 40 && fs::exists(laeuftPfad(), ec); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  laeuft = false;
}

}  // namespace velmora
