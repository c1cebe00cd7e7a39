// The real timing of the controller: the first step 0.2 s after start, then every 3 s, and
// the start clean-up before the first step.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "kabel_fixture.hpp"

namespace velmora {
namespace {

using Uhr = std::chrono::steady_clock;
using pruefung::KabelTest;

class Takt : public KabelTest {
 protected:
  // The step asks for adb candidates first thing; that is when a step starts.
  KabelUmgebung mitSchrittUhr() {
    auto u = umgebung();
    u.adbKandidaten = [this] {
      std::lock_guard lock(sperre);
      schritte.push_back(Uhr::now());
      stoppBeimSchritt.push_back(std::filesystem::exists(tmp / "state/volltunnel.stopp"));
      return std::vector<std::string>{};
    };
    return u;
  }
  double sekunden(std::size_t i) {
    std::lock_guard lock(sperre);
    return std::chrono::duration<double>(schritte.at(i) - t0).count();
  }
  std::size_t anzahl() {
    std::lock_guard lock(sperre);
    return schritte.size();
  }
  bool warteAufSchritte(std::size_t n, std::chrono::seconds grenze) {
    const auto ende = Uhr::now() + grenze;
    while (anzahl() < n && Uhr::now() < ende) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return anzahl() >= n;
  }

  std::mutex sperre;
  std::vector<Uhr::time_point> schritte;
  std::vector<bool> stoppBeimSchritt;
  Uhr::time_point t0;
};

TEST_F(Takt, ErsterSchrittNachZweiZehntelnDannAlleDreiSekunden) {
  Kabel k(mitSchrittUhr());
  t0 = Uhr::now();
  k.start();
  ASSERT_TRUE(warteAufSchritte(2, std::chrono::seconds(10)));
  EXPECT_GE(sekunden(0), 0.19);
  EXPECT_LT(sekunden(0), 1.0);
  // The rhythm follows the deadlines (0.2 s, 3.2 s, …), not the moment a late step ran.
  EXPECT_GE(sekunden(1), 3.19);
  EXPECT_LT(sekunden(1), 4.5);
}

TEST_F(Takt, StartAufraeumenStopptAltenHelferVorDemErstenSchritt) {
  Kabel k(mitSchrittUhr());
  pruefung::schreibe(k.volltunnel.laeuftPfad(), "tun0\n");
  // A helper left from an earlier run: it goes when its stop file appears.
  std::atomic<bool> aus{false};
  std::thread helfer([&] {
    while (!aus && !std::filesystem::exists(k.volltunnel.stoppPfad())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::filesystem::remove(k.volltunnel.laeuftPfad());
  });
  t0 = Uhr::now();
  k.start();
  const bool geschritten = warteAufSchritte(1, std::chrono::seconds(10));
  aus = true;
  helfer.join();
  ASSERT_TRUE(geschritten);
  EXPECT_TRUE(stoppBeimSchritt.at(0)) << "the stop file was not there before the first step";
  EXPECT_FALSE(std::filesystem::exists(k.volltunnel.laeuftPfad()));
}

TEST_F(Takt, EtikettTaktLaeuftAufDemHauptfaden) {
  auto u = umgebung();
  u.etikettAbstand = std::chrono::milliseconds(20);
  u.ersterSchritt = std::chrono::hours(1);
  Kabel k(u);
  k.start();
  const auto ende = Uhr::now() + std::chrono::seconds(5);
  while (k.rotation < 2 && Uhr::now() < ende) {
    haupt.abarbeiten();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(k.rotation, 2);
}

}  // namespace
}  // namespace velmora
