/*
 * Checks the fixed numbers and texts that voice commands, events and link figures report, and the
 * bounded list that holds commands until they are taken. Each test builds its own values and
 * shares no state with the others, so they can run in any order. The expected kinds, tags and
 * figure indexes are written out by hand, so inserting a command, event or counter ahead of a
 * sampled one makes a check fail here.
 */
#include <gtest/gtest.h>

#include "voice/commands/voice_cmd.hpp"
#include "voice/commands/voice_event.hpp"
#include "voice/commands/voice_feed.hpp"

namespace zarnu::voice::commands {
namespace {

TEST(VoiceCmd, KindsTagsAndNames) {
  struct Case {
    VoiceCmd cmd;
    std::size_t kind;
    std::string_view name;
  };
  const Case cases[] = {
      {cmd::OpenCallAudio{}, 0, "OpenCallAudio"},
      {cmd::Call{UserId{3}}, 7, "Call"},
      {cmd::HangUpAll{}, 13, "HangUpAll"},
      {cmd::SetJitter{.fixed = true, .frames = 4}, 28, "SetJitter"},
      {cmd::SetLevelMeter{true}, 29, "SetLevelMeter"},
      {cmd::SetSoundsVolume{0.5f}, 33, "SetSoundsVolume"},
      {cmd::VoiceNote{cmd::note::Finish{}}, 34, "VoiceNote"},
      {cmd::Shutdown{}, 37, "Shutdown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.cmd.kind(), c.kind) << c.name;
    // The tag runs two ahead of the kind: HangUpAll has kind 13 and tag 15.
    EXPECT_EQ(c.cmd.tag(), c.kind + 2) << c.name;
    EXPECT_EQ(c.cmd.name(), c.name);
  }
}

TEST(VoiceCmd, DebugReasonTexts) {
  EXPECT_EQ(debug_reason_text(DebugReason::Leaking), "leaking");
  EXPECT_EQ(debug_reason_text(DebugReason::HeardEcho), "heard-echo");
  EXPECT_EQ(debug_reason_text(DebugReason::Dev), "dev");
  EXPECT_EQ(debug_reason_text(static_cast<DebugReason>(9)), "unknown");
}

TEST(PendingCommands, KeepsOrderUpToTheBound) {
  PendingCommands pending;
  for (std::int64_t i = 0; i < 1024; ++i) ASSERT_TRUE(pending.push(cmd::Call{UserId{i}}));
  // Push 1025 is refused with an error and evicts nothing: the front is still user 0 and the back
  // user 1023.
  const auto refused = pending.push(cmd::HangUpAll{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "pending list full");
  EXPECT_EQ(pending.size(), 1024u);
  const auto all = pending.take();
  ASSERT_EQ(all.size(), 1024u);
  EXPECT_EQ(all.front(), VoiceCmd(cmd::Call{UserId{0}}));
  EXPECT_EQ(all.back(), VoiceCmd(cmd::Call{UserId{1023}}));
  EXPECT_TRUE(pending.empty());
  EXPECT_TRUE(pending.push(cmd::HangUpAll{}));  // room again once delivered
}

TEST(LinkStats, FiguresSkipTheRedDepth) {
  LinkStats s;
  // Each slot holds 100 plus its own index, so a figure's value tells which slot it was read from.
  for (std::size_t i = 0; i < LinkStats::FIGURES; ++i) s.counters[i] = 100 + i;
  EXPECT_EQ(s.figure(0), 100u);
  EXPECT_EQ(s.figure(11), 111u);
  // Figure 12 has no slot, so later figures sit one lower: 13 reads slot 12 (112) and 17 reads
  // slot 16 (116). Past the end, 18 gives 0.
  EXPECT_EQ(s.figure(12), 0u);  // not sent
  EXPECT_EQ(s.figure(13), 112u);
  EXPECT_EQ(s.figure(LinkStats::BUFFER_FRAMES), 114u);
  EXPECT_EQ(s.figure(17), 116u);
  EXPECT_EQ(s.figure(18), 0u);
  // Writing figure 12 is ignored, while figure 15 lands in slot 14.
  s.set_figure(12, 7);
  s.set_figure(15, 9);
  EXPECT_EQ(s.counters[14], 9u);
  EXPECT_EQ(s.figure(12), 0u);
}

TEST(VoiceEvent, KindsAndRoutes) {
  EXPECT_EQ(VoiceEvent(event::Signal{}).kind(), 0u);
  EXPECT_EQ(VoiceEvent(event::LinkStatsEvent{}).name(), "LinkStats");
  EXPECT_EQ(VoiceEvent(event::Notice{}).kind(), 25u);
  EXPECT_EQ(candidate_kind_text(1), "srflx");
  EXPECT_EQ(candidate_kind_text(4), "?");
  // A remote kind of 3 is enough to count as relayed, even with local kind 0.
  EXPECT_TRUE((LinkRoute{.remote = "", .rtt_ms = {}, .local_kind = 0, .remote_kind = 3}).relayed());
  EXPECT_FALSE(
      (LinkRoute{.remote = "", .rtt_ms = {}, .local_kind = 0, .remote_kind = 2}).relayed());
  EXPECT_EQ(hint_log_name(HintKind::StarvedAudio), "starved audio");
}

}  // namespace
}  // namespace zarnu::voice::commands
