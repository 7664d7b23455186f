/*
 * Renders cues one 480-sample frame at a time at 48 kHz and checks their length, waveform and
 * volume. Starting a cue sets the position to zero, and each render adds the sound to the frame
 * and moves on until the cue's end. Where no figure is worked out by hand, a second, fresh player
 * serves as the reference.
 */
#include "audio/event_sounds.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace zarnu::audio::pipeline {
namespace {

using Frame = std::array<float, 480>;

// render adds to what the frame holds, so starting from zeros returns the cue's sound alone.
Frame render_one(CuePlayer& player) {
  Frame frame{};
  player.render(frame);
  return frame;
}

TEST(CuePlayer, EveryCueLastsAsItsLatestNoteEnds) {
  const struct {
    Cue cue;
    uint32_t ms;
  } cases[] = {
      {Cue::Joined, 300},       {Cue::Left, 300},        {Cue::FriendJoined, 220},
      {Cue::FriendLeft, 220},   {Cue::Muted, 90},        {Cue::Unmuted, 90},
      {Cue::Deafened, 170},     {Cue::Undeafened, 170},  {Cue::FriendLive, 200},
      {Cue::PttOn, 30},         {Cue::PttOff, 30},       {Cue::Message, 160},
      {Cue::Disconnected, 300}, {Cue::Reconnected, 300}, {Cue::LinkUp, 105},
      {Cue::LinkLost, 120},
  };
  // A cue added to the enum without a row here stops the build.
  static_assert(std::size(cases) == CUE_COUNT);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.cue));
    CuePlayer player;
    player.start(c.cue);
    // At 48 samples per millisecond, the 105 ms of LinkUp are 5040 samples, or ten and a half
    // ticks, so it must stay playing for 11.
    EXPECT_EQ(player.end(), c.ms * 48);
    // Whole ticks of sound, then idle; the last tick still sounds.
    const uint32_t ticks = (c.ms * 48 + 479) / 480;
    Frame last{};
    for (uint32_t t = 0; t < ticks; ++t) {
      ASSERT_TRUE(player.playing()) << t;
      last = render_one(player);
    }
    EXPECT_FALSE(player.playing());
    // Only the first sample is checked, because a cue may end partway through its last tick.
    EXPECT_NE(last[0], 0.0f);
    EXPECT_EQ(render_one(player), Frame{});
  }
  CuePlayer joined, ptt;
  joined.start(Cue::Joined);
  ptt.start(Cue::PttOn);
  EXPECT_EQ(joined.end(), 14400u);  // 30 ticks
  EXPECT_EQ(ptt.end(), 1440u);      // 3 ticks
}

TEST(CuePlayer, EnvelopeFigures) {
  constexpr float TWO_PI = 2.0f * std::numbers::pi_v<float>;
  // Muted: one 392 Hz note of 90 ms, gain 1, volume 1: a = 0.125.
  CuePlayer muted;
  muted.start(Cue::Muted);
  const Frame first = render_one(muted);
  // Sample 96 lies 2 ms in. The factors are the 392 Hz sine, an attack that has reached one half,
  // the squared decay over 90 ms, and the amplitude.
  const float at_2ms = std::sin(TWO_PI * 392.0f * 2.0f / 1000.0f) * 0.5f *
                       std::pow(1.0f - 2.0f / 90.0f, 2.0f) * 0.125f;
  EXPECT_NEAR(first[96], at_2ms, 1e-6f);
  EXPECT_EQ(first[0], 0.0f);  // no attack yet at 0 ms

  // FriendJoined at 90 ms: its first note (0..90 ms) adds nothing, only the second
  // (from 70 ms, 150 ms long, 880 Hz) sounds.
  CuePlayer joined;
  joined.start(Cue::FriendJoined);
  Frame frame{};
  for (int t = 0; t < 10; ++t) frame = render_one(joined);  // samples 4320..4799
  // The tenth frame starts at sample 4320, which is 90 ms, so the second note is 90 - 70 = 20 ms
  // old and its attack is already complete.
  const float e = 20.0f;
  const float second_only =
      std::sin(TWO_PI * 880.0f * e / 1000.0f) * 1.0f * std::pow(1.0f - e / 150.0f, 2.0f) * 0.125f;
  EXPECT_NEAR(frame[0], second_only, 1e-5f);

  // Gain of a quiet cue and the volume scale the sound.
  CuePlayer ptt, half;
  ptt.start(Cue::PttOn);
  half.set_volume(0.5f);
  half.start(Cue::PttOn);
  const Frame full = render_one(ptt), halved = render_one(half);
  for (std::size_t k = 0; k < full.size(); ++k) ASSERT_NEAR(halved[k], full[k] * 0.5f, 1e-7f);
}

TEST(CuePlayer, RendersOntoTheMix) {
  CuePlayer player, fresh;
  player.start(Cue::Message);
  fresh.start(Cue::Message);
  Frame mixed;
  mixed.fill(0.25f);
  player.render(mixed);
  const Frame alone = render_one(fresh);
  for (std::size_t k = 0; k < mixed.size(); ++k) ASSERT_FLOAT_EQ(mixed[k], 0.25f + alone[k]);
}

TEST(CuePlayer, NewCueReplacesThePlayingOne) {
  CuePlayer player, fresh;
  player.start(Cue::Joined);
  for (int t = 0; t < 10; ++t) render_one(player);  // 100 ms into Joined
  player.start(Cue::Message);
  fresh.start(Cue::Message);
  // Message lasts 160 ms, so both players must match for 16 ticks and then stop; any remainder of
  // the 300 ms Joined would show up as a difference or as a player still playing.
  for (int t = 0; t < 16; ++t) ASSERT_EQ(render_one(player), render_one(fresh)) << t;
  EXPECT_FALSE(player.playing());
}

TEST(CuePlayer, DeafenedPlaysOnlyItsOwnCues) {
  const Cue allowed[] = {Cue::Deafened, Cue::Undeafened, Cue::Message, Cue::Disconnected,
                         Cue::Reconnected};
  for (std::size_t i = 0; i < CUE_COUNT; ++i) {
    const auto cue = static_cast<Cue>(i);
    const bool want = std::find(std::begin(allowed), std::end(allowed), cue) != std::end(allowed);
    EXPECT_EQ(plays_while_deafened(cue), want) << i;
  }

  CuePlayer player;
  EXPECT_TRUE(player.play(Cue::Deafened, false));
  render_one(player);
  // A refused cue must leave the player alone: the position stays at the one frame rendered so
  // far, and the end is still that of Deafened.
  EXPECT_FALSE(player.play(Cue::FriendJoined, true));
  EXPECT_EQ(player.position(), 480u);  // the playing cue goes on
  EXPECT_EQ(player.end(), 170u * 48);
  // An allowed cue does replace the playing one, which the position going back to zero shows.
  EXPECT_TRUE(player.play(Cue::Undeafened, true));
  EXPECT_EQ(player.position(), 0u);
}

TEST(CuePlayer, VolumeZeroConsumesTheCueSilently) {
  CuePlayer player;
  player.set_volume(0.0f);
  player.start(Cue::Joined);
  // At volume zero a single render uses up the whole 300 ms cue, so raising the volume later
  // cannot bring back the rest of it.
  EXPECT_EQ(render_one(player), Frame{});
  EXPECT_FALSE(player.playing());

  player.set_volume(1.0f);
  player.start(Cue::Muted);
  CuePlayer fresh;
  fresh.start(Cue::Muted);
  EXPECT_EQ(render_one(player), render_one(fresh));
}

TEST(CuePlayer, VolumeIsClamped) {
  // Finite values are held within 0 and 1, but infinity gives 0 rather than the upper limit, just
  // as NaN does.
  const struct {
    float given, kept;
  } cases[] = {{0.4f, 0.4f},
               {-1.0f, 0.0f},
               {3.0f, 1.0f},
               {std::numeric_limits<float>::quiet_NaN(), 0.0f},
               {std::numeric_limits<float>::infinity(), 0.0f}};
  for (const auto& c : cases) {
    CuePlayer player;
    player.set_volume(c.given);
    EXPECT_EQ(player.volume(), c.kept) << c.given;
  }
}

}  // namespace
}  // namespace zarnu::audio::pipeline
