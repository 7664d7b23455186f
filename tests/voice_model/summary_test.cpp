// The call summary, its flagged and detector lines, the drop explainer and its texts, and
// the status lines the engine's events leave.
#include "model_fixture.hpp"
#include "text/unicode.hpp"

namespace zarnu::voice::model::testing {
namespace {

std::string name_of(UserId u) {
  return fmt::format("friend{}", u.value);
}

// Every sample shares a 60 ms buffer, so cases differ only in packets, round trip and the relay
// flag. An empty round trip stands for a second in which none was measured.
LinkSample sample(std::uint64_t received, std::uint64_t concealed, std::optional<std::uint32_t> rtt,
                  bool relayed = false) {
  return {.rtt_ms = rtt,
          .received = received,
          .concealed = concealed,
          .buffer_ms = 60,
          .relayed = relayed};
}

// Each row feeds a short history, oldest second first, to the classifier. The live flag tells our
// own streaming apart: the same kind of jump to 300 ms is CongestedOurs with it and Congested
// without it.
TEST(ClassifyDrop, Table) {
  using S = std::deque<LinkSample>;
  struct Case {
    const char* name;
    S samples;  // oldest first
    bool live;
    LinkTrouble expected;
  };
  // In the relayed row only the oldest second carries the relay flag, and the silence after it
  // still counts as a lost relay. A jump needs an earlier round trip to compare with and must pass
  // a floor: 40 to 149 ms is more than threefold and still Unknown. The concealing row has 15 of
  // 150 packets concealed, 10 %, which is enough for Lossy.
  const Case cases[] = {
      {"no samples", {}, false, LinkTrouble::Unknown},
      {"silence, direct",
       {sample(50, 0, 40), sample(0, 0, 40), sample(0, 0, 40)},
       false,
       LinkTrouble::Quiet},
      {"silence, relayed",
       {sample(50, 0, 40, true), sample(0, 0, 40), sample(0, 0, 40)},
       false,
       LinkTrouble::RelayLost},
      {"round trip jump while streaming",
       {sample(50, 0, 40), sample(50, 0, 45), sample(50, 0, 42), sample(50, 0, 300)},
       true,
       LinkTrouble::CongestedOurs},
      {"round trip jump", {sample(50, 0, 40), sample(50, 0, 300)}, false, LinkTrouble::Congested},
      {"jump below 150 ms", {sample(50, 0, 40), sample(50, 0, 149)}, false, LinkTrouble::Unknown},
      {"only one round trip",
       {sample(50, 0, std::nullopt), sample(50, 0, 300)},
       false,
       LinkTrouble::Unknown},
      {"concealing 10 %",
       {sample(45, 5, 40), sample(45, 5, 40), sample(45, 5, 40)},
       false,
       LinkTrouble::Lossy},
      {"one sample still arriving", {sample(0, 0, std::nullopt)}, false, LinkTrouble::Unknown},
  };
  // The row name is streamed into the message because all rows share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(classify_drop(c.samples, c.live), c.expected) << c.name;
  EXPECT_EQ(trouble_text(LinkTrouble::CongestedOurs), "our upload was full");
  // The text names our upload, but the short code is only "congested"; what separates the two
  // congestion cases is lost when the code alone is kept.
  EXPECT_EQ(trouble_code(LinkTrouble::CongestedOurs), "congested");
  EXPECT_EQ(trouble_byte(LinkTrouble::Lossy), 5);
  // 255 is the byte for no trouble at all, so it must stay free of any enumerator.
  EXPECT_EQ(trouble_byte(std::nullopt), 255);
  // A byte with no trouble behind it, here 4, reads back as nothing instead of being cast to an
  // enumerator.
  EXPECT_EQ(trouble_from_byte(4), std::nullopt);
  EXPECT_EQ(trouble_from_byte(7), LinkTrouble::OurSide);
}

// A connected record with the given seconds, then the drop.
FriendLink dropped_record(std::deque<LinkSample> samples, Instant when) {
  FriendLink r = FriendLink::fresh(false, T0);
  // The connect step has to come before the drop, since a record that was never connected gives no
  // note when it falls.
  explain_link_drop(r, LinkPhase::Connected, T0, false);
  r.phase = LinkPhase::Connected;
  // Samples and route go in between the connect and the drop, so the drop explanation and the
  // later report both find them.
  r.samples = std::move(samples);
  r.route_label = "host→srflx udp 40 ms";
  const auto notes = explain_link_drop(r, LinkPhase::Dropped, when, false);
  // A drop gives exactly one note; the report can only follow once the link is back. EXPECT is
  // used because ASSERT returns without a value, which a function returning a record cannot do.
  EXPECT_EQ(notes.size(), 1u);
  return r;
}

TEST(ExplainLinkDrop, DroppedTextHasTheNewestFiveSeconds) {
  FriendLink r = FriendLink::fresh(false, T0);
  explain_link_drop(r, LinkPhase::Connected, T0, false);
  // Second i has 10 + i received and i concealed, with a round trip only for odd i. The numbers
  // therefore identify the second: 15/5/45 is i = 5, and a missing round trip prints as a dash.
  for (int i = 0; i < 7; ++i)
    r.samples.push_back(
        sample(10 + i, i, i % 2 ? std::optional<std::uint32_t>(40 + i) : std::nullopt));
  const auto notes = explain_link_drop(r, LinkPhase::Dropped, at(10), false);
  ASSERT_EQ(notes.size(), 1u);
  const auto& d = std::get<note::Dropped>(notes[0]);
  // Newest first: i runs from 6 down to 2, and the two oldest seconds are left out.
  EXPECT_EQ(d.text, "last seconds received/concealed/rtt: 16/6/- 15/5/45 14/4/- 13/3/43 12/2/-");
  // The seven seconds hold 21 concealed against 91 received, about 19 % of 112, well over the 10 %
  // that is already Lossy in the table above.
  EXPECT_EQ(d.trouble, LinkTrouble::Lossy);
  // A second fall before it was connected again says nothing.
  EXPECT_TRUE(explain_link_drop(r, LinkPhase::Failed, at(11), false).empty());
  // Never connected: nothing either.
  FriendLink fresh = FriendLink::fresh(false, T0);
  // The record goes straight from fresh to Failed, so there is no working link whose loss could be
  // explained.
  EXPECT_TRUE(explain_link_drop(fresh, LinkPhase::Failed, at(1), false).empty());
}

// The Back note comes at every length tried here, but the report is added only from 3.0 s on. The
// two cases sit on either side of that limit, and 3.0 itself is included.
TEST(ExplainLinkDrop, BackAndTheReportFrom3Seconds) {
  struct Case {
    double down;
    bool report;
  };
  for (const Case c : {Case{2.9, false}, Case{3.0, true}}) {
    // Both seconds are silent and the newer one is relayed, which makes the trouble RelayLost.
    FriendLink r = dropped_record({sample(0, 0, 40), sample(0, 0, 41, true)}, at(10));
    // The drop inside the helper opened the episode; the recovery is written into it by hand. It
    // starts at 11, one second after the drop at 10, so its duration is the down time less 1.0 s.
    r.episode->recovery = Recovery::IceRestart;
    r.episode->recovery_start = at(11);
    const auto notes = explain_link_drop(r, LinkPhase::Connected, at(10 + c.down), false);
    ASSERT_EQ(notes.size(), c.report ? 2u : 1u) << c.down;
    const auto& back = std::get<note::Back>(notes[0]);
    EXPECT_EQ(back.recovery, Recovery::IceRestart);
    // The durations are floating-point seconds, so they are compared with a small tolerance.
    EXPECT_NEAR(back.down_secs, c.down, 1e-4);
    EXPECT_NEAR(back.recovery_secs, c.down - 1.0, 1e-4);
    EXPECT_EQ(back.trouble, LinkTrouble::RelayLost);
    // Coming back closes the episode. A later drop then starts a new one instead of adding to this
    // outage.
    EXPECT_FALSE(r.episode);
    if (c.report) {
      // The rows run oldest first, numbered back from the drop, and end in d for a direct second
      // or r for a relayed one. The heading says relayed although one of the two seconds was
      // direct.
      EXPECT_EQ(std::get<note::Report>(notes[1]).text,
                "voice link down 3.0 s: relay path lost (relay_lost), relayed, route "
                "host→srflx udp 40 ms; back by ICE restart 2.0 s after it began\n"
                "t recv conc rtt buf relay\n"
                "-2 0 0 40 60 d\n"
                "-1 0 0 41 60 r");
    }
  }
}

TEST(ExplainLinkDrop, ReportWithoutRecoveryAndCutAt2000Characters) {
  // Thirty seconds with very wide numbers make the longest table tried here. A row such as "-30
  // 123456789 0 4000000000 60 d" has 31 characters, so thirty rows with their line ends stay below
  // 1000.
  const std::deque<LinkSample> many(30, sample(123456789, 0, 4000000000u));
  FriendLink r = dropped_record(many, at(10));
  // The label is removed after the drop and before the return. The report then says "route
  // unknown", so it reads the label at the time it is written.
  r.route_label.reset();
  auto notes = explain_link_drop(r, LinkPhase::Connected, at(20), false);
  ASSERT_EQ(notes.size(), 2u);
  const auto& whole = std::get<note::Report>(notes[1]).text;
  EXPECT_TRUE(whole.starts_with(
      "voice link down 10.0 s: the link stopped answering (unknown), direct, route unknown\n"));
  // This is the counterpart of the cut below: an ordinary full table fits whole, so the limit only
  // matters with an unusually long route.
  EXPECT_LT(whole.size(), 2000u);

  // A longer text is cut to 2000 characters, never inside one.
  FriendLink r2 = dropped_record(many, at(10));
  // The helper left a label in place; emplace replaces it with an empty string before the arrows
  // are added.
  r2.route_label.emplace();
  // Each arrow is one character but three bytes. Heading, arrows and table come to a little over
  // 2000 characters, while a cut at byte 2000 would already fall among the arrows and could split
  // one.
  for (int i = 0; i < 1000; ++i) *r2.route_label += "→";
  notes = explain_link_drop(r2, LinkPhase::Connected, at(20), false);
  const auto& cut = std::get<note::Report>(notes[1]).text;
  EXPECT_TRUE(text::is_valid_utf8(cut));
  // Characters are counted here, not bytes: size() would give about 4000 for this text.
  EXPECT_EQ(text::count_chars(cut), 2000u);
  EXPECT_TRUE(cut.starts_with("voice link down 10.0 s"));
}

FinishedSummary base_summary(int seconds, int friends) {
  FinishedSummary f;
  f.length = std::chrono::seconds(seconds);
  // Ids start at 1, so friends[0] is friend1 in the expected texts. With 1000 received, 40 lost
  // gives 40 / 1040 = 3.8 %, and the count is high enough for the loss line to appear.
  for (int i = 1; i <= friends; ++i)
    f.friends.push_back({.route = "host→host udp", .user = uid(i), .received = 1000});
  return f;
}

// Nearly all flagged lines are set off at once so that their order is pinned too. The order is not
// that of the hint indices: hearing the speakers, index 3, comes before clipping and starving.
TEST(CallSummaryLines, FlaggedLinesInOrder) {
  FinishedSummary f = base_summary(100, 3);
  f.friends[0].missing_in_speech = 100;  // 100 / 1100 > 3 %
  // 80 / 1080 is 7.4 %, so friend2 joins friend1 over the 3 % limit. Two of three is a majority,
  // which turns the finding into one line about our own downlink.
  f.friends[1].missing_in_speech = 80;
  // These 40 get no loss line for friend2. Only friend3, whose 40 are in the lost count, is named
  // with 3.8 %.
  f.friends[1].fec = 40;   // 40 / 1040: 3.8 %
  f.friends[2].lost = 40;  // 40 / 1040 = 3.8 %
  f.friends[2].drops = 2;
  f.friends[0].drops = 1;
  f.uplink = std::chrono::seconds(31);
  // Microphone glitches and late frames are added into one figure: 2 + 1 gives "3 device
  // glitches".
  f.audio.figures[AudioStats::MIC_GLITCHES] = 2;
  f.audio.figures[AudioStats::LATE_FRAMES] = 1;
  // 20.5 s is printed as 20 s, cut and not rounded. The 19 s of friend3 on the next line get no
  // flagged line of their own.
  f.echo_sources[uid(2)] = std::chrono::milliseconds(20500);
  f.echo_sources[uid(3)] = std::chrono::seconds(19);
  f.devices_reopened = 1;
  f.hints[0] = std::chrono::seconds(4);         // silent
  f.hints[1] = std::chrono::seconds(2);         // clipping
  f.hints[2] = std::chrono::seconds(7);         // starved
  // Even 300 ms gives a line, and whole seconds make it read "for 0 s".
  f.hints[3] = std::chrono::milliseconds(300);  // hears speakers
  f.starved_app = "game.exe";
  f.stalls = {"microphone", "speakers"};
  EXPECT_EQ(
      CallSummary::flagged_lines(f, name_of),
      (Texts{"2 of 3 friends had over 3 % missing in speech: likely our own downlink",
             "most friends lost our voice for 31 s: likely our own uplink", "friend3 lost 3.8 %",
             "friend1 link dropped once", "friend3 link dropped 2 times", "3 device glitches",
             "friend2's microphone returned the call (echo) for 20 s", "devices reopened once",
             "microphone sent only silence for 4 s", "microphone heard the speakers for 0 s",
             "microphone clipping for 2 s", "audio starved for 7 s (game.exe in front)",
             "sound stalled 2 times (microphone, speakers)"}));
  // The detector line adds the echo of all friends before cutting: 20.5 + 19 = 39.5 s, shown as
  // 39. So friend3 counts here although the flagged lines leave that echo out.
  EXPECT_EQ(CallSummary::detector_line(f),
            "silent microphone 4 s, echo from a friend 39 s, clipping microphone 2 s, starved 7 s "
            "(game.exe), our upload could not keep up 31 s, stalls 2 times (microphone, speakers)");
  // With no detector active the line still has a text, so a reader can tell a quiet call from an
  // absent line.
  EXPECT_EQ(CallSummary::detector_line(base_summary(100, 1)), "nothing to say");
}

TEST(CallSummaryLines, OneFriendNeverMakesAMajority) {
  FinishedSummary f = base_summary(100, 1);
  // 40 / 1040 is 3.8 %, over the 3 % limit for missing speech, yet with a single friend it must
  // not be blamed on our downlink. Only the line about that friend's loss remains.
  f.friends[0].missing_in_speech = 40;
  f.friends[0].lost = 40;
  EXPECT_EQ(CallSummary::flagged_lines(f, name_of), (Texts{"friend1 lost 3.8 %"}));
  // 499 packets are too few for the loss line.
  f.friends[0].received = 499;
  EXPECT_TRUE(CallSummary::flagged_lines(f, name_of).empty());
}

// All three conditions must hold together. The first two rows differ by one second at the 20 s
// limit, the third has nobody else in the call and the last has no flagged line.
TEST(CallSummaryLines, TroubleNeeds20SecondsAFriendAndALine) {
  struct Case {
    int seconds, friends;
    bool flagged;
    bool trouble;
  };
  const Case cases[] = {
      {19, 1, true, false}, {20, 1, true, true}, {600, 0, true, false}, {600, 2, false, false}};
  for (const auto& c : cases) {
    FinishedSummary f = base_summary(c.seconds, c.friends);
    // The reopened devices serve as the one flagged line; any other finding would do as well.
    if (c.flagged) f.devices_reopened = 3;
    EXPECT_EQ(CallSummary::has_trouble(f), c.trouble) << c.seconds << " s, " << c.friends;
  }
  // Alone in the channel the microphone lines are not flagged at all.
  FinishedSummary alone = base_summary(100, 0);
  alone.hints[0] = std::chrono::seconds(50);
  EXPECT_TRUE(CallSummary::flagged_lines(alone, name_of).empty());
}

TEST(CallSummaryTexts, CountsAndAudioStatistics) {
  EXPECT_EQ(count_text(1), "once");
  EXPECT_EQ(count_text(0), "0 times");
  EXPECT_EQ(count_text(3), "3 times");
  AudioStats s;
  // Each figure holds its own index, so a number in the text shows which slot it was read from.
  // Moving an enumerator changes the expected text.
  for (std::size_t i = 0; i < AudioStats::FIGURES; ++i) s.figures[i] = i;
  s.figures[AudioStats::LONGEST_GAP_US] = 25'000;
  // Microseconds are cut to whole milliseconds: 4,999 us reads 4 ms and 12,345 us reads 12 ms. The
  // slowest frame stays in microseconds.
  s.figures[AudioStats::CAPTURE_PAUSE_US] = 4'999;
  s.figures[AudioStats::LONGEST_STALL_US] = 12'345;
  EXPECT_EQ(audio_stats_text(s),
            "microphone glitches 7, speaker glitches 8, underruns 3, overruns 4, late frames 5, "
            "drift drops 10, longest gap 25 ms, slowest frame 15 us, longest capture pause 4 ms, "
            "send stalls 31 (longest 12 ms)");
}

std::shared_ptr<commands::LinkStats> link_stats(std::int64_t user, std::uint64_t received,
                                                std::uint64_t lost) {
  auto s = std::make_shared<commands::LinkStats>();
  s->user = uid(user);
  s->set_figure(commands::LinkStats::PUSHED, received);
  s->set_figure(commands::LinkStats::LOST, lost);
  // Six frames make the 60 ms that the tests below expect, so a frame counts as 10 ms.
  s->set_figure(commands::LinkStats::TARGET_FRAMES, 6);
  s->set_figure(commands::LinkStats::BUFFER_FRAMES, 6);
  // The kinds are numbers that the route label turns into words: 0 shows as host and 1 as srflx,
  // which gives "host→srflx udp 40 ms".
  s->route = {.remote = "", .rtt_ms = 40, .local_kind = 0, .remote_kind = 1};
  return s;
}

// A later event with smaller totals stands for counters that began again; the tests pass lower
// ticks for that.
std::shared_ptr<AudioStats> audio_stats(std::uint64_t ticks, std::uint64_t glitches,
                                        std::uint64_t gap_us) {
  auto s = std::make_shared<AudioStats>();
  s->figures[AudioStats::TICKS] = ticks;
  s->figures[AudioStats::MIC_GLITCHES] = glitches;
  s->figures[AudioStats::LONGEST_GAP_US] = gap_us;
  return s;
}

// Under jitter the buffer plays 8 frames behind the fastest arrivals while it holds only the
// 4 packets that came: the summary gives the delay it added.
TEST(CallSummaryFeeds, TheBufferIsTheDelayTheJitterBufferAdded) {
  Call b(2, {1, 2});
  auto s = link_stats(1, 800, 10);
  // The target and the held frames differ on purpose: 8 frames give the expected 80 ms, while the
  // 4 held would give 40.
  s->set_figure(commands::LinkStats::TARGET_FRAMES, 8);
  s->set_figure(commands::LinkStats::BUFFER_FRAMES, 4);
  b.model.apply_event({ev::LinkStatsEvent{s}}, at(1));
  b.model.leave(at(30));
  const auto f = b.model.take_finished_summary();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->friends.size(), 1u);
  EXPECT_EQ(f->friends[0].buffer_ms, 80u);
}

// The sent rate comes from the bytes sent, the runs before a device reopen included.
TEST(CallSummaryFeeds, SentRateIsWhatWasSentOverTheCall) {
  Call b(2, {1, 2});
  auto first = audio_stats(100, 0, 0);
  first->figures[AudioStats::SENT_BYTES] = 60'000;
  // The totals fall from 60,000 to 15,000, which marks a new run. The first run must be kept and
  // added, giving 75,000 bytes.
  auto reopened = audio_stats(10, 0, 0);
  reopened->figures[AudioStats::SENT_BYTES] = 15'000;
  b.model.apply_event({ev::AudioStatsEvent{first}}, at(10));
  b.model.apply_event({ev::AudioStatsEvent{reopened}}, at(20));
  b.model.leave(at(30));
  const auto f = b.model.take_finished_summary();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->audio.figures[AudioStats::SENT_BYTES], 75'000u);
  // 75,000 bytes in 30 s.
  EXPECT_DOUBLE_EQ(CallSummary::sent_kbps(*f), 20.0);
  // A summary with nothing in it gives a plain 0.0; a division of zero by zero would give NaN and
  // fail this comparison.
  EXPECT_EQ(CallSummary::sent_kbps(FinishedSummary{}), 0.0);
}

// When totals go down, the old run is added to what was counted before: 800 + 300 received, 10 + 5
// lost. Figures that are a maximum are not added, so the longest gap stays 9000 and does not
// become 13,000.
TEST(CallSummaryFeeds, RestartedCountersAreBanked) {
  Call b(2, {1, 2});
  b.model.apply_event({ev::LinkStatsEvent{link_stats(1, 800, 10)}}, at(1));
  b.model.apply_event({ev::LinkStatsEvent{link_stats(1, 300, 5)}}, at(2));  // rebuilt link
  b.model.apply_event({ev::AudioStatsEvent{audio_stats(100, 2, 9000)}}, at(1));
  b.model.apply_event({ev::AudioStatsEvent{audio_stats(10, 1, 3000)}}, at(2));  // reopened
  // The switch announces the next restart of the audio counters. That is why devices_reopened ends
  // at 1: only the unannounced restart at 2 is counted.
  b.model.apply_event({ev::DevicesSwitched{}}, at(3));
  b.model.apply_event({ev::AudioStatsEvent{audio_stats(5, 0, 1000)}}, at(4));  // expected
  b.model.leave(at(30));
  const auto f = b.model.take_finished_summary();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->friends.size(), 1u);
  EXPECT_EQ(f->friends[0].received, 1100u);
  EXPECT_EQ(f->friends[0].lost, 15u);
  EXPECT_EQ(f->friends[0].buffer_ms, 60u);
  EXPECT_EQ(f->friends[0].route, "host→srflx udp 40 ms");
  EXPECT_EQ(f->audio.figures[AudioStats::MIC_GLITCHES], 3u);
  EXPECT_EQ(f->audio.figures[AudioStats::LONGEST_GAP_US], 9000u);
  EXPECT_EQ(f->devices_reopened, 1u);
  EXPECT_EQ(f->length, std::chrono::seconds(30));
}

TEST(CallSummaryFeeds, TimersOfTheCall) {
  Call b(2, {1, 2});
  const commands::Hint starved{.kind = HintKind::StarvedAudio, .app = "game.exe"};
  // One hint runs at a time. Starving lasts from 10 until the silent microphone replaces it at 15,
  // and that one ends when the audio stops at 20, so each gets 5 s.
  b.model.apply_event({ev::AudioHint{starved}}, at(10));
  b.model.apply_event(
      {ev::AudioHint{commands::Hint{.kind = HintKind::SilentMicrophone, .app = {}}}}, at(15));
  b.model.apply_event({ev::AudioStopped{}}, at(20));
  b.model.apply_event({ev::MicHearsSpeakers{.lag_ms = 120, .hears = true}}, at(20));
  b.model.apply_event({ev::MicHearsSpeakers{.lag_ms = 120, .hears = false}}, at(26));
  // Nothing ends this failure, so it is counted up to the leave at 50: 20 s.
  b.model.apply_event({ev::MicFailed{"no microphone"}}, at(30));
  b.model.apply_event({ev::UplinkEconomy{.on = true, .lossy = 2, .of = 2, .worst = 9}}, at(30));
  b.model.apply_event({ev::UplinkEconomy{.on = false}}, at(40));
  b.model.apply_event({ev::UplinkEconomy{.on = true}}, at(45));  // still running at the end
  b.model.apply_event({ev::EchoCancelling{.on = 1, .db = 12}}, at(46));
  // The 40 dB come with the canceller off and must not count, so the maximum stays at 12.
  b.model.apply_event({ev::EchoCancelling{.on = 0, .db = 40}}, at(47));
  b.model.apply_event({ev::DeviceTrouble{"microphone"}}, at(48));
  // The failure is read before the leave, while the call is still on.
  EXPECT_EQ(b.model.mic_failure(), "no microphone");
  b.model.leave(at(50));
  const auto f = b.model.take_finished_summary();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->hints[2], std::chrono::seconds(5));
  EXPECT_EQ(f->hints[0], std::chrono::seconds(5));
  EXPECT_EQ(f->starved_app, "game.exe");
  EXPECT_EQ(f->echo_heard, std::chrono::seconds(6));
  EXPECT_EQ(f->mic_failure, std::chrono::seconds(20));
  EXPECT_EQ(f->uplink, std::chrono::seconds(10));
  EXPECT_EQ(f->max_echo_reduction_db, 12.0f);

  // Starving while Zarnu itself (or nothing known) is in front blames no program.
  for (const char* app : {"Zarnu", "?"}) {
    // The program name is dropped but the time is not: starving from 10 to the leave at 30 still
    // counts 20 s.
    Call c(2, {1, 2});
    c.model.apply_event({ev::AudioHint{commands::Hint{.kind = HintKind::StarvedAudio, .app = app}}},
                        at(10));
    c.model.leave(at(30));
    const auto g = c.model.take_finished_summary();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->starved_app, std::nullopt) << app;
    EXPECT_EQ(g->hints[2], std::chrono::seconds(20)) << app;  // starved
  }
  EXPECT_EQ(f->stalls, (Texts{"microphone"}));
}

TEST(VoiceModelStatus, AudioEventsAndNotices) {
  VoiceModel m;
  m.apply_event({ev::AudioDeviceLost{}}, T0);
  EXPECT_EQ(m.voice_notice(), "Audio: the sound device went away; reopening…");
  // A start of the audio takes back a notice that came from the audio itself.
  m.apply_event({ev::AudioStarted{}}, T0);
  EXPECT_FALSE(m.voice_notice());
  m.apply_event({ev::AudioFailed{"device busy"}}, T0);
  EXPECT_EQ(m.voice_notice(), "Audio: device busy");
  m.apply_event({ev::Notice{.user = std::nullopt, .text = "could not call: timed out"}}, T0);
  // The same event must leave a notice from elsewhere alone, or the failed call would vanish from
  // the status line without being seen.
  m.apply_event({ev::AudioStarted{}}, T0);
  EXPECT_EQ(m.voice_notice(), "could not call: timed out");
  m.apply_event({ev::AudioHint{commands::Hint{.kind = HintKind::ClippingMicrophone, .app = {}}}},
                T0);
  EXPECT_TRUE(m.mic_health());
  // A microphone hint describes the running audio, so it goes when the audio stops.
  m.apply_event({ev::AudioStopped{}}, T0);
  EXPECT_FALSE(m.mic_health());
}

TEST(VoiceModelStatus, LinkStatsKeepTheLatestFigures) {
  Call b(2, {1, 2});
  for (int t = 0; t < 5; ++t) {
    // The figures are running totals: received climbs from 100 to 500 and concealed from 10 to 50.
    // Each event makes one sample holding the difference to the one before.
    auto s = link_stats(1, 100 * (t + 1), 0);
    s->set_figure(commands::LinkStats::CONCEALED, 10 * (t + 1));
    s->deepest_reduction_db = static_cast<float>(t);
    s->level_correction_db = 2.5f;
    s->why = commands::RelayReason{.code = 5, .count = 7};
    s->route.local_kind = 3;
    b.model.apply_event({ev::LinkStatsEvent{s}}, at(t));
  }
  const FriendLink& l = b.link(1);
  ASSERT_TRUE(l.latest);
  EXPECT_EQ(l.latest->route, "relay→srflx udp 40 ms");
  EXPECT_EQ(l.latest->buffer_ms, 60u);
  // Five reductions, 0 to 4, were reported; only the latest three are kept, oldest first.
  EXPECT_EQ(l.latest->reductions_db, (std::deque<float>{2.0f, 3.0f, 4.0f}));
  EXPECT_EQ(l.latest->relay_reason, (commands::RelayReason{.code = 5, .count = 7}));
  EXPECT_EQ(l.latest->level_correction_db, 2.5f);
  EXPECT_EQ(l.samples.size(), 5u);
  // The first event has no earlier total to subtract from, so it counts as 0 and not as 100.
  EXPECT_EQ(l.samples.front().received, 0u);  // the first second after the start
  EXPECT_EQ(l.samples.back().received, 100u);
  EXPECT_TRUE(l.samples.back().relayed);
  const auto [any, percent] = l.recent_concealed_percent();
  EXPECT_TRUE(any);
  // Four seconds of 100 received and 10 concealed remain: 40 / 440, about 9.1 %.
  EXPECT_NEAR(percent, 100.0 * 40 / 440, 1e-9);
  EXPECT_EQ(l.route_label, "relay→srflx udp 40 ms");
}

TEST(FriendLinkSeconds, RingOf30AndCounterRestarts) {
  FriendLink l = FriendLink::fresh(false, T0);
  // Without samples the flag is false, so a reader can tell "nothing measured" from a true 0 %.
  EXPECT_EQ(l.recent_concealed_percent(), (std::pair<bool, double>{false, 0.0}));
  // Forty seconds go into a ring of 30, so the first ten fall out. Totals of 10 * i and i give
  // each later sample 10 received and 1 concealed.
  for (std::uint64_t i = 1; i <= 40; ++i) l.push_second(i * 10, i, 30, false, 40);
  EXPECT_EQ(l.samples.size(), 30u);
  EXPECT_EQ(l.samples.back(),
            (LinkSample{.rtt_ms = 30, .received = 10, .concealed = 1, .buffer_ms = 40}));
  // 5 is below the previous total of 400. The difference is held at 0, as unsigned subtraction
  // would wrap to a huge count.
  l.push_second(5, 0, std::nullopt, true, 0);  // the totals went down
  EXPECT_EQ(l.samples.back().received, 0u);
  EXPECT_EQ(l.samples.back().concealed, 0u);
}

}  // namespace
}  // namespace zarnu::voice::model::testing
