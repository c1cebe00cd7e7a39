// Whatever adb prints is read as a device list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adb.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  velmora::Adb::lesen(std::string_view(reinterpret_cast<const char*>(daten), groesse));
  return 0;
}
