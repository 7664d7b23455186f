/*
 * Tests the tracker that takes one second of stream counters and an optional verdict per tick and
 * gives back episode items: a start, an end and, for some kinds, a text report. Seconds feeds the
 * tracker and keeps what each tick gave, so the tests can check the items and the tick they came
 * on. Ticks count from 1, while report rows count from the episode's first tick as +0. The tests
 * read a report as lines: four of heading, then one row per second, unless the length limit leaves
 * some out.
 */
#include "stream/starve/drop_tracker.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "text/unicode.hpp"

namespace zarnu::stream::starve {
namespace {

using K = VerdictKind;

// A second at full rate with nothing dropped. Tests start from it and change just the fields they
// are about.
StreamSecond calm_second() {
  StreamSecond s;
  s.foreground = "game.exe";
  s.display = {.refresh_known = true, .refresh_hz = 60};
  s.codec = "H.264";
  s.captured = s.encoded = s.sent = 60;
  s.offered = 60;
  s.delay_avg_ms = 1;
  s.delay_max_ms = 2;
  s.encode_avg_ms = 2;
  s.encode_max_ms = 3;
  s.kbps = 6000;
  s.target_fps = 60;
  s.width = 1920;
  s.height = 1080;
  s.viewers = 1;
  return s;
}

// These texts appear in the second heading line of a report, as source, encoder and boost.
const DropContext CONTEXT{"window", "OpenH264", "off"};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A newline at the very end adds no empty line, so lines.back() is the last row with or without
  // one.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs a tracker through seconds; keeps every tick's items.
struct Seconds {
  DropTracker tracker;
  // A tick without news leaves an empty list, which keeps index and tick in step.
  std::vector<std::vector<DropItem>> items;  // items[t - 1] for tick t

  void calm(int n) { seconds(n, std::nullopt); }
  // The tracker keeps its state between calls, so calls in a row make one unbroken run of time.
  void seconds(int n, std::optional<Verdict> verdict, StreamSecond s = calm_second()) {
    for (int i = 0; i < n; ++i) items.push_back(tracker.tick(s, verdict, CONTEXT));
  }
  // Every item with the tick it came on.
  std::vector<std::pair<int, DropItem>> all() const {
    std::vector<std::pair<int, DropItem>> out;
    for (std::size_t t = 0; t < items.size(); ++t)
      for (const auto& item : items[t]) out.emplace_back(static_cast<int>(t) + 1, item);
    return out;
  }
  // The text of each report with its tick; starts and ends are passed over.
  std::vector<std::pair<int, std::string>> reports() const {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& [t, item] : all())
      if (const auto* r = std::get_if<DropReport>(&item)) out.emplace_back(t, r->text);
    return out;
  }
};

TEST(DropTracker, GpuEpisodeIsReportedWhenItEnds) {
  Seconds run;
  run.calm(10);
  run.seconds(5, Verdict{K::Gpu, 41});
  // 38 becomes the lowest rate, while the end item still carries the 41 the episode started with.
  run.seconds(10, Verdict{K::Gpu, 38});
  run.seconds(5, Verdict{K::Gpu, 40});
  run.calm(3);

  const auto all = run.all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (std::pair<int, DropItem>{11, DropStarted{K::Gpu, 41}}));
  // Ticks 11 to 30 had the verdict, which makes 20 s. The report below says 25 s, five more than
  // this item.
  EXPECT_EQ(all[1], (std::pair<int, DropItem>{31, DropEnded{K::Gpu, 41, 20, 38}}));
  ASSERT_EQ(all[2].first, 31);
  const auto lines = lines_of(std::get<DropReport>(all[2].second).text);
  // Ticks 3 to 10 give rows -8 to -1, and tick 31, the first calm one, is +20.
  ASSERT_EQ(lines.size(), 4u + 29u);  // rows -8 .. +20
  EXPECT_EQ(lines[0], "stream drop: gpu, lowest 38 fps, 25 s, ended");
  EXPECT_EQ(lines[1], "source window \u00b7 encoder OpenH264 \u00b7 boost off");
  EXPECT_EQ(lines[2],
            "target 60 fps 1920x1080 H.264 \u00b7 viewers 1 \u00b7 display 60 Hz \u00b7 "
            "foreground game.exe");
  EXPECT_EQ(lines[3],
            "s cap/enc/sent offered dropped delay avg/max ms encode avg/max ms kbps changes");
  EXPECT_EQ(lines[4], "-8 60/60/60 60 0 1.0/2.0 2.00/3.00 6000");
  // Four heading lines and eight earlier rows put +0 at index 12.
  EXPECT_EQ(lines[12], "+0 60/60/60 60 0 1.0/2.0 2.00/3.00 6000");
  EXPECT_EQ(lines.back(), "+20 60/60/60 60 0 1.0/2.0 2.00/3.00 6000");
}

TEST(DropTracker, WhichKindsAreReported) {
  struct Case {
    K kind;
    bool reported;
  };
  const Case cases[] = {{K::Gpu, true},
                        {K::Upload, true},
                        {K::NoPicture, true},
                        {K::Steady, false},
                        {K::Still, false}};
  for (const auto& c : cases) {
    Seconds run;
    // 60 s stays below the +110 at which an unfinished episode is reported, so a report here can
    // come only from the end.
    run.seconds(60, Verdict{c.kind, 0});
    run.calm(1);
    const auto all = run.all();
    EXPECT_EQ(std::get<DropStarted>(all.front().second).kind, c.kind);
    // The end comes before its report, so it is at index 1 whether or not the kind is reported.
    EXPECT_EQ(std::get<DropEnded>(all[1].second), (DropEnded{c.kind, 0, 60, 0}));
    EXPECT_EQ(run.reports().size(), c.reported ? 1u : 0u) << log_name(c.kind);
  }
}

TEST(DropTracker, LongEpisodeIsReportedOnceWhileStillGoing) {
  Seconds run;
  run.calm(2);
  // Runs from tick 3 to 182, well past the report, to show that the end at tick 183 adds no second
  // one.
  run.seconds(180, Verdict{K::NoPicture, 0});
  run.calm(1);
  const auto reports = run.reports();
  ASSERT_EQ(reports.size(), 1u);
  // Tick 3 is +0, so the report comes on tick 113. Its length is 110 + 5 = 115 s, while the end
  // item counts the full 180.
  EXPECT_EQ(reports[0].first, 3 + 110);
  EXPECT_EQ(lines_of(reports[0].second)[0],
            "stream drop: no-picture, lowest 0 fps, 115 s, still going");
  EXPECT_EQ(std::get<DropEnded>(run.items.back().front()), (DropEnded{K::NoPicture, 0, 180, 0}));
}

TEST(DropTracker, ChangeOfKindEndsAndStartsInOneSecond) {
  Seconds run;
  run.seconds(7, Verdict{K::Gpu, 40});
  run.seconds(3, Verdict{K::Upload, 30});
  // Index 7 is tick 8, the first with Upload. The old episode is ended and reported before the new
  // one starts, and its 7 s read as 12 in the report.
  const auto& at = run.items[7];
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(at[0], DropItem(DropEnded{K::Gpu, 40, 7, 40}));
  EXPECT_EQ(lines_of(std::get<DropReport>(at[1]).text)[0],
            "stream drop: gpu, lowest 40 fps, 12 s, ended");
  EXPECT_EQ(at[2], DropItem(DropStarted{K::Upload, 30}));
}

TEST(DropTracker, RowsNoteWhatChanged) {
  using Tweak = void (*)(StreamSecond&);
  // Gives the composition cases a rate to move from: 59.6 to 60.4 is 0.8 and brings no note, 59.6
  // to 60.7 is 1.1 and does.
  const Tweak composing = [](StreamSecond& s) {
    s.display.composition_known = true;
    s.display.composition_hz = 59.6f;
  };
  struct Case {
    const char* name;
    // Null means the calm second as it is.
    Tweak base;
    Tweak change;
    // The text added at the end of the row, parts joined by commas. Size, fps and codec come
    // together even when just one of them moved.
    std::string note;
  };
  const Case cases[] = {
      {"viewers", nullptr, [](StreamSecond& s) { s.viewers = 2; }, " viewers 2"},
      {"foreground", nullptr, [](StreamSecond& s) { s.foreground = "other.exe"; },
       " foreground other.exe"},
      {"refresh", nullptr, [](StreamSecond& s) { s.display.refresh_hz = 144; }, " display 144 Hz"},
      {"refresh lost", nullptr, [](StreamSecond& s) { s.display = {}; }, " display ? Hz"},
      {"composing starts", nullptr,
       [](StreamSecond& s) {
         s.display.composition_known = true;
         s.display.composition_hz = 30;
       },
       " display 60 Hz (composing 30)"},
      {"composing rate moves under 1", composing,
       [](StreamSecond& s) { s.display.composition_hz = 60.4f; }, ""},
      {"composing rate moves by 1", composing,
       [](StreamSecond& s) { s.display.composition_hz = 60.7f; }, " display 60 Hz (composing 61)"},
      {"size", nullptr,
       [](StreamSecond& s) {
         s.width = 1280;
         s.height = 720;
       },
       " 1280x720 60 fps H.264"},
      {"fps and codec", nullptr,
       [](StreamSecond& s) {
         s.target_fps = 30;
         s.codec = "AV1";
       },
       " 1920x1080 30 fps AV1"},
      {"boost", nullptr, [](StreamSecond& s) { s.boost = true; }, " boost on"},
      {"several", nullptr,
       [](StreamSecond& s) {
         s.boost = true;
         s.viewers = 3;
         s.display.refresh_hz = 50;
         s.foreground = "x.exe";
       },
       " foreground x.exe, display 50 Hz, viewers 3, boost on"},
      {"counters only", nullptr,
       [](StreamSecond& s) {
         s.captured = 30;
         s.kbps = 1;
       },
       ""},
  };
  for (const auto& c : cases) {
    StreamSecond before = calm_second();
    if (c.base) c.base(before);
    StreamSecond after = before;
    c.change(after);
    Seconds run;
    // The verdict on tick 1 leaves no earlier rows, so the report starts at +0 and that row
    // carries no note.
    run.seconds(1, Verdict{K::Gpu, 40}, before);
    run.seconds(2, Verdict{K::Gpu, 40}, after);
    // Ends the episode, and as the values go back, row +3 may carry a note of its own.
    run.seconds(1, std::nullopt, before);
    const auto lines = lines_of(run.reports().at(0).second);
    ASSERT_EQ(lines.size(), 4u + 4u) << c.name;
    // Rows +1 and +2 hold the same second; only the first of them notes the change.
    ASSERT_TRUE(lines[5].starts_with("+1 ") && lines[6].starts_with("+2 ")) << c.name;
    // The counters are equal in both rows, so behind the three characters of the offset they
    // differ by the note alone.
    EXPECT_EQ(lines[5].substr(3), lines[6].substr(3) + c.note) << c.name;
    // Row +3 has the counters of +0 but may have a note behind them, so it is cut to the length of
    // +0.
    EXPECT_EQ(lines[4], "+0 " + lines[7].substr(3, lines[4].size() - 3)) << c.name;
  }
}

TEST(DropTracker, RowFormat) {
  StreamSecond s = calm_second();
  // Rates show as whole numbers: 59.6 gives 60 and 41.2 gives 41.
  s.captured = 59.6f;
  s.encoded = 41.2f;
  s.sent = 0;
  s.offered = 61;
  s.dropped = 7;
  // Delays show one decimal and encode times two: 2.46 gives 2.5, 1.254 gives 1.25.
  s.delay_avg_ms = 2.46f;
  s.delay_max_ms = 17.84f;
  s.encode_avg_ms = 1.254f;
  s.encode_max_ms = 3.5f;
  // The largest 32-bit value must be printed in full and unsigned.
  s.kbps = 4294967295u;
  Seconds run;
  run.calm(3);
  run.seconds(1, Verdict{K::Upload, 0}, s);
  run.calm(1);
  const auto lines = lines_of(run.reports().at(0).second);
  ASSERT_EQ(lines.size(), 4u + 5u);
  EXPECT_EQ(lines[4], "-3 60/60/60 60 0 1.0/2.0 2.00/3.00 6000");
  EXPECT_EQ(lines[7], "+0 60/41/0 61 7 2.5/17.8 1.25/3.50 4294967295");
  EXPECT_EQ(lines[8], "+1 60/60/60 60 0 1.0/2.0 2.00/3.00 6000");
}

TEST(DropTracker, LongReportKeepsTheFirstAndNewestRows) {
  Seconds run;
  run.calm(20);
  // 111 ticks, +0 to +110; the last one brings the report while the verdict still stands.
  for (int i = 0; i <= 110; ++i) {
    StreamSecond s = calm_second();
    s.kbps = static_cast<std::uint32_t>(1000 + i);
    s.foreground = "gamé.exe";  // non-ASCII: counted in characters
    run.seconds(1, Verdict{K::Gpu, 40}, s);
  }
  const auto reports = run.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, 20 + 1 + 110);
  const std::string& text = reports[0].second;
  EXPECT_LE(text::count_chars(text), DROP_REPORT_MAX_CHARS);

  const auto lines = lines_of(text);
  // Rows -8 .. +110: 119 of them.
  EXPECT_EQ(lines[0], "stream drop: gpu, lowest 40 fps, 115 s, still going");
  for (int i = 0; i < 12; ++i)
    EXPECT_TRUE(lines[4 + i].starts_with(fmt::format("{:+} ", i - 8))) << lines[4 + i];
  const std::string& marker = lines[16];
  ASSERT_TRUE(marker.starts_with("… ")) << marker;
  // The prefix is measured in bytes, as substr needs; the ellipsis alone takes three in UTF-8.
  const int left_out = std::stoi(marker.substr(std::string("… ").size()));
  EXPECT_EQ(marker, fmt::format("… {} rows left out", left_out));
  // Four heading lines, 12 first rows and the marker make 17.
  const int tail = static_cast<int>(lines.size()) - 17;
  EXPECT_EQ(12 + left_out + tail, 119);
  EXPECT_GT(tail, 0);
  for (int i = 0; i < tail; ++i) {
    // The end rows run without a gap up to +110: a tail of 10 would start at 110 - 10 + 1 = +101.
    const int offset = 110 - tail + 1 + i;
    EXPECT_TRUE(lines[17 + i].starts_with(fmt::format("{:+} ", offset))) << lines[17 + i];
  }
  // The next older row would not have fitted.
  const std::size_t row_chars = text::count_chars(lines[17]);
  // The oldest row kept at the end gives the length for the one before it; the 1 is for its
  // newline.
  EXPECT_GT(text::count_chars(text) + 1 + row_chars, DROP_REPORT_MAX_CHARS);
}

TEST(DropTracker, ShortReportIsWhole) {
  Seconds run;
  run.seconds(30, Verdict{K::Gpu, 40});
  run.calm(1);
  const std::string text = run.reports().at(0).second;
  EXPECT_EQ(text.find("rows left out"), std::string::npos);
  // The 30 ticks with the verdict and the calm one that ends it give rows +0 to +30.
  EXPECT_EQ(lines_of(text).size(), 4u + 31u);
}

TEST(DropTracker, KeepsTwoMinutesOfHistory) {
  Seconds run;
  run.calm(200);
  ASSERT_EQ(run.tracker.history().size(), DROP_HISTORY_SECONDS);
  // Of 200 ticks the newest 120 stay, 81 to 200.
  EXPECT_EQ(run.tracker.history().front().first, 81u);
  EXPECT_EQ(run.tracker.history().back().first, 200u);
}

TEST(DisplayText, Forms) {
  struct Case {
    capture::DisplayTiming display;
    std::string text;
  };
  const Case cases[] = {
      {{.refresh_known = true, .refresh_hz = 60}, "60 Hz"},
      {{}, "? Hz"},
      {{.refresh_known = true,
        .refresh_hz = 144,
        .composition_known = true,
        .composition_hz = 59.6f},
       "144 Hz (composing 60)"},
      {{.composition_known = true, .composition_hz = 30}, "? Hz (composing 30)"},
  };
  // An unknown refresh rate shows as a question mark, and the composition rate is added when
  // known, rounded: 59.6 gives 60.
  for (const auto& c : cases) EXPECT_EQ(display_text(c.display), c.text);
}

}  // namespace
}  // namespace zarnu::stream::starve
