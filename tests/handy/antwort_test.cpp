/*
 * Tests decoding of the phone's answer body. A body is accepted or rejected as a whole. Decoded
 * fields keep a null apart from an absent key. The per-device byte sum saturates, and the
 * registration body is compact. Each table row streams its label, so a failure names the body that
 * went wrong.
 */
#include "antwort.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora {
namespace {

// Smallest accepted body: only app, proxy_port and kabel, with kabel an empty object.
constexpr const char* kGut = R"({"app":"velmora","proxy_port":1080,"kabel":{}})";

struct Fall {
  const char* was;
  std::string koerper;
  bool angenommen;
};

// Builds a complete answer with one part replaced, so each row shows only what it is about.
std::string mit(const std::string& zusatz) {
  // Drops the closing brace of the minimal answer and puts zusatz before it, so zusatz must start
  // with a comma. For example, mit(R"(,"status":null)") ends the minimal answer with a null
  // status.
  return R"({"app":"velmora","proxy_port":1080,"kabel":{})" + zusatz + "}";
}

// Only has_value is checked. Any one wrong type, missing required key, or number outside the int64
// or double range rejects the body. Null for an optional key and unknown keys are accepted.
TEST(AntwortDekodieren, WholeAnswerAcceptedOrRejected) {
  const Fall faelle[] = {
      {"minimal answer", kGut, true},
      {"not an object", "[1,2]", false},
      {"not JSON", "app=velmora", false},
      {"empty body (204)", "", false},
      {"proxy_port missing", R"({"app":"velmora","kabel":{}})", false},
      {"proxy_port with a fraction", R"({"app":"velmora","proxy_port":1080.5,"kabel":{}})", false},
      {"proxy_port beyond int64", R"({"app":"velmora","proxy_port":9223372036854775808,"kabel":{}})", false},
      {"proxy_port as text", R"({"app":"velmora","proxy_port":"1080","kabel":{}})", false},
      {"kabel missing", R"({"app":"velmora","proxy_port":1080})", false},
      {"kabel null", R"({"app":"velmora","proxy_port":1080,"kabel":null})", false},
      {"app as number", R"({"app":7,"proxy_port":1080,"kabel":{}})", false},
      {"zustand null", mit(R"(,"zustand":null)"), true},
      {"zustand as number", mit(R"(,"zustand":1)"), false},
      {"anfrage without name", R"({"app":"velmora","proxy_port":1,"kabel":{"anfrage":{"id":"a"}}})", false},
      {"status null", mit(R"(,"status":null)"), true},
      {"status empty", mit(R"(,"status":{})"), true},
      {"status as array", mit(R"(,"status":[])"), false},
      {"one bad guest rejects all",
       mit(R"(,"status":{"guests":[{"IP":"a","BytesUp":1,"BytesDown":2},{"IP":"b","BytesUp":"1","BytesDown":2}]})"),
       false},
      {"healthy as 1", mit(R"(,"status":{"paths":[{"iface":"wifi","healthy":1,"rtt_ms":3}]})"), false},
      {"rtt_ms integral is a float", mit(R"(,"status":{"paths":[{"iface":"wifi","healthy":true,"rtt_ms":3}]})"), true},
      {"rtt_ms out of double range", mit(R"(,"status":{"paths":[{"iface":"wifi","healthy":true,"rtt_ms":1e400}]})"),
       false},
      {"funkloecher with fraction", mit(R"(,"status":{"funkloecher":1.5})"), false},
      {"alles as text", mit(R"(,"status":{"alles":"true"})"), false},
      {"unknown keys everywhere",
       R"({"app":"velmora","neu":1,"proxy_port":1,"kabel":{"x":[],"gast":{"id":"i","name":"n","y":0}},)"
       R"("status":{"z":{},"paths":[{"iface":"wifi","healthy":true,"rtt_ms":1,"w":"?"}]}})",
       true},
  };
  for (const auto& f : faelle) {
    EXPECT_EQ(dekodiereAntwort(f.koerper).has_value(), f.angenommen) << f.was;
  }
}

// Optional fields must tell an explicit null, an absent key and a present value apart. The int64
// extremes must survive unchanged.
TEST(AntwortDekodieren, FieldsAndAbsenceKeptApart) {
  auto a = dekodiereAntwort(
      R"({"app":"velmora","proxy_port":1080,"zustand":"Erlaubt","kabel":{"anfrage":null,"gast":{"id":"i","name":"Mac"}},)"
      R"("status":{"paths":[{"iface":"cellular","healthy":false,"rtt_ms":12.5,"rtt_ruhe_ms":null}],)"
      R"("funkloecher":-9223372036854775808,"gerettet":9223372036854775807}})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->zustand, "Erlaubt");
  EXPECT_FALSE(a->kabel.anfrage);
  ASSERT_TRUE(a->kabel.gast);
  EXPECT_EQ(a->kabel.gast->name, "Mac");
  ASSERT_TRUE(a->status);
  // alles and guests were absent inside a present status, so both stay empty.
  EXPECT_FALSE(a->status->alles);
  EXPECT_FALSE(a->status->guests);
  ASSERT_EQ(a->status->paths->size(), 1u);
  EXPECT_DOUBLE_EQ((*a->status->paths)[0].rtt_ms, 12.5);
  EXPECT_FALSE((*a->status->paths)[0].rtt_ruhe_ms);
  EXPECT_EQ(a->status->funkloecher, INT64_MIN);
  EXPECT_EQ(a->status->gerettet, INT64_MAX);
}

// Sums BytesUp and BytesDown of every guest whose IP is "kabel:" plus the name: 1+2+10+20 = 33,
// and the other entry's 100 is ignored.
TEST(KabelBytes, SumsEveryEntryOfThisMacAndSaturates) {
  auto a = dekodiereAntwort(mit(
      R"(,"status":{"guests":[{"IP":"kabel:Mac","BytesUp":1,"BytesDown":2},{"IP":"kabel:Anderer","BytesUp":50,"BytesDown":50},)"
      R"({"IP":"kabel:Mac","BytesUp":10,"BytesDown":20}]})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(kabelBytes(*a, "Mac"), 33);
  EXPECT_EQ(kabelBytes(*a, "Niemand"), 0);
  // A missing status gives zero rather than failing.
  EXPECT_EQ(kabelBytes(*dekodiereAntwort(kGut), "Mac"), 0);

  // INT64_MAX plus INT64_MAX would overflow; the sum must stop at INT64_MAX.
  auto riesig = dekodiereAntwort(mit(
      R"(,"status":{"guests":[{"IP":"kabel:Mac","BytesUp":9223372036854775807,"BytesDown":9223372036854775807}]})"));
  ASSERT_TRUE(riesig);
  EXPECT_EQ(kabelBytes(*riesig, "Mac"), INT64_MAX);
}

// Compares parsed JSON to check structure and non-ASCII text. It then compares a literal to pin
// the exact compact form, with no spaces and an empty vpn array.
TEST(Registrierung, CompactBodyWithTheThreeKeys) {
  auto j = nlohmann::json::parse(registrierung("id-1", "Jörgs Mac", {"10.0.0.1:51820"}));
  EXPECT_EQ(j, (nlohmann::json{{"id", "id-1"}, {"name", "Jörgs Mac"}, {"vpn", {"10.0.0.1:51820"}}}));
  EXPECT_EQ(registrierung("a", "b", {}), R"({"id":"a","name":"b","vpn":[]})");
}

}  // namespace
}  // namespace velmora
