/*
 * Tests the serial work queue and the main loop. Posted blocks run one at a time in post order,
 * sync waits for them, and a sync from inside the queue is refused. A repeating takt never
 * overlaps itself and runs only once for deadlines missed while busy. Hauptschleife either drains
 * what is posted or runs until beenden.
 */
#include "plattform/warteschlange.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "plattform/hauptfaden.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(Warteschlange, BloeckeLaufenNacheinanderInReihenfolge) {
  Warteschlange q("test");
  std::vector<int> reihe;
  for (int i = 0; i < 50; ++i) q.post([&reihe, i] { reihe.push_back(i); });
  // Because the queue is serial, an empty sync returns only after all 50 earlier blocks have run.
  ASSERT_TRUE(q.sync([] {}));
  ASSERT_EQ(reihe.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(reihe[static_cast<std::size_t>(i)], i);
}

TEST(Warteschlange, SyncVonDerEigenenSchlangeWirdVerweigert) {
  Warteschlange q("test");
  bool innen = true, lief = false;
  // The outer sync succeeds, but the inner one, issued from the queue's own thread, returns false
  // without running its block.
  ASSERT_TRUE(q.sync([&] { innen = q.sync([&] { lief = true; }); }));
  EXPECT_FALSE(innen);
  EXPECT_FALSE(lief);
}

TEST(Warteschlange, TaktUeberlapptNieUndHoltVersaeumtesNurEinmalNach) {
  Warteschlange q("test");
  std::atomic<int> laeufe{0};
  std::atomic<bool> drin{false}, ueberlappt{false};
  q.post([] { std::this_thread::sleep_for(300ms); });  // the queue is busy while the timer falls due
  // At a 10 ms period the 300 ms blocker lets about 30 deadlines pass; drin detects any
  // overlapping run.
  q.takt(0ms, 10ms, [&] {
    if (drin.exchange(true)) ueberlappt = true;
    ++laeufe;
    drin = false;
  });
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(laeufe.load(), 0);
  q.sync([] {});
  // About 30 deadlines passed while busy; they collapse into one run.
  EXPECT_LE(laeufe.load(), 2);
  std::this_thread::sleep_for(100ms);
  // Once the queue is free, the period resumes, so 100 ms more bring the count to at least 3.
  EXPECT_GE(laeufe.load(), 3);
  EXPECT_FALSE(ueberlappt.load());
}

TEST(Hauptschleife, AbarbeitenFuehrtGepostetesInReihenfolgeAus) {
  Hauptschleife h;
  std::vector<int> reihe;
  h.post([&] {
    reihe.push_back(1);
    h.post([&] { reihe.push_back(3); });
  });
  h.post([&] { reihe.push_back(2); });
  // A block posted during abarbeiten runs in the same call and is counted; the second call finds
  // nothing left.
  EXPECT_EQ(h.abarbeiten(), 3u);
  EXPECT_EQ(reihe, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(h.abarbeiten(), 0u);
}

TEST(Hauptschleife, LaufenBisBeendet) {
  Hauptschleife h;
  std::atomic<int> takte{0};
  h.wiederholen(5ms, [&] {
    // beenden from the third repetition is what lets laufen return; without it the join would
    // never finish.
    if (++takte == 3) h.beenden();
  });
  std::thread t([&] { h.laufen(); });
  t.join();
  EXPECT_EQ(takte.load(), 3);
}

}  // namespace
}  // namespace velmora
