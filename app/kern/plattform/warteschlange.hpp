// A serial work queue: one thread runs the posted blocks one after the other, in order.
// Repeating timers fire on the same thread, so their blocks never overlap each other or
// other work; a timer that falls due while the queue is busy fires once when it is free
// (at most one further run), then keeps its rhythm.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace velmora {

class Warteschlange {
 public:
  using Block = std::function<void()>;
  using Uhr = std::chrono::steady_clock;

  explicit Warteschlange(std::string name);
  // Finishes the block that runs, drops the rest and stops the thread.
  ~Warteschlange();
  Warteschlange(const Warteschlange&) = delete;
  Warteschlange& operator=(const Warteschlange&) = delete;

  // Queues the block and returns at once.
  void post(Block block);

  // Runs the block on the queue and waits for it. Refuses (returns false, runs nothing)
  // when called from the queue itself, which would wait for itself forever.
  bool sync(Block block);

  // A repeating timer: first run after `erst`, then every `intervall`. Never cancelled
  // except by `stoppeTakt` or the end of the queue.
  std::uint64_t takt(Uhr::duration erst, Uhr::duration intervall, Block block);
  void stoppeTakt(std::uint64_t id);

  bool aufEigenemFaden() const { return std::this_thread::get_id() == faden_.get_id(); }
  const std::string& name() const { return name_; }

  // Stops accepting work, finishes the running block and ends the thread (idempotent).
  void anhalten();

 private:
  struct Takt {
    Uhr::time_point faellig;
    Uhr::duration intervall;
    Block block;
  };
  void schleife();

  const std::string name_;
  std::mutex sperre_;
  std::condition_variable wecker_;
  std::deque<Block> bloecke_;
  std::map<std::uint64_t, Takt> takte_;
  std::uint64_t naechsteId_ = 1;
  bool ende_ = false;
  std::thread faden_;
};

}  // namespace velmora
