/*
 * Tests the status helpers: byte amounts and transfer rates as text, the smoothed rate tracker,
 * the menu lines built from a decoded answer, the JSON snapshot built from StandDaten plus an
 * optional answer, and the atomic file writer. antwortAus decodes a fixed base answer with an
 * optional status fragment spliced in, and daten() gives a fixed snapshot. Most later tests feed
 * these two into statusTexte and standJson. The expectations are exact strings or exact key lists,
 * so any change to wording, rounding or keys fails here.
 */
#include "stand.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Uhr = std::chrono::steady_clock;

// The table pins the thresholds. Anything below 1000 bytes, including negatives and INT64_MIN,
// reads "0 kB". kB are whole numbers, MB have one decimal and GB two, with a comma as decimal
// mark. 999'999'999 prints "1000,0 MB" because the MB step holds until a full billion, so rounding
// can reach 1000 there.
TEST(MengeText, StepsOfThousand) {
  const std::pair<std::int64_t, const char*> faelle[] = {
      {INT64_MIN, "0 kB"},     {-5, "0 kB"},           {0, "0 kB"},           {999, "0 kB"},
      {1000, "1 kB"},          {999'999, "999 kB"},    {1'000'000, "1,0 MB"}, {1'500'000, "1,5 MB"},
      {999'999'999, "1000,0 MB"}, {1'000'000'000, "1,00 GB"}, {INT64_MAX, "9223372036,85 GB"},
  };
  for (auto [n, text] : faelle) EXPECT_EQ(mengeText(n), text) << n;
}

// Rates step by 1024 rather than 1000. Below 1024 B/s the text is empty, and any non-empty text
// starts with " · " so it can be appended to another line. 1048575 B/s is 1023.999 kB/s and must
// show 1023, not 1024. NaN also gives an empty text.
TEST(RateText, StepsOf1024) {
  const std::pair<double, const char*> faelle[] = {
      {0, ""}, {1023.9, ""}, {1024, " · 1 kB/s"}, {1048575, " · 1023 kB/s"}, {1048576, " · 1,0 MB/s"},
      {1e300, nullptr}, {std::nan(""), ""},
  };
  // A nullptr entry marks a case whose digits are not pinned: for 1e300 only the " MB/s" ending is
  // checked.
  for (auto [r, text] : faelle) {
    if (text) EXPECT_EQ(rateText(r), text) << r;
    else EXPECT_TRUE(rateText(r).ends_with(" MB/s")) << r;
  }
}

// Traced: the first sample only sets the base. The second gives 3,000,000 bytes in 3 s, so
// 1,000,000 B/s, which is 976 kB/s since 1,000,000 / 1024 = 976.6. Later samples are averaged with
// the old rate. A count below the base is taken as a restart: the rate is kept and 500 becomes the
// new base. From there (3,000,500 − 500) / 3 s again gives 1,000,000.
TEST(Rate, AveragesAndSurvivesRestartingCounters) {
  Rate rate;
  const auto t0 = Uhr::now();
  EXPECT_EQ(rate.neu(1'000'000, t0), 0);              // first answer: nothing to compare with
  EXPECT_EQ(rate.neu(4'000'000, t0 + 3s), 1'000'000);  // 3 MB in 3 s
  EXPECT_EQ(rateText(rate.letzteRate), " · 976 kB/s");
  EXPECT_EQ(rate.neu(7'000'000, t0 + 6s), 1'000'000);  // average of new and old
  EXPECT_EQ(rate.neu(10'000'000, t0 + 6s + 400ms), 1'000'000);  // too soon: kept
  EXPECT_EQ(rate.neu(500, t0 + 9s), 1'000'000);       // phone restarted its counters: kept
  EXPECT_EQ(rate.neu(3'000'500, t0 + 12s), 1'000'000);  // measured from the new base
  EXPECT_EQ(rate.mengeVorher, 3'000'500);

  // The step from INT64_MIN to INT64_MAX does not fit in int64. The rate must still come out
  // positive and huge instead of wrapping to a negative value.
  Rate extrem;
  extrem.neu(INT64_MIN, t0);
  EXPECT_GT(extrem.neu(INT64_MAX, t0 + 1s), 1e18);  // no wrap-around
}

// The base answer is one JSON object, and `status` is pasted in before its closing brace. It must
// therefore be empty or start with a comma.
Antwort antwortAus(const std::string& status) {
  auto a = dekodiereAntwort(R"({"app":"velmora","proxy_port":1080,"zustand":"erlaubt",)"
                            R"("kabel":{"gast":{"id":"i","name":"Mac"}})" + status + "}");
  EXPECT_TRUE(a);
  return *a;
}

TEST(StatusTexte, MenuLinesFromTheAnswer) {
  Rate rate;
  auto t = statusTexte(antwortAus(
                           R"(,"status":{"alles":true,"notlage":true,"funkloecher":3,"gerettet":1,"paths":[)"
                           R"({"iface":"wifi","healthy":true,"rtt_ms":23.9},{"iface":"cellular","healthy":false,"rtt_ms":0},)"
                           R"({"iface":"ethernet","healthy":true,"rtt_ms":12.9},{"iface":"x","healthy":true,"rtt_ms":1e300}],)"
                           R"("guests":[{"IP":"kabel:Mac","BytesUp":1000000,"BytesDown":500000},{"IP":"1.2.3.4","BytesUp":7,"BytesDown":7}]})"),
                       "Mac", rate, Uhr::now());
  EXPECT_EQ(t.klasse, "1. Klasse");
  EXPECT_EQ(t.gleise, (std::vector<std::string>{"WLAN · 23 ms", "Mobilfunk · weg", "ethernet · 12 ms", "x · ? ms"}));
  EXPECT_TRUE(t.notlage);
  EXPECT_EQ(t.menge, "1,5 MB");
  EXPECT_EQ(t.rettung, "3 Funklöcher überstanden · 1 Verbindung gerettet");

  // With no status object, every field falls back: second class, no paths, no emergency, no rescue
  // line.
  auto ohne = statusTexte(antwortAus(""), "Mac", rate, Uhr::now());
  EXPECT_EQ(ohne.klasse, "2. Klasse");
  EXPECT_TRUE(ohne.gleise.empty());
  EXPECT_FALSE(ohne.notlage);
  EXPECT_EQ(ohne.rettung, "");

  // One Funkloch takes the singular, and a missing "gerettet" counts as 0 with the plural
  // "Verbindungen".
  EXPECT_EQ(statusTexte(antwortAus(R"(,"status":{"funkloecher":1})"), "Mac", rate, Uhr::now()).rettung,
            "1 Funkloch überstanden · 0 Verbindungen gerettet");
  // The rescue line hangs on "funkloecher" alone: zero hides it even when five connections were
  // saved.
  EXPECT_EQ(statusTexte(antwortAus(R"(,"status":{"funkloecher":0,"gerettet":5})"), "Mac", rate, Uhr::now()).rettung, "");
}

// Fixed snapshot with a pinned time, so the JSON built from it is the same on every run.
StandDaten daten() {
  StandDaten d;
  d.zeit = std::chrono::system_clock::from_time_t(1714551330);  // 2024-05-01T08:15:30Z
  d.phase = "Fährt mit";
  d.faehrt = true;
  d.name = "Mac";
  d.dienst = "WLAN-Büro";
  return d;
}

// `immer` is listed in sorted order, which is also the order nlohmann::json iterates object keys.
// Comparing the vectors therefore checks that nothing is missing and nothing extra appears. With
// an answer but no status, the answer keys are added and the status keys stay absent. With a
// status, "klasse" is the number 2. "kabel_bytes" is 0 because the only guest is "kabel:Anderer",
// not "Mac". "gleise" keeps the raw iface name and the unrounded 23.5.
TEST(StandJson, KeysDependOnAnswerAndStatus) {
  const std::vector<std::string> immer = {"adb", "app", "austritt", "dienst", "faehrt", "handy", "id", "name",
                                          "nur_vpn", "phase", "proxy_automatisch", "proxy_gesetzt", "volltunnel",
                                          "vpn_durch", "zeit"};
  // Collects the top-level keys in the order the parsed object yields them.
  auto schluessel = [](const std::string& text) {
    std::vector<std::string> s;
    const auto j = nlohmann::json::parse(text);
    for (auto it = j.begin(); it != j.end(); ++it) s.push_back(it.key());
    return s;
  };
  auto ohne = standJson(daten(), std::nullopt);
  ASSERT_TRUE(ohne);
  EXPECT_EQ(schluessel(*ohne), immer);
  auto j = nlohmann::json::parse(*ohne);
  EXPECT_EQ(j["zeit"], "2024-05-01T08:15:30Z");
  EXPECT_EQ(j["app"], "velmora-fennrik");
  EXPECT_EQ(j["faehrt"], true);

  auto nurAntwort = nlohmann::json::parse(*standJson(daten(), antwortAus("")));
  EXPECT_EQ(nurAntwort["zustand"], "erlaubt");
  EXPECT_EQ(nurAntwort["kabel_gast"], "Mac");
  EXPECT_EQ(nurAntwort["kabel_anfrage"], "");
  EXPECT_FALSE(nurAntwort.contains("klasse"));
  EXPECT_FALSE(nurAntwort.contains("kabel_bytes"));

  auto d = daten();
  d.vpnEdition = true;
  auto voll = nlohmann::json::parse(*standJson(
      d, antwortAus(R"(,"status":{"paths":[{"iface":"wifi","healthy":true,"rtt_ms":23.5}],)"
                    R"("guests":[{"IP":"kabel:Anderer","BytesUp":7,"BytesDown":7}]})")));
  EXPECT_EQ(voll["app"], "velmora-vpnhalvek");
  EXPECT_EQ(voll["klasse"], 2);
  EXPECT_EQ(voll["notlage"], false);
  EXPECT_EQ(voll["notlage_grund"], "");
  EXPECT_EQ(voll["kabel_bytes"], 0);
  EXPECT_EQ(voll["gleise"], nlohmann::json::parse(R"([{"gesund":true,"name":"wifi","rtt_ms":23.5,"ruhe_ms":0}])"));
}

// The output is indented by two spaces with sorted keys. Non-ASCII bytes are written as they are,
// not escaped. Two calls with equal input return identical text.
TEST(StandJson, PrettySortedAndStable) {
  auto text = *standJson(daten(), antwortAus(R"(,"status":{"paths":[{"iface":"wifi","healthy":true,"rtt_ms":1}]})"));
  EXPECT_NE(text.find("\n  \"adb\": \"\",\n  \"app\""), std::string::npos);  // indented, sorted
  EXPECT_NE(text.find("\"dienst\": \"WLAN-Büro\""), std::string::npos);       // UTF-8 kept as is
  EXPECT_EQ(text, *standJson(daten(), antwortAus(R"(,"status":{"paths":[{"iface":"wifi","healthy":true,"rtt_ms":1}]})")));
}

// The folder name carries the process id so parallel test runs do not collide. Both writes go
// through missing parent folders, and the second must replace the first completely. A single entry
// in the folder means no temporary file was left behind. The failed write over a folder must leave
// only "a" and "ordner" in `d`.
TEST(SchreibeAtomar, CreatesFoldersAndReplacesWholeFile) {
  namespace fs = std::filesystem;
  const fs::path d = fs::temp_directory_path() / ("stand-" + std::to_string(::getpid()));
  const std::string pfad = (d / "a" / "b" / "stand.json").string();
  ASSERT_TRUE(schreibeAtomar(pfad, "{\"x\": 1}"));
  ASSERT_TRUE(schreibeAtomar(pfad, "{}"));
  std::stringstream inhalt;
  inhalt << std::ifstream(pfad).rdbuf();
  EXPECT_EQ(inhalt.str(), "{}");
  EXPECT_EQ(std::distance(fs::directory_iterator(d / "a" / "b"), fs::directory_iterator{}), 1);  // no leftovers
  fs::create_directories(d / "ordner");
  EXPECT_FALSE(schreibeAtomar((d / "ordner").string(), "{}"));  // a folder in the way
  EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator{}), 2);
  fs::remove_all(d);
}

}  // namespace
}  // namespace velmora
