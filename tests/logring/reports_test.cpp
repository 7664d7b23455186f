/*
 * Checks how a report is put together and when one may pass. The process-wide context holds the
 * system texts, server and on/off switch; the builders copy its texts into a report and sanitise
 * the message. ReportGate then limits reports by repeat and by session, and BurstWindow tells when
 * five events fall close together. Both work on instants handed in by the tests, so no test waits
 * for real time.
 */
#include "logring/reports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zarnu::logring {
namespace {

using namespace std::chrono_literals;

// The context is process-wide: each test starts from known texts.
class ReportContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_report_system("unknown", "unknown");
    set_report_server("");
    set_reports_enabled(true);
  }
  // Puts the known texts back, so that tests outside this fixture do not see what the last one
  // set.
  void TearDown() override { SetUp(); }
};

TEST_F(ReportContextTest, StoresTheServerWithoutTrailingSlashes) {
  set_report_server("https://chat.example//");
  EXPECT_EQ(report_context().server, "https://chat.example");
  // Only slashes at the end are removed; the path itself stays.
  set_report_server("https://chat.example/path/");
  EXPECT_EQ(report_context().server, "https://chat.example/path");
}

TEST_F(ReportContextTest, AddsEncoderNamesOnceToAGpuText) {
  set_report_system("Debian 12", "Intel 8086:46a6 (i915)");
  add_encoders("");
  EXPECT_EQ(report_context().gpu, "Intel 8086:46a6 (i915)");
  // The first encoder name is appended to the GPU text and later ones are ignored, so "vaapi"
  // leaves no trace until set_report_system replaces the text.
  add_encoders("openh264");
  add_encoders("vaapi");
  EXPECT_EQ(report_context().gpu, "Intel 8086:46a6 (i915) \u00b7 encoders: openh264");
  // A new system text takes encoder names again.
  set_report_system("Debian 12", "AMD");
  add_encoders("vaapi");
  EXPECT_EQ(report_context().gpu, "AMD \u00b7 encoders: vaapi");
  EXPECT_EQ(report_context().os, "Debian 12");
}

TEST_F(ReportContextTest, TryCopyMatchesTheContext) {
  set_reports_enabled(false);
  const auto copy = try_report_context();
  // The copy may be absent, so this has to hold before it is dereferenced below.
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, report_context());
  EXPECT_FALSE(copy->reports_enabled);
  EXPECT_EQ(copy->client_version, "0.108.0");
}

// "ab ab ab…" of exactly n characters, not ending in a space; the sanitiser keeps it.
std::string words_of(std::size_t n) {
  // n must be at least 1, since back() needs a character. For 300 the last character would be a
  // space and becomes "c"; 301 ends in "a" and is left alone.
  std::string out;
  while (out.size() < n) out += "ab ";
  out.resize(n);
  if (out.back() == ' ') out.back() = 'c';
  return out;
}

// From here on this fixed context hides the process-wide function of the same name. It has to stay
// below the fixture tests above, which read the real context.
ReportContext report_context() {
  return {.client_version = "0.108.0", .os = "Debian 12", .gpu = "Intel", .server = "s"};
}

TEST(ReportBuilders, ErrorSanitisesItsMessage) {
  const std::vector<std::string> log = {"l1", "l2"};
  const auto report = error_report(report_context(), "voice-link", "peer 10.0.0.1 lost", log);
  EXPECT_EQ(report.kind, ReportKind::Error);
  EXPECT_EQ(report.client_version, "0.108.0");
  EXPECT_EQ(report.os, "Debian 12");
  EXPECT_EQ(report.gpu, "Intel");
  EXPECT_EQ(report.context, "voice-link");
  EXPECT_EQ(report.message, "peer <ip> lost");
  EXPECT_EQ(report.log, log);

  // One sensitive word, in whatever case it is here, hides the whole message and not just the
  // word.
  EXPECT_EQ(error_report(report_context(), "c", "bad Token given", {}).message,
            "error (message hidden)");
  // 400 spaces are more than the 300 characters kept, so the text survives only because leading
  // space is trimmed before the cut.
  EXPECT_EQ(error_report(report_context(), "c", std::string(400, ' ') + "ab ab", {}).message,
            "ab ab");
  // The 300th character is a space and is expected in the result: nothing is trimmed after the
  // cut.
  EXPECT_EQ(error_report(report_context(), "c", words_of(301), {}).message,
            words_of(301).substr(0, 300));
}

TEST(ReportBuilders, SummaryKeepsVisibleLines) {
  struct Case {
    std::string text;
    std::string message;
  };
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += words_of(300) + "\n";
  // Each line is judged by itself: hidden and blank ones are dropped and CR LF becomes LF. The
  // fixed text appears only when no line is left.
  const Case cases[] = {
      {"call summary\r\nloss 2%\r\njitter 30 ms", "call summary\nloss 2%\njitter 30 ms"},
      {"one\nsession token x\n\n   \ntwo\n", "one\ntwo"},
      {"token\npassword\n", "error (message hidden)"},
      {"", "error (message hidden)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(summary_report(report_context(), "voice-call", c.text, {}).message, c.message)
        << c.text;

  const auto cut = summary_report(report_context(), "voice-call", twenty, {}).message;
  EXPECT_EQ(cut.size(), 2000u);
  // Six lines take 6 x 301 = 1806 characters, which leaves 194 for the seventh.
  EXPECT_EQ(cut, twenty.substr(0, 2000));
  // 6 whole lines of 300 and their 6 line feeds: the cut falls inside the seventh line.
  EXPECT_EQ(std::count(cut.begin(), cut.end(), '\n'), 6);
}

TEST(ReportBuilders, FillsOnlyUnknownSystemTexts) {
  auto kept = error_report(report_context(), "c", "m", {});
  kept.os = "unknown";
  kept.gpu = "Old GPU";
  auto filled = fill_unknown_system(kept, report_context());
  EXPECT_EQ(filled.os, "Debian 12");
  EXPECT_EQ(filled.gpu, "Old GPU");
  EXPECT_EQ(filled.message, "m");
  // The comparison is exact: with a capital letter the text counts as known and is kept.
  kept.os = "Unknown";
  kept.gpu = "unknown";
  filled = fill_unknown_system(kept, report_context());
  EXPECT_EQ(filled.os, "Unknown");
  EXPECT_EQ(filled.gpu, "Intel");
}

// A clock the test moves by hand.
class ReportGateTest : public ::testing::Test {
 protected:
  // Declared before gate_, so it is initialised before the gate that reads it through its clock.
  Instant now_{};
  ReportGate gate_{[this] { return now_; }};
};

TEST_F(ReportGateTest, RepeatsPassAfter600Seconds) {
  struct Step {
    std::chrono::milliseconds advance;
    std::string_view context;
    std::string_view message;
    bool allowed;
  };
  // Repeats are matched by context and first line of the message. A refused report does not
  // restart the 600 s: the one at 599 s is refused, and the one at 600 s still passes.
  const Step steps[] = {
      {0s, "voice-link", "ice failed\nwith peer 3", true},
      {0s, "voice-link", "ice failed\nwith peer 4", false},  // same first line
      {0s, "voice-link", "ice failed\r\nother", false},      // CR LF ends the same line
      {0s, "stream", "ice failed", true},                    // another context
      {599s, "voice-link", "ice failed", false},
      {999ms, "voice-link", "ice failed", false},  // 599.999 s: not 600 whole seconds
      {1ms, "voice-link", "ice failed", true},     // 600 s: passes, restarts the 600 s
      {599s, "voice-link", "ice failed", false},
      {1s, "voice-link", "ice failed", true},
      {0s, "voice-link", "ice failed\r", true},  // a CR without LF is part of the line
  };
  for (const auto& step : steps) {
    // The steps are relative, so each one builds on the time reached by the step before.
    now_ += step.advance;
    EXPECT_EQ(gate_.allow(step.context, step.message), step.allowed)
        << step.context << " / " << step.message << " at "
        << std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count();
  }
}

TEST_F(ReportGateTest, TenReportsPassInOneSession) {
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(gate_.allow("c", "message " + std::to_string(i)));
  EXPECT_FALSE(gate_.allow("c", "message 10"));
  // An hour is well past the 600 s for repeats, but the limit of ten does not expire with time or
  // depend on the context.
  now_ += 3600s;
  EXPECT_FALSE(gate_.allow("other", "anything"));

  ReportGate next_session([this] { return now_; });
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(next_session.allow("c", "message " + std::to_string(i)));
  EXPECT_FALSE(next_session.allow("c", "message 10"));
}

TEST_F(ReportGateTest, RefusedRepeatsDoNotCount) {
  EXPECT_TRUE(gate_.allow("c", "same"));
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(gate_.allow("c", "same"));
  // With "same" these nine make ten, so twenty refusals used up none of the limit.
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(gate_.allow("c", "other " + std::to_string(i)));
  EXPECT_FALSE(gate_.allow("c", "other 10"));
}

TEST(BurstWindowTest, FiresOnceForFiveWithin120Seconds) {
  struct Step {
    std::chrono::milliseconds at;
    bool fires;
  };
  // The second group has five instants within 4 s and still does not fire: one window reports a
  // burst a single time.
  const Step steps[] = {
      {0s, false},   {30s, false},  {60s, false},
      {90s, false},  {120s, true},  // five within 120 s: the first is exactly 120 s old and stays
      {121s, false},                // a sixth
      {500s, false}, {501s, false}, {502s, false},
      {503s, false}, {504s, false},  // later burst
  };
  BurstWindow window;
  for (const auto& step : steps)
    EXPECT_EQ(window.record(Instant{} + step.at), step.fires) << step.at.count();
}

TEST(BurstWindowTest, InstantsMoreThan120SecondsOldDrop) {
  BurstWindow window;
  const auto start = Instant{} + 1000s;
  // Four instants are not enough to fire; after the first has dropped, the one at 120.001 s only
  // brings the number back to four. The last call then makes five, at 30, 60, 90, 100 and 120.001
  // s.
  for (auto at : {0ms, 30000ms, 60000ms, 90000ms}) EXPECT_FALSE(window.record(start + at));
  // The first instant is 120.001 s old now: four remain.
  EXPECT_FALSE(window.record(start + 120001ms));
  // One later than the others counts as 0 s old.
  EXPECT_TRUE(window.record(start + 100000ms));
}

}  // namespace
}  // namespace zarnu::logring
