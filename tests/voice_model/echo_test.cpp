// Echo blame: who starts to speak right after someone else, again and again.
#include "model_fixture.hpp"
#include "support/log_capture.hpp"

namespace zarnu::voice::model::testing {
namespace {

using Verdict = SpeechStarts::Verdict;
const std::optional<UserId> US = std::nullopt;

// Rounds 4 s apart from `start`: the speaker starts, the echoing friend `gap` s later.
void rounds(SpeechStarts& s, int n, double start, std::optional<UserId> speaker, UserId echo,
            double gap) {
  for (int i = 0; i < n; ++i) {
    const double t = start + 4.0 * i;
    s.push(speaker, at(t));
    s.push(echo, at(t + gap));
  }
}

TEST(SpeechStarts, EchoBoundsAre200MsTo1S) {
  struct Case {
    double gap;
    bool echoed;
  };
  const Case cases[] = {{0.2, true}, {1.0, true}, {0.5, true}, {0.15, false}, {1.1, false}};
  for (const auto& c : cases) {
    SpeechStarts s;
    rounds(s, 6, 0, US, uid(1), c.gap);
    const auto verdicts = s.judge_echo(at(21.5));
    if (c.echoed)
      EXPECT_EQ(verdicts, (std::vector<Verdict>{{uid(1), true}})) << c.gap;
    else
      EXPECT_TRUE(verdicts.empty()) << c.gap;
  }
}

TEST(SpeechStarts, NamedOnTheFifthAnswerWithFiveOtherStarts) {
  SpeechStarts s;
  rounds(s, 4, 0, US, uid(1), 0.5);
  EXPECT_TRUE(s.judge_echo(at(13)).empty());
  rounds(s, 1, 16, US, uid(1), 0.5);
  EXPECT_EQ(s.judge_echo(at(17)), (std::vector<Verdict>{{uid(1), true}}));
  // Named once only.
  rounds(s, 1, 20, US, uid(1), 0.5);
  EXPECT_TRUE(s.judge_echo(at(21)).empty());
  EXPECT_TRUE(s.named().contains(uid(1)));
}

TEST(SpeechStarts, TwoOtherSpeakersNeedAnswersToBoth) {
  SpeechStarts s;
  rounds(s, 6, 0, US, uid(1), 0.5);
  s.push(uid(2), at(22));  // friend 2 spoke too, friend 1 did not answer it
  EXPECT_TRUE(s.judge_echo(at(23)).empty());
  s.push(uid(1), at(22.6));  // now it answers friend 2 as well
  EXPECT_EQ(s.judge_echo(at(23)), (std::vector<Verdict>{{uid(1), true}}));
}

TEST(SpeechStarts, ANamedFriendCausesNoEcho) {
  SpeechStarts s;
  rounds(s, 6, 0, US, uid(1), 0.5);
  ASSERT_EQ(s.judge_echo(at(22)).size(), 1u);
  // Friend 2 now answers the named friend's starts: never echoed.
  rounds(s, 6, 23, uid(1), uid(2), 0.5);
  const auto verdicts = s.judge_echo(at(46));
  EXPECT_TRUE(std::ranges::none_of(verdicts, [](const Verdict& v) { return v.user == uid(2); }));
}

TEST(SpeechStarts, ClearedOnlyAfter60SecondsNamed) {
  SpeechStarts s;
  rounds(s, 6, 0, US, uid(1), 0.5);
  ASSERT_EQ(s.judge_echo(at(21)).size(), 1u);  // named at 21 s
  // Friend 1 now speaks on its own: its share falls to 0 once the old starts expire.
  for (int t = 24; t <= 84; t += 3) s.push(uid(1), at(t));
  EXPECT_TRUE(s.judge_echo(at(80.9)).empty());
  EXPECT_EQ(s.judge_echo(at(81)), (std::vector<Verdict>{{uid(1), false}}));
  EXPECT_TRUE(s.named().empty());
}

TEST(SpeechStarts, StartsOlderThan30SecondsAreDropped) {
  SpeechStarts s;
  s.push(US, at(0));
  s.push(uid(1), at(30));
  EXPECT_EQ(s.ring().size(), 2u);
  s.push(uid(1), at(30.5));
  EXPECT_EQ(s.ring().size(), 2u);
}

// The model: our starts and friend 1's answers as Speaking events, one tick a second.
Texts speak_and_tick(Call& call) {
  Texts out;
  for (int i = 0; i < 6; ++i) {
    const double t = 4.0 * i;
    call.model.apply_event({ev::Speaking{.who = US, .speaking = true}}, at(t));
    call.model.apply_event({ev::Speaking{.who = uid(1), .speaking = true}}, at(t + 0.5));
    call.model.apply_event({ev::Speaking{.who = US, .speaking = false}}, at(t + 2));
    call.model.apply_event({ev::Speaking{.who = uid(1), .speaking = false}}, at(t + 2));
    for (const auto& a : describe(call.model.tick(at(t + 1)))) out.push_back(a);
  }
  return out;
}

TEST(VoiceModelEcho, NamingTellsTheServerAndTheSummary) {
  test_support::LogCapture logs;
  Call call(3, {1, 2, 3});
  call.phase(1, LinkPhase::Connected, T0);
  call.phase(2, LinkPhase::Connected, T0);
  EXPECT_EQ(speak_and_tick(call), (Texts{"echo_blame(1)"}));
  EXPECT_TRUE(logs.contains(
      "WARN zarnu_client::voice::model: echo blame: this friend's microphone returns the call "
      "user=1"));
  EXPECT_EQ(call.model.echo_sources(), (std::vector<UserId>{uid(1)}));
  call.model.leave(at(60));
  EXPECT_TRUE(call.model.echo_sources().empty());
  const auto finished = call.model.take_finished_summary();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->echo_sources.at(uid(1)), std::chrono::seconds(43));  // named at 17 s
  const auto names = [](UserId u) { return fmt::format("friend{}", u.value); };
  const auto lines = CallSummary::flagged_lines(*finished, names);
  EXPECT_NE(std::ranges::find(lines, "friend1's microphone returned the call (echo) for 43 s"),
            lines.end());
}

TEST(VoiceModelEcho, AnOldServerIsNotTold) {
  test_support::LogCapture logs;
  Call call(3, {1, 2, 3}, T0, 1);
  call.phase(1, LinkPhase::Connected, T0);
  call.phase(2, LinkPhase::Connected, T0);
  EXPECT_TRUE(std::ranges::none_of(speak_and_tick(call),
                                   [](const std::string& a) { return a.starts_with("echo"); }));
  EXPECT_TRUE(logs.contains("echo blame: the server predates the hint to the named friend"));
  EXPECT_EQ(call.model.echo_sources(), (std::vector<UserId>{uid(1)}));
}

TEST(VoiceModelEcho, OnlyStartsCount) {
  Call call(3, {1, 2, 3});
  // A friend that keeps saying "speaking" is one start; a friend without a record none.
  call.model.apply_event({ev::Speaking{.who = uid(1), .speaking = true}}, at(1));
  call.model.apply_event({ev::Speaking{.who = uid(1), .speaking = true}}, at(2));
  call.model.apply_event({ev::Speaking{.who = uid(9), .speaking = true}}, at(2));
  call.model.apply_event({ev::Speaking{.who = US, .speaking = true}}, at(3));
  call.model.apply_event({ev::Speaking{.who = US, .speaking = true}}, at(4));
  EXPECT_EQ(call.model.speech_starts().ring().size(), 2u);
  EXPECT_TRUE(call.model.we_speak());
  EXPECT_TRUE(call.link(1).speaking);
}

}  // namespace
}  // namespace zarnu::voice::model::testing
