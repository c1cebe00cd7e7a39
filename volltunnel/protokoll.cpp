/*
 * Writes timestamped log lines to stderr. Each line is fully built before the lock is taken, so
 * the lock only covers one fwrite and flush.
 */
#include "protokoll.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace volltunnel {
namespace {
std::mutex schreibSperre;

std::string zeitPraefix() {
  std::time_t jetzt = std::time(nullptr);
  std::tm lokal{};
  // localtime_r fills this local struct instead of shared static storage, so threads logging at
  // the same time do not overwrite each other's time.
  localtime_r(&jetzt, &lokal);
  char puffer[32];
  std::strftime(puffer, sizeof puffer, "%Y/%m/%d %H:%M:%S ", &lokal);
  return puffer;
}
}  // namespace

void protokoll(std::string_view text) {
  std::string zeile = zeitPraefix();
  zeile.append(text);
  zeile.push_back('\n');
  std::lock_guard sperre(schreibSperre);
  std::fwrite(zeile.data(), 1, zeile.size(), stderr);
  std::fflush(stderr);
}

void protokollFatal(std::string_view text) {
  protokoll(text);
  std::exit(1);
}

}  // namespace volltunnel
