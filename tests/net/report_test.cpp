/*
 * Writes a fixed NewReport to JSON and reads JSON back, pinning the exact text, the accepted
 * spellings and the refusal reasons. sample() and SAMPLE_TEXT are one report in its two forms and
 * must be changed together: the writing tests compare against the text, and one reading test
 * starts from the text and compares against the value. The remaining tests feed hand-written JSON
 * to json::from_text or look up field names directly.
 */
#include "net/report.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zarnu::net::api {
namespace {

// The values cover what the writer has to escape, a quote, a backslash, a newline, a tab and the
// control byte 0x01, and text it leaves as UTF-8.
NewReport sample() {
  return {.kind = ReportKind::Panic,
          .client_version = "0.108.0",
          .os = "Debian 12",
          .gpu = "Intel \u00b7 encoders: h264",
          .context = "thread zarnu-voice",
          .message = "say \"hi\"\\ now\n\ttab\x01",
          .log = {"line one", "l\u00e9gne deux"}};
}

constexpr std::string_view SAMPLE_TEXT =
    R"({"kind":"panic","client_version":"0.108.0","os":"Debian 12",)"
    "\"gpu\":\"Intel \u00b7 encoders: h264\",\"context\":\"thread zarnu-voice\","
    R"("message":"say \"hi\"\\ now\n\ttab\u0001","log":["line one",)"
    "\"l\u00e9gne deux\"]}";

TEST(NewReportJson, WritesCompactObjectWithKeysInOrder) {
  EXPECT_EQ(NewReport::serialize(sample()), SAMPLE_TEXT);

  auto error = sample();
  error.kind = ReportKind::Error;
  error.log.clear();
  EXPECT_TRUE(NewReport::serialize(error).starts_with(R"({"kind":"error",)"));
  EXPECT_TRUE(NewReport::serialize(error).ends_with(R"("log":[]})"));
}

TEST(NewReportJson, ReportFieldGoesIntoAnOpenObject) {
  json::Writer w;
  w.begin_object().key("server").string("https://chat.example");
  // Adds the key and the report object but no braces around them, so the caller has to open and
  // close the enclosing object.
  serialize_report_field(w, sample());
  w.end_object();
  EXPECT_EQ(w.text(), std::string(R"({"server":"https://chat.example","report":)") +
                          std::string(SAMPLE_TEXT) + "}");
}

TEST(NewReportJson, ReadsWhatItWrites) {
  json::Reader reader(SAMPLE_TEXT);
  auto back = NewReport::deserialize(reader);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, sample());
}

TEST(NewReportJson, ReadsAnyKeyOrderUnknownKeysAndTheArrayForm) {
  const auto expected = NewReport{.kind = ReportKind::Error,
                                  .client_version = "v",
                                  .os = "o",
                                  .gpu = "g",
                                  .context = "c",
                                  .message = "m",
                                  .log = {"a"}};
  // The second text spells the kind as an object with a null value. The third gives the values
  // without keys, so they must come in the order in which the fields are declared.
  const std::string_view texts[] = {
      R"({"log":["a"],"message":"m","extra":{"x":[1,2]},"context":"c","gpu":"g","os":"o",)"
      R"("client_version":"v","kind":"error"})",
      R"({"kind":{"error":null},"client_version":"v","os":"o","gpu":"g","context":"c",)"
      R"("message":"m","log":["a"]})",
      R"(["error","v","o","g","c","m",["a"]])",
  };
  for (const auto text : texts) {
    auto back = json::from_text<NewReport>(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message;
    EXPECT_EQ(*back, expected) << text;
  }
}

TEST(NewReportJson, RefusesIncompleteOrMistypedReports) {
  struct Case {
    std::string_view text;
    std::string_view reason;
  };
  // Faults are reported as they are met: a repeated or unknown kind is refused before the other
  // absent fields count as missing.
  const Case cases[] = {
      {R"({"kind":"panic","client_version":"v","os":"o","gpu":"g","context":"c","message":"m"})",
       "missing field `log`"},
      {R"({"kind":"panic","kind":"error"})", "duplicate field `kind`"},
      {R"({"kind":"fatal"})", "unknown variant, expected `panic` or `error`"},
      {R"({"kind":"panic","client_version":null})", "invalid type: null, expected a string"},
      {R"({"kind":"panic","client_version":"v","os":"o","gpu":"g","context":"c",)"
       R"("message":"m","log":["a",3]})",
       "invalid type: integer `3`, expected a string"},
      {R"(["panic","v","o","g","c","m"])",
       "invalid length 6, expected struct NewReport with 7 elements"},
      {R"("panic")", "invalid type: string, expected struct NewReport"},
  };
  for (const auto& c : cases) {
    auto back = json::from_text<NewReport>(c.text);
    ASSERT_FALSE(back) << c.text;
    EXPECT_EQ(back.error().reason, c.reason) << c.text;
  }
}

TEST(NewReportJson, MatchesFieldKeys) {
  const std::string_view keys[] = {"kind",    "client_version", "os", "gpu",
                                   "context", "message",        "log"};
  for (std::size_t i = 0; i < std::size(keys); ++i)
    EXPECT_EQ(NewReport::match_field(keys[i]), i) << keys[i];
  EXPECT_EQ(NewReport::match_field("Kind"), std::nullopt);
  EXPECT_EQ(NewReport::match_field("server"), std::nullopt);
}

}  // namespace
}  // namespace zarnu::net::api
