/*
 * Implements the plain main loop. Posted blocks and repeating timers share one mutex-guarded queue
 * and map and are woken through one condition variable. Either laufen serves them until beenden,
 * or abarbeiten drains what is due on the calling thread. Queued blocks go before due timers, and
 * every block runs with the lock released, so it may post, add or cancel timers.
 */
#include "hauptfaden.hpp"

#include <algorithm>

namespace velmora {

void Hauptschleife::post(Block block) {
  {
    std::lock_guard lock(sperre_);
    bloecke_.push_back(std::move(block));
  }
  wecker_.notify_one();
}

std::uint64_t Hauptschleife::wiederholen(std::chrono::milliseconds intervall, Block block) {
  std::lock_guard lock(sperre_);
  const auto id = naechsteId_++;
  // An interval below 1 ms is raised to 1 ms, so the catch-up loop in einerFaellig always
  // advances.
  intervall = std::max(intervall, std::chrono::milliseconds(1));
  takte_[id] = Takt{Uhr::now() + intervall, intervall, std::move(block)};
  wecker_.notify_one();
  return id;
}

void Hauptschleife::abbestellen(std::uint64_t id) {
  std::lock_guard lock(sperre_);
  takte_.erase(id);
}

// Runs one queued block or one due timer; false when nothing is due.
bool Hauptschleife::einerFaellig(std::unique_lock<std::mutex>& lock) {
  if (!bloecke_.empty()) {
    Block b = std::move(bloecke_.front());
    bloecke_.pop_front();
    lock.unlock();
    b();
    lock.lock();
    return true;
  }
  const auto jetzt = Uhr::now();
  for (auto& [id, t] : takte_) {
    if (t.faellig > jetzt) continue;
    while (t.faellig <= jetzt) t.faellig += t.intervall;
    Block b = t.block;
    lock.unlock();
    b();
    lock.lock();
    return true;
  }
  return false;
}

std::size_t Hauptschleife::abarbeiten() {
  std::unique_lock lock(sperre_);
  std::size_t n = 0;
  while (einerFaellig(lock)) ++n;
  return n;
}

void Hauptschleife::laufen() {
  std::unique_lock lock(sperre_);
  while (!ende_) {
    if (einerFaellig(lock)) continue;
    auto naechster = Uhr::time_point::max();
    for (const auto& [id, t] : takte_) naechster = std::min(naechster, t.faellig);
    if (naechster == Uhr::time_point::max()) {
      wecker_.wait(lock);
    } else {
      wecker_.wait_until(lock, naechster);
    }
  }
}

void Hauptschleife::beenden() {
  {
    std::lock_guard lock(sperre_);
    ende_ = true;
  }
  wecker_.notify_all();
}

}  // namespace velmora
