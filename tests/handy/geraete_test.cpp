/*
 * Tests the device side. It covers raw model codes turned into display names, the device list read
 * from adb's text, and the first executable found among candidate paths. It also pins the fixed
 * tail of the candidate list. The search test builds real files with chosen permissions in a
 * temporary directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "adb.hpp"
#include "geraetename.hpp"

namespace velmora {
namespace {

// The rows pin how the code is cut. A slash suffix and inner white space are dropped, and case is
// ignored for lookup. Codes shorter than the key, or not listed, keep their raw form behind the
// maker name. Other makers' names pass through unchanged.
TEST(Geraetename, PrettyNames) {
  struct Fall {
    const char* was;
    const char* roh;
    const char* name;
  } faelle[] = {
      {"code with region letter", "SM-S911B", "Samsung Galaxy S23"},
      {"dual-SIM suffix after slash", "SM-S911B/DS", "Samsung Galaxy S23"},
      {"lower-case samsung code", "sm-a536b", "Samsung Galaxy A53"},
      {"unknown samsung code", "SM-X916B", "Samsung SM-X916B"},
      {"shorter than the key", "SM-A52", "Samsung SM-A52"},
      {"exact seven characters", "SM-F766", "Samsung Galaxy Z Flip7"},
      {"white space inside the key", "SM-S 911B", "Samsung Galaxy S23"},
      {"pixel keeps its case", "Pixel-7", "Google Pixel-7"},
      {"other makers unchanged", "moto-g54", "moto-g54"},
      {"empty stays empty", "", ""},
  };
  for (const auto& f : faelle) EXPECT_EQ(Geraetename::schoen(f.roh), f.name) << f.was;
}

// Blank lines and lines with a single field are skipped. An underscore in the model field is read
// as a dash for naming, and entries without a model get an empty name.
TEST(AdbGeraete, ReadsDeviceLines) {
  const auto liste = Adb::lesen(
      "List of devices attached\n"
      "R58X       device usb:1-1 product:x model:SM_S911B device:y transport_id:3\n"
      "\n"
      "0123456789ABCDEF unauthorized usb:1-1 transport_id:2\n"
      "einsam\n"
      "127.0.0.1:6000 offline\n"
      "pix device model:Pixel_7\n");
  const std::vector<Adb::Geraet> erwartet = {
      {"R58X", "device", "Samsung Galaxy S23"},
      {"0123456789ABCDEF", "unauthorized", ""},
      {"127.0.0.1:6000", "offline", ""},
      {"pix", "device", "Google Pixel-7"},
  };
  EXPECT_EQ(liste, erwartet);
}

// A header or daemon notice alone gives no device. Unreadable bytes must never yield a ready
// device. A missing program gives an empty list, not an error.
TEST(AdbGeraete, NothingUsableGivesNoDevice) {
  EXPECT_TRUE(Adb::lesen("").empty());
  EXPECT_TRUE(Adb::lesen("List of devices attached\n").empty());
  EXPECT_TRUE(Adb::lesen("* daemon not running; starting now at tcp:5037\n").empty());
  for (const auto& g : Adb::lesen(std::string("\x01\xff garbage\n\x00\x00 \xfe\xff\n", 12))) {
    EXPECT_NE(g.zustand, "device");
  }
  EXPECT_TRUE(Adb::geraete("/nonexistent/adb").empty());
}

TEST(AdbFinden, FirstExecutableFileWins) {
  namespace fs = std::filesystem;
  // The process id in the name keeps parallel runs apart.
  const fs::path d = fs::temp_directory_path() / ("adb-finden-" + std::to_string(::getpid()));
  fs::create_directories(d / "ordner-adb");
  auto datei = [&](const char* name, fs::perms rechte) {
    std::ofstream(d / name) << "#!/bin/sh\n";
    fs::permissions(d / name, rechte);
    return (d / name).string();
  };
  const auto nichtAusfuehrbar = datei("nur-lesbar", fs::perms::owner_read);
  const auto gut = datei("adb", fs::perms::owner_all);
  const auto auchGut = datei("adb2", fs::perms::owner_all);
  // A missing path, a directory and a non-executable file are passed over. Of the two executable
  // files, the earlier one wins.
  EXPECT_EQ(Adb::finden({(d / "fehlt").string(), (d / "ordner-adb").string(), nichtAusfuehrbar, gut, auchGut}), gut);
  EXPECT_EQ(Adb::finden({(d / "fehlt").string()}), std::nullopt);
  fs::remove_all(d);
}

// Only the last six entries are fixed, so just the tail is compared. HOME falls back to / when
// unset.
TEST(AdbKandidaten, MacPlacesFirstThenLinuxPlaces) {
  const std::string heim = std::getenv("HOME") ? std::getenv("HOME") : "/";
  auto k = Adb::kandidaten();
  const std::vector<std::string> ende = {"/opt/homebrew/bin/adb", heim + "/Library/Android/sdk/platform-tools/adb",
                                         "/usr/local/bin/adb",
                                         "/opt/homebrew/share/android-commandlinetools/platform-tools/adb",
                                         "/usr/bin/adb", heim + "/Android/Sdk/platform-tools/adb"};
  ASSERT_GE(k.size(), ende.size());
  EXPECT_EQ(std::vector<std::string>(k.end() - static_cast<long>(ende.size()), k.end()), ende);
}

}  // namespace
}  // namespace velmora
