/*
 * Tests Protokoll and its line format: date and time, two spaces, the text, then a newline. The
 * writer creates missing folders, appends to an existing file, and skips a text equal to the line
 * just written. It loses only the line when the place cannot be written, keeps lines whole under
 * concurrent writers, and hands each written line to a listener.
 */
#include "protokoll.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "hilfen.hpp"

namespace velmora {
namespace {

std::vector<std::string> zeilen(const std::string& pfad) {
  std::vector<std::string> aus;
  std::istringstream ein(pruefung::lies(pfad));
  for (std::string z; std::getline(ein, z);) aus.push_back(z);
  return aus;
}

// Date and time take 19 characters and the two spaces 2 more, so the text starts at offset 21.
std::string textTeil(const std::string& zeile) { return zeile.substr(21); }

TEST(ProtokollZeile, DatumZweiLeerzeichenText) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  // tm_mon counts from zero, so 3 prints as month 04; tm_year counts from 1900.
  t.tm_mon = 3;
  t.tm_mday = 3;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  EXPECT_EQ(protokollZeile(t, "Fährt mit"), "03.04.2026 09:05:07  Fährt mit\n");
}

TEST(Protokoll, ErsteZeileLegtOrdnerUndDateiAn) {
  pruefung::TempOrdner tmp;
  Protokoll p(tmp / "a/b/VelmoraFennrik.log");
  p.schreibe("Starte …");
  const auto z = zeilen(p.pfad());
  ASSERT_EQ(z.size(), 1u);
  EXPECT_TRUE(std::regex_match(z[0], std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d  Starte …)"))) << z[0];
}

TEST(Protokoll, WiederholungDirektDanachWirdEinmalGeschrieben) {
  struct Fall {
    const char* was;
    std::vector<std::string> ein;
    std::vector<std::string> aus;
  };
  // Only a repeat of the line just before is skipped, so A, B, A keeps all three.
  const Fall faelle[] = {
      {"same text twice", {"A", "A"}, {"A"}},
      {"A, B, A", {"A", "B", "A"}, {"A", "B", "A"}},
      {"phase held over many steps", {"Fährt mit", "Fährt mit", "Fährt mit", "Kein Handy"}, {"Fährt mit", "Kein Handy"}},
  };
  for (const auto& fall : faelle) {
    pruefung::TempOrdner tmp;
    Protokoll p(tmp / "log");
    for (const auto& t : fall.ein) p.schreibe(t);
    std::vector<std::string> texte;
    for (const auto& z : zeilen(p.pfad())) texte.push_back(textTeil(z));
    EXPECT_EQ(texte, fall.aus) << fall.was;
  }
}

TEST(Protokoll, HaengtAnBestehendeDateiAn) {
  pruefung::TempOrdner tmp;
  pruefung::schreibe(tmp / "log", "alt\n");
  Protokoll p(tmp / "log");
  p.schreibe("neu");
  const auto z = zeilen(p.pfad());
  ASSERT_EQ(z.size(), 2u);
  EXPECT_EQ(z[0], "alt");
  EXPECT_EQ(textTeil(z[1]), "neu");
}

// Neither a path below a plain file nor a folder can be written. schreibe must leave both
// untouched.
TEST(Protokoll, UnschreibbarerOrtVerliertNurDieZeile) {
  pruefung::TempOrdner tmp;
  pruefung::schreibe(tmp / "datei", "x");
  Protokoll unterDatei(tmp / "datei/log");  // the folder cannot exist
  unterDatei.schreibe("weg");
  std::filesystem::create_directories(tmp / "ordner");
  Protokoll aufOrdner(tmp / "ordner");  // the log path is a folder
  aufOrdner.schreibe("weg");
  EXPECT_EQ(pruefung::lies(tmp / "datei"), "x");
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "ordner"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "ordner"));
}

TEST(Protokoll, GleichzeitigeAufruferMischenKeineZeilen) {
  pruefung::TempOrdner tmp;
  Protokoll p(tmp / "log");
  std::vector<std::thread> faeden;
  for (int f = 0; f < 6; ++f) {
    faeden.emplace_back([&p, f] {
      for (int i = 0; i < 150; ++i) p.schreibe("Faden " + std::to_string(f) + " Zeile " + std::to_string(i));
    });
  }
  for (auto& t : faeden) t.join();
  const auto z = zeilen(p.pfad());
  // Six threads of 150 lines give 900, and each must match the whole pattern, so no line is split
  // or merged.
  EXPECT_EQ(z.size(), 900u);
  for (const auto& zeile : z) {
    EXPECT_TRUE(std::regex_match(zeile, std::regex(R"(\S+ \S+  Faden \d Zeile \d+)"))) << zeile;
  }
}

TEST(Protokoll, ZuhoererSiehtJedeNeueZeile) {
  pruefung::TempOrdner tmp;
  Protokoll p(tmp / "log");
  std::vector<std::string> gesehen;
  p.beiNeuerZeile([&](const std::string& z) { gesehen.push_back(z); });
  p.schreibe("A");
  p.schreibe("A");
  p.schreibe("B");
  ASSERT_EQ(gesehen.size(), 2u);
  // The listener gets the full line: after 19 characters of date and time come the two spaces, the
  // text and the newline.
  EXPECT_EQ(gesehen[1].substr(19), "  B\n");
}

}  // namespace
}  // namespace velmora
