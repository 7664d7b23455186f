/*
 * Checks the limit of one picture loss indication (PLI) per second and the repeated request for a
 * first keyframe built on top of it. Fixture supplies a time set by hand, the shared statistics
 * and a track callback that counts what is sent. A test moves now, calls request or
 * request_first_keyframe, and compares the count with the keyframe_requests statistic or the
 * window's last_request.
 */
#include "viewer/media/pli_clock.hpp"

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace zarnu::viewer::media::pli_clock_tests {

using namespace std::chrono_literals;

const Instant T0{std::chrono::seconds(500)};

// stats must be declared before clock, whose initialiser uses it. The lambdas hold this, so a
// Fixture must stay where it was built and outlive calls to its clock.
struct Fixture {
  Instant now = T0;
  std::shared_ptr<ConnStats> stats = std::make_shared<ConnStats>();
  std::shared_ptr<PliClock> clock = std::make_shared<PliClock>(stats, [this] { return now; });
  int sent = 0;

  void add_track() {
    clock->set_track([this] { ++sent; });
  }
  std::uint64_t requests() const { return stats->keyframe_requests.load(); }
};

TEST(PliClock, LetsOnePliOutPerSecond) {
  struct Case {
    std::vector<Duration> at;
    int plis;
  };
  // In the last case the PLI at 1000 ms stays the reference. Had the step back to 0 ms replaced
  // it, 1500 ms would count as a second and a half later and send another.
  const Case cases[] = {
      {{0ms, 20ms, 40ms, 60ms, 80ms, 100ms, 120ms, 140ms, 160ms, 200ms}, 1},
      {{0ms, 1000ms}, 2},
      {{0ms, 999ms}, 1},
      {{0ms, 999ms, 1000ms}, 2},   // an absorbed request does not move the second
      {{1000ms, 0ms, 1500ms}, 1},  // the clock went backwards, then under a second on
  };
  for (const Case& c : cases) {
    Fixture f;
    f.add_track();
    for (Duration at : c.at) {
      f.now = T0 + at;
      f.clock->request();
    }
    EXPECT_EQ(f.sent, c.plis);
    EXPECT_EQ(f.requests(), static_cast<std::uint64_t>(c.plis));
  }
}

// The request at 0 ms sends nothing yet starts the second, so the one at 500 ms is absorbed
// although a track is there by then.
TEST(PliClock, RequestsWithoutATrackOnlyMoveTheSecond) {
  Fixture f;
  f.clock->request();
  EXPECT_EQ(f.requests(), 0u);
  f.add_track();
  f.now = T0 + 500ms;
  f.clock->request();
  EXPECT_EQ(f.sent, 0);
  f.now = T0 + 1000ms;
  f.clock->request();
  EXPECT_EQ(f.sent, 1);
  EXPECT_EQ(f.requests(), 1u);
}

TEST(PliClock, ANewerTrackTakesThePlis) {
  Fixture f;
  f.add_track();
  int newer = 0;
  f.clock->set_track([&] { ++newer; });
  f.clock->request();
  EXPECT_EQ(f.sent, 0);
  EXPECT_EQ(newer, 1);
}

TEST(PliClock, ThePliGoesToTheFirstSsrc) {
  EXPECT_EQ(pli_for({}), std::nullopt);
  const std::uint32_t ssrcs[] = {0x1234, 0x5678};
  const auto pli = pli_for(ssrcs);
  ASSERT_TRUE(pli);
  EXPECT_EQ(pli->sender_ssrc, 0u);
  EXPECT_EQ(pli->media_ssrc, 0x1234u);
}

// The window ticks every 100 ms while it waits for its first picture.
TEST(RequestFirstKeyframe, OneRequestPerIntervalWhileWaiting) {
  EXPECT_EQ(first_keyframe_interval(false), 2500ms);
  EXPECT_EQ(first_keyframe_interval(true), 1000ms);
  for (bool no_hold : {false, true}) {
    Fixture f;
    f.add_track();
    FirstKeyframeState window{.waiting_first_picture = true, .pli = f.clock, .last_request = {}};
    std::vector<Duration> requests;
    for (Duration t = 0ms; t < 10s; t += 100ms) {
      f.now = T0 + t;
      const auto before = window.last_request;
      request_first_keyframe(window, f.now, first_keyframe_interval(no_hold));
      // A changed last_request shows that a request was made. The ticks have distinct times, so
      // two requests cannot look alike.
      if (window.last_request != before) requests.push_back(t);
    }
    if (no_hold) {
      // The ticks run from 0 to 9900 ms, so a one-second interval gives requests at 0 to 9000 ms.
      // They are exactly a second apart, which the clock lets through.
      EXPECT_EQ(requests.size(), 10u);
      EXPECT_EQ(f.sent, 10);
    } else {
      EXPECT_EQ(requests, (std::vector<Duration>{0ms, 2500ms, 5000ms, 7500ms}));
      EXPECT_EQ(f.sent, 4);
    }
  }
}

TEST(RequestFirstKeyframe, NothingOnceThePictureShowsOrWithoutAClock) {
  Fixture f;
  f.add_track();
  FirstKeyframeState no_clock{.waiting_first_picture = true, .pli = nullptr, .last_request = {}};
  request_first_keyframe(no_clock, T0, 2500ms);
  EXPECT_EQ(no_clock.last_request, std::nullopt);
  FirstKeyframeState shown{.waiting_first_picture = false, .pli = f.clock, .last_request = {}};
  request_first_keyframe(shown, T0, 2500ms);
  EXPECT_EQ(f.sent, 0);
  // The window's own request counts even when the clock absorbed it.
  f.clock->request();
  // f.now still stands at T0, where the clock has just sent a PLI, so this request is absorbed.
  // last_request takes the time passed in.
  FirstKeyframeState waiting{.waiting_first_picture = true, .pli = f.clock, .last_request = {}};
  request_first_keyframe(waiting, T0 + 10ms, 2500ms);
  EXPECT_EQ(waiting.last_request, T0 + 10ms);
  EXPECT_EQ(f.sent, 1);
}

}  // namespace zarnu::viewer::media::pli_clock_tests
