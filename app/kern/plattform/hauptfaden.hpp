// "The main thread" of the controller: where published properties are written and the
// label timer runs. The windowed app hands blocks to its GUI thread; --kopflos and the
// tests use the plain loop `Hauptschleife`.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace velmora {

class Hauptfaden {
 public:
  using Block = std::function<void()>;
  virtual ~Hauptfaden() = default;
  // Queues the block for the main thread and returns at once; blocks run in posting order.
  virtual void post(Block block) = 0;
  // A repeating timer on the main thread; first run one interval from now.
  virtual std::uint64_t wiederholen(std::chrono::milliseconds intervall, Block block) = 0;
  virtual void abbestellen(std::uint64_t id) = 0;
};

class Hauptschleife : public Hauptfaden {
 public:
  using Uhr = std::chrono::steady_clock;

  void post(Block block) override;
  std::uint64_t wiederholen(std::chrono::milliseconds intervall, Block block) override;
  void abbestellen(std::uint64_t id) override;

  // Runs every queued block and every due timer now, on the calling thread (tests drain
  // the main queue by hand this way). Blocks posted meanwhile run too. Returns how many ran.
  std::size_t abarbeiten();

  // Runs blocks and timers until `beenden`; the calling thread becomes the main thread.
  void laufen();
  void beenden();

 private:
  struct Takt {
    Uhr::time_point faellig;
    std::chrono::milliseconds intervall;
    Block block;
  };
  bool einerFaellig(std::unique_lock<std::mutex>& lock);

  std::mutex sperre_;
  std::condition_variable wecker_;
  std::deque<Block> bloecke_;
  std::map<std::uint64_t, Takt> takte_;
  std::uint64_t naechsteId_ = 1;
  bool ende_ = false;
};

}  // namespace velmora
