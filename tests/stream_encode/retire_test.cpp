/*
 * Checks how an encoder is taken down. Destroying one blocks while its transform drains, for about
 * one second at most; the transform then goes to a retire thread, which shuts it down 500 ms
 * later, and wait_for_retired lets the exit wait for such threads. The fixture's cases run on
 * virtual time, so they compare durations closely without really waiting. The later cases step a
 * counting clock by hand or use a real thread.
 */
#include "stream/encode/retire.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "scripted.hpp"
#include "support/log_capture.hpp"

namespace zarnu::stream::encode::testing {
namespace {

constexpr std::string_view LATE =
    "hardware encoder did not finish its frames in time; shutting it down anyway";

class RetireTest : public ::testing::Test, public ScriptedEncoder {
 protected:
  // Destroys the encoder; how long that blocked.
  std::chrono::microseconds stop(std::unique_ptr<VaapiEncoder>& encoder) {
    // The destructor runs on this thread, and virtual time moves only through sleeps, so the
    // difference is the time the destructor slept.
    const auto start = clock.elapsed();
    encoder.reset();
    return clock.elapsed() - start;
  }
  // Measured from the virtual clock's origin, so it compares directly with clock.elapsed().
  // Without a shutdown it gives -1, which no expected time can equal.
  std::chrono::microseconds shut_down_at() {
    const auto at = script->shutdown_time();
    EXPECT_TRUE(at.has_value());
    return at ? std::chrono::duration_cast<std::chrono::microseconds>(*at - Clock::Instant{})
              : std::chrono::microseconds(-1);
  }
  test_support::LogCapture log_;
};

TEST_F(RetireTest, AnEncoderThatDrainsIn30MsIsShutDownHalfASecondLater) {
  script->drain_time = 30ms;
  auto encoder = open();
  const auto blocked = stop(encoder);
  EXPECT_GE(blocked, 30ms);
  EXPECT_LE(blocked, 31ms);
  EXPECT_FALSE(log_.contains(LATE));
  // This thread is awake and counts as a participant, so virtual time stands still here and the
  // retire thread cannot reach its shutdown between these checks.
  EXPECT_EQ(live_retire_count(), 1u);
  EXPECT_FALSE(script->shutdown_time().has_value());
  EXPECT_TRUE(wait_for_retired(1s, clock));
  // The encoder was opened at virtual zero, so `blocked` is also the instant the drain ended:
  // about 30 ms, with the shutdown at about 530 ms.
  EXPECT_EQ(shut_down_at(), blocked + 500ms);
  EXPECT_EQ(live_retire_count(), 0u);
  EXPECT_EQ(script->messages, (std::vector<Message>{Message::EndOfStream, Message::CommandDrain,
                                                    Message::EndStreaming}));
}

TEST_F(RetireTest, AnEncoderThatNeverDrainsBlocksOneSecondThenGoesOn) {
  script->drain_time.reset();
  auto encoder = open();
  const auto blocked = stop(encoder);
  EXPECT_GE(blocked, 1s);
  EXPECT_LE(blocked, 1001ms);
  EXPECT_EQ(log_.count(LATE), 1u);
  EXPECT_TRUE(wait_for_retired(1s, clock));
  EXPECT_EQ(shut_down_at(), blocked + 500ms);
}

TEST_F(RetireTest, ARefusedOrFailedDrainEndsTheWaitAtOnce) {
  script->message_failures[Message::CommandDrain] = failure(1, "refused");
  auto refused = open();
  // No virtual time passes, yet the late message is logged, as it is after a timeout.
  EXPECT_EQ(stop(refused), 0us);
  EXPECT_EQ(log_.count(LATE), 1u);

  // A fresh script is needed: the old one still refuses the drain command and belongs to a
  // transform that is still retiring.
  script = script_on(clock);
  script->drain_time.reset();
  script->schedule(3ms, std::unexpected(failure(2, "gone")));
  auto failing = open();
  EXPECT_EQ(stop(failing), 3ms);
  EXPECT_EQ(log_.count(LATE), 2u);
  EXPECT_TRUE(wait_for_retired(1s, clock));
}

TEST_F(RetireTest, TheExitWaitsForARetireThreadUpToOneSecond) {
  // The window closes 200 ms after the stream stopped: about 300 ms more.
  auto encoder = open();
  EXPECT_EQ(stop(encoder), 0us);
  clock.sleep(200ms);
  const auto start = clock.elapsed();
  EXPECT_TRUE(wait_for_retired(1s, clock));
  const auto waited = clock.elapsed() - start;
  EXPECT_GE(waited, 300ms);
  EXPECT_LE(waited, 305ms);

  // A shutdown that hangs holds the exit for 1 s at most.
  script = script_on(clock);
  // The hook runs on the retire thread and sleeps there, so the shutdown ends 10.5 s after the
  // stream stopped, far past the 1 s deadline.
  script->on_shutdown = [this] { clock.sleep(10s); };
  auto hanging = open();
  stop(hanging);
  const auto hang_start = clock.elapsed();
  EXPECT_FALSE(wait_for_retired(1s, clock));
  EXPECT_GE(clock.elapsed() - hang_start, 1s);
  EXPECT_LE(clock.elapsed() - hang_start, 1005ms);
  EXPECT_EQ(live_retire_count(), 1u);
  // The failed wait ended at about 1 s, so this sleep reaches about 11 s, beyond the shutdown's
  // end at 10.5 s.
  clock.sleep(10s);
  EXPECT_EQ(live_retire_count(), 0u);
}

TEST_F(RetireTest, WithoutAThreadTheTransformIsShutDownAtOnce) {
  // Built by hand because open() always passes a starter that succeeds.
  auto encoder = std::make_unique<VaapiEncoder>(
      VaapiEncoder::Opened{.vendor = "VEN_8086",
                        .transform = platform::video::scripted_transform(script),
                        .fps = 30,
                        .height = 720,
                        .codec = Codec::H264,
                        .peak_constrained = false},
      EncoderRuntime{
          .clock = &clock,
          .start_retire_thread = [](std::function<void()>) -> std::expected<void, std::string> {
            return std::unexpected(std::string("Resource temporarily unavailable"));
          }});
  const auto before = live_retire_count();
  const auto blocked = stop(encoder);
  // The 500 ms window is left out: the shutdown happens before the destructor returns.
  EXPECT_EQ(shut_down_at(), blocked);
  EXPECT_EQ(live_retire_count(), before);
  EXPECT_TRUE(log_.contains("no thread to retire the hardware encoder"));
  EXPECT_TRUE(log_.contains("Resource temporarily unavailable"));
}

// A clock whose sleeps only count, and a retire thread that is let finish after a given
// number of them.
class CountingClock final : public Clock {
 public:
  Instant now() override { return now_; }
  void sleep(std::chrono::microseconds d) override {
    EXPECT_EQ(d, 5ms);
    now_ += d;
    // The exchange empties `pending` before the call, so the cleanup at the end of the test cannot
    // run the body twice. An unset finish_after equals no count.
    if (++sleeps == finish_after && pending) std::exchange(pending, nullptr)();
  }
  Instant now_ = Instant{} + 1h;
  int sleeps = 0;
  std::optional<int> finish_after;
  std::function<void()> pending;
};

// Lets the retire body run straight through on the test's thread, as its sleep returns at once.
class NoWait final : public Clock {
 public:
  Instant now() override { return {}; }
  void sleep(std::chrono::microseconds) override {}
};

TEST(WaitForRetired, LooksEvery5MsUntilNoThreadOrTheDeadline) {
  struct Case {
    bool live;
    std::optional<int> ends_after_sleeps;
    int expected_sleeps;
    bool expected;
  };
  // With a thread that never ends, 1 s in steps of 5 ms makes 200 sleeps.
  const Case cases[] = {
      {false, std::nullopt, 0, true},
      {true, 3, 3, true},
      {true, std::nullopt, 200, false},  // the look at exactly now + 1 s ends the wait
  };
  for (const auto& c : cases) {
    CountingClock clock;
    NoWait retire_clock;
    clock.finish_after = c.ends_after_sleeps;
    if (c.live)
      hand_to_retire_thread(RetireHolder(), retire_clock,
                            [&](std::function<void()> body) -> std::expected<void, std::string> {
                              // The body is only stored, so the retire stays counted as live until
                              // `pending` is called.
                              clock.pending = std::move(body);
                              return {};
                            });
    EXPECT_EQ(wait_for_retired(1s, clock), c.expected);
    EXPECT_EQ(clock.sleeps, c.expected_sleeps) << c.live;
    // After a timeout the body has not run yet. Running it here brings the shared count back to
    // zero for the next case.
    if (clock.pending) clock.pending();
    EXPECT_EQ(live_retire_count(), 0u);
  }
}

TEST(RetireThread, RealThreadsAreCountedUntilTheirShutdown) {
  auto script = std::make_shared<TransformScript>();
  script->now = [] { return std::chrono::steady_clock::now(); };
  hand_to_retire_thread(RetireHolder(platform::video::scripted_transform(script)), system_clock(),
                        retire_thread_starter());
  EXPECT_TRUE(wait_for_retired(10s));
  EXPECT_TRUE(script->shutdown_time().has_value());
}

}  // namespace
}  // namespace zarnu::stream::encode::testing
