#include "warteschlange.hpp"

#include <future>
#include <memory>

namespace velmora {

Warteschlange::Warteschlange(std::string name) : name_(std::move(name)) {
  faden_ = std::thread([this] { schleife(); });
}

Warteschlange::~Warteschlange() { anhalten(); }

void Warteschlange::anhalten() {
  {
    std::lock_guard lock(sperre_);
    ende_ = true;
    bloecke_.clear();
    takte_.clear();
  }
  wecker_.notify_all();
  if (faden_.joinable() && !aufEigenemFaden()) faden_.join();
}

void Warteschlange::post(Block block) {
  {
    std::lock_guard lock(sperre_);
    if (ende_) return;
    bloecke_.push_back(std::move(block));
  }
  wecker_.notify_one();
}

bool Warteschlange::sync(Block block) {
  if (aufEigenemFaden()) return false;
  // Shared, so a block dropped by `anhalten` breaks the promise instead of leaving the
  // caller waiting forever.
  auto fertig = std::make_shared<std::promise<void>>();
  auto zukunft = fertig->get_future();
  {
    std::lock_guard lock(sperre_);
    if (ende_) return false;
    bloecke_.push_back([&block, fertig] {
      block();
      fertig->set_value();
    });
  }
  wecker_.notify_one();
  try {
    zukunft.get();
  } catch (const std::future_error&) {
    return false;
  }
  return true;
}

std::uint64_t Warteschlange::takt(Uhr::duration erst, Uhr::duration intervall, Block block) {
  std::uint64_t id;
  {
    std::lock_guard lock(sperre_);
    id = naechsteId_++;
    takte_[id] = Takt{Uhr::now() + erst, intervall, std::move(block)};
  }
  wecker_.notify_one();
  return id;
}

void Warteschlange::stoppeTakt(std::uint64_t id) {
  std::lock_guard lock(sperre_);
  takte_.erase(id);
}

void Warteschlange::schleife() {
  std::unique_lock lock(sperre_);
  while (!ende_) {
    if (!bloecke_.empty()) {
      Block b = std::move(bloecke_.front());
      bloecke_.pop_front();
      lock.unlock();
      b();
      lock.lock();
      continue;
    }
    // The earliest timer; posted blocks go first, a due timer then runs once.
    auto naechster = takte_.end();
    for (auto it = takte_.begin(); it != takte_.end(); ++it) {
      if (naechster == takte_.end() || it->second.faellig < naechster->second.faellig) naechster = it;
    }
    if (naechster == takte_.end()) {
      wecker_.wait(lock);
      continue;
    }
    const auto jetzt = Uhr::now();
    if (naechster->second.faellig > jetzt) {
      // A copy: the timer may be stopped (and its entry freed) while we wait.
      const auto frist = naechster->second.faellig;
      wecker_.wait_until(lock, frist);
      continue;
    }
    Takt& t = naechster->second;
    // Keep the rhythm; deadlines missed while busy collapse into this one run.
    do {
      t.faellig += t.intervall;
    } while (t.intervall > Uhr::duration::zero() && t.faellig <= jetzt);
    Block b = t.block;
    lock.unlock();
    b();
    lock.lock();
  }
}

}  // namespace velmora
