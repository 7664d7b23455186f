// The health history: which seconds are bad, the episode sequences with their events, the
// texts of a second, a report and the telemetry, and the report's cut at 2,000 characters.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "text/unicode.hpp"
#include "viewer/health/history.hpp"

namespace zarnu::viewer::health {
namespace {

ViewerSecond good() {
  ViewerSecond s;
  s.packets = s.expected = 100;
  s.frames = s.decoded = 30;
  s.kbps = 4000;
  s.delay_ms = 80;
  s.width = 1280;
  s.height = 720;
  return s;
}

ViewerSecond bad() {
  ViewerSecond s = good();
  // 20 lost of 100 expected is a 20 % share, and packets falls to 80 so that received and lost
  // still add up to expected. No frame is dropped: the second is bad through its packets alone.
  s.lost = 20;
  s.packets = 80;
  return s;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (;;) {
    const auto at = text.find('\n', from);
    // Without a further line break at is npos, and at - from is a huge count that substr cuts to
    // the end of the text. So n breaks give n + 1 lines, and an empty text gives one empty line.
    lines.push_back(text.substr(from, at - from));
    if (at == std::string::npos) return lines;
    from = at + 1;
  }
}

// Missing is recovered plus lost. The share counts from 20 expected packets on: 10 missing of 19
// make no bad second, 1 of 20 does.
TEST(HealthSecond, BadByADroppedFrameOrAShareOfAtLeastTwentyExpected) {
  struct Case {
    std::uint64_t expected, recovered, lost, late, dropped;
    bool bad;
  };
  const Case cases[] = {
      {19, 5, 5, 0, 0, false},    // too few expected for the share test
      {20, 1, 0, 0, 0, true},     // 5 %
      {100, 1, 1, 0, 0, false},   // 2 %
      {100, 2, 1, 0, 0, true},    // 3.0 %
      {100, 0, 0, 50, 0, false},  // late packets are not missing
      {0, 0, 0, 0, 1, true},      // one dropped frame
  };
  for (const Case& c : cases) {
    ViewerSecond s;
    s.expected = c.expected;
    s.recovered = c.recovered;
    s.lost = c.lost;
    s.late = c.late;
    s.dropped = c.dropped;
    EXPECT_EQ(is_bad(s), c.bad) << c.expected << " expected, " << missing(s) << " missing";
  }
}

// Which events each second of a run gives, by kind; Line and Telemetry are left out.
struct Marks {
  std::set<std::uint32_t> started;
  std::map<std::uint32_t, std::string> reports;
  std::map<std::uint32_t, event::Ended> ended;
};

Marks run(const std::set<std::uint32_t>& bad_seconds, std::uint32_t seconds) {
  HealthHistory history;
  Marks marks;
  // Seconds count from 1, as the history numbers its own rows, so the sets passed in and the keys
  // in Marks speak of the same seconds.
  for (std::uint32_t second = 1; second <= seconds; ++second) {
    for (const auto& e : history.push_second(bad_seconds.contains(second) ? bad() : good(), {})) {
      if (std::holds_alternative<event::Started>(e)) marks.started.insert(second);
      if (const auto* r = std::get_if<event::Report>(&e)) marks.reports[second] = r->text;
      if (const auto* d = std::get_if<event::Ended>(&e)) marks.ended[second] = *d;
    }
  }
  return marks;
}

std::set<std::uint32_t> seconds(std::uint32_t from, std::uint32_t to) {
  std::set<std::uint32_t> out;
  for (std::uint32_t s = from; s <= to; ++s) out.insert(s);
  return out;
}

// An episode opens at its first bad second and ends at the fifth good one in a row. Ended holds
// the span from the first to the last bad second, then the number of bad ones: for 1 and 5 that is
// {5, 2}, at second 5 + 5 = 10. A report needs five bad seconds in a row, so 1 to 4 and 6 to 9
// give none although eight are bad.
TEST(HealthEpisodes, FollowTheSequencesOfBadSeconds) {
  struct Case {
    const char* name;
    std::set<std::uint32_t> bad;
    std::uint32_t length;
    std::set<std::uint32_t> started;
    std::set<std::uint32_t> reported;
    std::map<std::uint32_t, event::Ended> ended;
  };
  // The seventy bad seconds show the other trigger: the report comes at second 60 while the
  // episode goes on, and the end at 75 brings no further one.
  const Case cases[] = {
      {"two bad seconds then quiet", {1, 2}, 12, {1}, {}, {{7, {2, 2}}}},
      {"a gap of four keeps the episode", {1, 5}, 12, {1}, {}, {{10, {5, 2}}}},
      {"five bad seconds", seconds(1, 5), 12, {1}, {10}, {{10, {5, 5}}}},
      {"seventy bad seconds", seconds(1, 70), 80, {1}, {60}, {{75, {70, 70}}}},
      {"two episodes, both reported",
       [] {
         auto s = seconds(1, 5);
         s.merge(seconds(20, 26));
         return s;
       }(),
       40,
       {1, 20},
       {10, 31},
       {{10, {5, 5}}, {31, {7, 7}}}},
      {"short runs never report", {1, 2, 3, 4, 6, 7, 8, 9}, 20, {1}, {}, {{14, {9, 8}}}},
  };
  for (const Case& c : cases) {
    const Marks marks = run(c.bad, c.length);
    EXPECT_EQ(marks.started, c.started) << c.name;
    std::set<std::uint32_t> reported;
    for (const auto& [second, text] : marks.reports) reported.insert(second);
    EXPECT_EQ(reported, c.reported) << c.name;
    EXPECT_EQ(marks.ended, c.ended) << c.name;
  }
}

TEST(HealthEpisodes, OneSecondsEventsComeInTheirOrder) {
  HealthHistory history;
  std::vector<std::size_t> kinds;
  for (int second = 1; second <= 10; ++second) {
    const auto events = history.push_second(second <= 5 ? bad() : good(), {});
    if (second == 1) {
      ASSERT_EQ(events.size(), 2u);
      EXPECT_TRUE(std::holds_alternative<event::Started>(events[0]));
      EXPECT_TRUE(std::holds_alternative<event::Line>(events[1]));
    }
    // Second 10 is both the fifth good second after the bad run and a tenth second, so the end,
    // its report and the telemetry fall together. The kinds are variant indexes, so reordering the
    // variant's types changes the expected numbers.
    if (second == 10)
      for (const auto& e : events) kinds.push_back(e.index());
  }
  // Line, Report, Ended, Telemetry.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{1, 2, 3, 4}));
  // A good second outside an episode has no line.
  EXPECT_TRUE(history.push_second(good(), {}).empty());
}

TEST(HealthTexts, ASecondsLineNamesItsCounts) {
  ViewerSecond s = bad();
  s.recovered = 3;
  s.late = 2;
  s.dropped = 1;
  s.keyframe_requests = 1;
  s.queue = 4;
  HealthHistory history;
  auto events = history.push_second(s, {});
  // In the second that opens an episode Started comes first, so the line is at index 1. Missing is
  // 3 recovered + 20 lost = 23; the 2 late packets are listed but not added.
  EXPECT_EQ(std::get<event::Line>(events.at(1)).text,
            "viewer loss second: expected 100 missing 23 (23.0%) recovered 3 lost 20 late 2, "
            "frames 30 dropped 1 decoded 30, keyframe requests 1, queue 4, delay 80 ms, 4000 kbps");
  s.waiting_for_keyframe = true;
  s.expected = 30;
  s.recovered = 1;
  s.lost = 0;
  // The episode is already open, so no Started comes and the line moves to index 0. 1 missing of
  // 30 is 3.33 %, written as 3.3.
  events = history.push_second(s, {});
  EXPECT_EQ(std::get<event::Line>(events.at(0)).text,
            "viewer loss second: expected 30 missing 1 (3.3%) recovered 1 lost 0 late 2, "
            "frames 30 dropped 1 decoded 30, keyframe requests 1, queue 4, waiting for a "
            "keyframe, delay 80 ms, 4000 kbps");
}

TEST(HealthTexts, AReportListsTheEpisodeFromFiveSecondsBeforeItsStart) {
  // Good seconds 1 and 2, bad 3 to 7: the report comes with the end at second 12.
  HealthHistory history;
  const WatchContext context{"bo", "H.264", "direct udp", true};
  std::string report;
  for (std::uint32_t second = 1; second <= 12; ++second) {
    ViewerSecond s = second >= 3 && second <= 7 ? bad() : good();
    if (second == 5) s.waiting_for_keyframe = true;
    for (const auto& e : history.push_second(s, context))
      if (const auto* r = std::get_if<event::Report>(&e)) report = r->text;
  }
  const auto lines = split(report);
  // The history begins two seconds before the episode, so there are two rows ahead of it instead
  // of five: -2 to +9 make 12 rows after 3 header lines.
  ASSERT_EQ(lines.size(), 15u) << report;
  EXPECT_EQ(lines[0],
            "viewer loss: watching bo · H.264 1280×720 · 4000 kbps · delay 80 ms (auto) · "
            "direct udp");
  // The 10 s run from second 3 to the end at second 12, quiet seconds included: 5 × 20 missing of
  // 10 × 100 expected. The two seconds before the start are listed as rows but not counted here.
  EXPECT_EQ(lines[1],
            "episode: 10 s, 5 bad (longest run 5), missing 100 of 1000 packets (10.0%), "
            "recovered 0, lost 100, frames dropped 0, keyframe requests 0");
  EXPECT_EQ(lines[2], "t exp miss rec lost late frm drop dec kreq q w dly kbps");
  EXPECT_EQ(lines[3], "-2 100 0 0 0 0 30 0 30 0 0 - 80 4000");
  EXPECT_EQ(lines[5], "+0 100 20 0 20 0 30 0 30 0 0 - 80 4000");
  EXPECT_EQ(lines[7], "+2 100 20 0 20 0 30 0 30 0 0 w 80 4000");
  EXPECT_EQ(lines[14], "+9 100 0 0 0 0 30 0 30 0 0 - 80 4000");
}

TEST(HealthTexts, AnEmptyContextReadsAsUnknown) {
  HealthHistory history;
  std::string report;
  for (int second = 1; second <= 10; ++second)
    for (const auto& e : history.push_second(second <= 5 ? bad() : good(), {}))
      if (const auto* r = std::get_if<event::Report>(&e)) report = r->text;
  // Size, rate and delay still appear, because they come from the seconds and not from the
  // context.
  EXPECT_EQ(split(report).at(0),
            "viewer loss: watching ? · ? 1280×720 · 4000 kbps · delay 80 ms · route unknown");
}

TEST(HealthTexts, TelemetryEveryTenSecondsOverTheNewestTen) {
  HealthHistory history;
  const WatchContext context{"bo", "AV1", "", false};
  std::vector<std::string> telemetry;
  for (std::uint32_t second = 1; second <= 20; ++second) {
    // The first ten seconds lose 200 packets and the next ten none, so "missing 0" in the second
    // text shows that its window does not reach back past second 11.
    ViewerSecond s = second <= 10 ? bad() : good();
    s.late = 1;
    s.errors = second == 20 ? 2 : 0;
    s.late_frames = 1;
    s.queue = second;
    // Nine values of 4,000 and one of 4,009 average 4,000.9, and the text must say 4000: neither
    // the newest value nor a mean rounded up would pass.
    s.kbps = second == 20 ? 4009 : 4000;
    s.waiting_for_keyframe = second == 19;
    for (const auto& e : history.push_second(s, context))
      if (const auto* t = std::get_if<event::Telemetry>(&e)) telemetry.push_back(t->text);
  }
  ASSERT_EQ(telemetry.size(), 2u);
  EXPECT_EQ(
      telemetry[1],
      "viewer telemetry 10s: packets 1000 expected 1000 missing 0 (0.0%) recovered 0 lost 0 "
      "late 10, frames 300 decoded 300 dropped 0 errors 2, keyframe requests 0, late frames "
      "10, queue up to 20, waiting for a keyframe 1 s, delay 80 ms, 4000 kbps, route unknown");
  EXPECT_NE(telemetry[0].find("missing 200 (20.0%)"), std::string::npos) << telemetry[0];
}

TEST(HealthHistoryRows, KeepsTheLast120Seconds) {
  HealthHistory history;
  for (int i = 0; i < 130; ++i) history.push_second(good(), {});
  // 130 pushed seconds leave 11 to 130. A row keeps the number it got when pushed; dropping the
  // oldest does not renumber the rest.
  ASSERT_EQ(history.rows().size(), HISTORY_SECONDS);
  EXPECT_EQ(history.rows().front().second, 11u);
  EXPECT_EQ(history.rows().back().second, 130u);
}

TEST(HealthReportCut, CountsCharactersNotBytes) {
  const std::vector<std::string> headers{"h1", "h2", "h3"};
  std::string row;
  for (int i = 0; i < 99; ++i) row += "é";  // 99 characters, 198 bytes
  // 6 + 15 × 99 characters and 17 line breaks: under the limit though over it in bytes.
  const std::vector<std::string> fits(15, row);
  const std::string whole = cut_report(headers, fits);
  // The text has 1,508 characters but 2,993 bytes, so a cut that went by size() would have dropped
  // rows here.
  EXPECT_GT(whole.size(), REPORT_MAX_CHARS);
  EXPECT_EQ(split(whole).size(), 18u);

  std::vector<std::string> rows;
  // 2 × 97 bytes end on a whole "é". With its two digits a row has 99 characters, 100 with the
  // line break, and the digits tell which rows were kept.
  for (int i = 0; i < 30; ++i) rows.push_back(row.substr(0, 2 * 97) + fmt::format("{:02}", i));
  const auto lines = split(cut_report(headers, rows));
  // The headers and 11 rows (1,111 with the "…" line), then 8 rows of 100 fit in 2,000.
  ASSERT_EQ(lines.size(), 3u + 11u + 1u + 8u);
  EXPECT_EQ(lines[13], rows[10]);
  EXPECT_EQ(lines[14], "…");
  // Eight more rows add 799 characters, the last having no break: 1,910 in all. A ninth would make
  // 2,010, so rows 11 to 21 are left out.
  EXPECT_EQ(lines[15], rows[22]);
  EXPECT_EQ(lines.back(), rows[29]);
}

TEST(HealthReportCut, KeepsTheHeadersAndFirstRowsWhateverTheirLength) {
  // This header alone is over the limit, so no row from the end fits. Headers and the first 11
  // rows are kept whole, and the result is then longer than the limit.
  const std::vector<std::string> headers{std::string(2500, 'x'), "h2", "h3"};
  const std::vector<std::string> rows(20, "+0 1 2 3");
  const auto lines = split(cut_report(headers, rows));
  ASSERT_EQ(lines.size(), 3u + 11u + 1u);
  EXPECT_EQ(lines[0], headers[0]);
  EXPECT_EQ(lines.back(), "…");
}

TEST(HealthReportCut, ALongEpisodeOfANonAsciiStreamerIsCutInItsMiddle) {
  HealthHistory history;
  const WatchContext context{"Zoë 🎮 Ærøskøbing", "H.264", "relay turn udp", false};
  std::string report;
  for (std::uint32_t second = 1; second <= 60; ++second) {
    ViewerSecond s = bad();
    s.expected = 123456789;
    s.lost = 23456789;
    s.packets = 100000000;
    for (const auto& e : history.push_second(s, context))
      if (const auto* r = std::get_if<event::Report>(&e)) report = r->text;
  }
  // The report comes at second 60 with the episode still open. It began at second 1, so no rows
  // come before +0 and the last is +59.
  ASSERT_FALSE(report.empty());
  const auto lines = split(report);
  EXPECT_LE(text::count_chars(report), REPORT_MAX_CHARS);
  EXPECT_EQ(lines[0].rfind("viewer loss: watching Zoë 🎮 Ærøskøbing · H.264 1280×720", 0), 0u);
  EXPECT_EQ(lines[3].rfind("+0 ", 0), 0u);
  EXPECT_EQ(lines[13].rfind("+10 ", 0), 0u);
  EXPECT_EQ(lines[14], "…");
  EXPECT_EQ(lines.back().rfind("+59 ", 0), 0u);
  // One more row from the end would not have fitted.
  const std::size_t row_chars = text::count_chars(lines.back()) + 1;
  // The rows left out have two-digit offsets and the same counts as the last row, so its length is
  // also that of the next row the cut turned away.
  EXPECT_GT(text::count_chars(report) + 1 + row_chars, REPORT_MAX_CHARS);
}

}  // namespace
}  // namespace zarnu::viewer::health
