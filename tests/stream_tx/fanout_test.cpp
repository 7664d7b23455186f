/*
 * Tests the fan-out that passes encoded video and audio to the viewers' links and steers the
 * encoder in return. FanoutState takes messages through handle(), which writes frames, updates its
 * links and at once reports codec, quality and boost changes; checks() sends the keyframe requests
 * and bitrates that have to wait for their time. Both come after start(), and finish() releases
 * everything. The tests read the encoder's side from the shared control queue with told(). The
 * last two run fan_out(), the whole loop, on the test's own thread.
 */
#include "stream/tx/fanout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace zarnu::stream::tx {
namespace {

using namespace std::chrono_literals;
using encode::EncoderControl;
namespace control = encode::control;

const Instant T0 = Instant{} + 100s;

// A link that answers each write as told and keeps what it was given.
class FakeLink final : public FanoutLink {
 public:
  // An empty av1 stands for a viewer whose answer is still outstanding, which is different from a
  // refusal.
  FakeLink(std::int64_t viewer, std::optional<bool> av1) : viewer_{viewer}, av1_(av1) {}

  UserId viewer() const override { return viewer_; }
  std::expected<VideoWrite, std::string> write_video(const encode::EncodedFrame& frame) override {
    // Counted before the error check, so a failing write shows up too; the tests use this to tell
    // a failed link from one no longer written to.
    ++video_writes;
    if (video_error) return std::unexpected(*video_error);
    // Kept even when the answer is NotTaken: frames holds what was offered without an error, not
    // what was queued.
    frames.push_back(frame);
    return video_answer;
  }
  std::expected<void, std::string> write_audio(const game_audio::GameAudioPacket& p) override {
    if (audio_error) return std::unexpected(*audio_error);
    audio.push_back(p.timestamp);
    return {};
  }
  std::optional<bool> accepts_av1() const override { return av1_; }

  void answer_av1(bool takes) { av1_ = takes; }

  VideoWrite video_answer = VideoWrite::Taken;
  std::optional<std::string> video_error;
  std::optional<std::string> audio_error;
  int video_writes = 0;
  std::vector<encode::EncodedFrame> frames;
  std::vector<std::uint32_t> audio;

 private:
  UserId viewer_;
  std::optional<bool> av1_;
};

// The content is all zeros because only the size matters here: the keyframe spacing is worked out
// from it.
encode::EncodedFrame frame(bool keyframe, std::size_t bytes = 100) {
  encode::EncodedFrame f;
  f.data = std::make_shared<const std::vector<std::uint8_t>>(bytes, 0);
  f.keyframe = keyframe;
  return f;
}

// raised only grows, while held falls again when a hold is released, so together they tell a new
// raise from one still in force.
struct RaiseLog {
  int raised = 0;
  int held = 0;  // holds not yet dropped
};

// Every FanoutState built from parts() in one test shares the same counter, control queue and
// raise log. A test that builds several must drain or reset these in between, or it sees the
// earlier one's results.
class FanoutTest : public ::testing::Test {
 protected:
  FanoutParts parts(bool av1_available = false,
                    config::CodecChoice pin = config::CodecChoice::Auto) {
    FanoutParts p;
    p.initial_bitrate = 8'000'000;
    p.av1_available = av1_available;
    p.pin = pin;
    p.sent_frames = sent;
    p.control = control_q;
    p.raise_thread = [r = raises] {
      ++r->raised;
      ++r->held;
      // A shared_ptr runs its deleter even when it holds a null pointer, so dropping the last copy
      // lowers held without any real object behind it. The lambdas hold the log by shared_ptr,
      // which keeps it alive for a late release.
      return encode::ThreadRaise{"above normal",
                                 std::shared_ptr<void>(nullptr, [r](void*) { --r->held; })};
    };
    return p;
  }

  std::shared_ptr<FakeLink> link(std::int64_t viewer, std::optional<bool> av1 = false) {
    return std::make_shared<FakeLink>(viewer, av1);
  }

  // What the encode loop was told since the last look.
  std::vector<EncoderControl> told() {
    // Reading empties the queue, so each call returns only what was sent after the one before. A
    // test that ignores old messages still has to call it.
    std::vector<EncoderControl> out;
    while (auto m = control_q->try_receive()) out.push_back(*m);
    return out;
  }
  template <class M>
  std::size_t count(const std::vector<EncoderControl>& messages) {
    return static_cast<std::size_t>(std::ranges::count_if(
        messages, [](const EncoderControl& m) { return std::holds_alternative<M>(m); }));
  }

  std::shared_ptr<std::atomic<std::uint64_t>> sent =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<encode::ControlQueue> control_q =
      std::make_shared<encode::ControlQueue>(encode::CONTROL_QUEUE_SIZE, threads::Full::Drop);
  std::shared_ptr<RaiseLog> raises = std::make_shared<RaiseLog>();
  test_support::LogCapture log_;
};

TEST(KeyframeSpacing, TwoKeyframesAtTheRateHeldBetweenHalfASecondAndFour) {
  struct Case {
    std::uint64_t bytes;
    std::uint32_t rate;
    std::chrono::microseconds want;
  };
  // The spacing is the time two such keyframes take at the rate, held between 0.5 s and 4 s.
  // 200,000 bytes are 1.6 Mbit, twice that at 2 Mbit/s takes 1.6 s. 50,000 bytes at 8 Mbit/s would
  // take 0.1 s and are raised to 0.5 s; 250,000 at 600 kbit/s would take 6.7 s and are cut to 4 s.
  // A rate of 0 gives the upper limit instead of a division by zero.
  const std::vector<Case> cases = {
      {125'000, 4'000'000, 500ms},  {125'000, 1'000'000, 2s}, {250'000, 600'000, 4s},
      {50'000, 8'000'000, 500ms},   {100'000, 0, 4s},         {0, 1'000'000, 500ms},
      {200'000, 2'000'000, 1600ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keyframe_spacing(c.bytes, c.rate, false), c.want) << c.bytes << " at " << c.rate;
  // The same size and rate give 4 s in the table; the flag selects the lower limit regardless of
  // both.
  EXPECT_EQ(keyframe_spacing(250'000, 600'000, true), 500ms) << "no loss recovery";
}

TEST(ChooseCodec, Av1OnlyWhenAvailableNotPinnedAwayAndTakenByEveryAnsweredLink) {
  struct Case {
    const char* name;
    bool available;
    config::CodecChoice pin;
    std::vector<std::optional<bool>> links;
    bool av1;
    std::size_t counted;
  };
  using P = config::CodecChoice;
  // A pin to AV1 is a permission, not an order: a missing encoder or a single refusal still gives
  // H.264. With no answered link nothing speaks against AV1, so an empty room gets it. counted is
  // the number of links that have answered, whatever the outcome, which is why the H.264 pin still
  // counts 1.
  const std::vector<Case> cases = {
      {"nobody watching", true, P::Auto, {}, true, 0},
      {"no AV1 encoder", false, P::Av1, {}, false, 0},
      {"pinned to H.264", true, P::H264, {true}, false, 1},
      {"all take it", true, P::Auto, {true, true}, true, 2},
      {"one refuses", true, P::Av1, {true, false}, false, 2},
      {"unanswered links do not count", true, P::Auto, {std::nullopt, true}, true, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<FanoutLink>> links;
    for (std::size_t i = 0; i < c.links.size(); ++i)
      links.push_back(std::make_shared<FakeLink>(static_cast<std::int64_t>(i), c.links[i]));
    const CodecWish wish = choose_codec(links, c.available, c.pin);
    EXPECT_EQ(wish.av1, c.av1) << c.name;
    EXPECT_EQ(wish.counted, c.counted) << c.name;
  }
}

TEST_F(FanoutTest, AStreamWithAnAv1EncoderTurnsToAv1WhileNobodyWatches) {
  FanoutState s(parts(true));
  s.start();
  const auto messages = told();
  // A single message also shows that start() does not ask for the keyframe itself; the wish waits
  // for checks().
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(std::get<control::Codec>(messages[0]).av1);
  EXPECT_TRUE(s.av1_in_use());
  EXPECT_TRUE(s.keyframe_wanted());
  EXPECT_TRUE(log_.contains("stream codec"));
  EXPECT_TRUE(log_.contains("from=false to=true viewers=0"));
  EXPECT_EQ(raises->raised, 0) << "no boost asked for";

  // This state writes to the same queue, which the told() above has already emptied, so any
  // message now would be its own.
  FanoutState pinned(parts(true, config::CodecChoice::H264));
  pinned.start();
  EXPECT_TRUE(told().empty());
  EXPECT_FALSE(pinned.av1_in_use());
}

TEST_F(FanoutTest, AViewerWithoutAv1TurnsTheRoomBackAtTheRecheck) {
  FanoutState s(parts(true));
  s.start();
  s.checks(T0);  // the keyframe for the switch to AV1
  EXPECT_EQ(count<control::ForceKeyframe>(told()), 1u);

  auto viewer = link(7, std::nullopt);
  s.handle(fanout::AddLink{viewer}, T0 + 100ms);
  EXPECT_TRUE(s.av1_in_use()) << "its answer is still outstanding";
  viewer->answer_av1(false);
  // The changed answer has no effect by itself; the codec is chosen again when a message such as
  // this one is handled.
  s.handle(fanout::Recheck{}, T0 + 200ms);
  auto messages = told();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_FALSE(std::get<control::Codec>(messages[0]).av1);
  EXPECT_TRUE(log_.contains("from=true to=false viewers=1"));

  // A keyframe was asked for at T0: the next waits for the spacing (0.5 s without one sent).
  s.checks(T0 + 200ms);
  EXPECT_EQ(count<control::ForceKeyframe>(told()), 0u);
  s.checks(T0 + 500ms);
  EXPECT_EQ(count<control::ForceKeyframe>(told()), 1u);
  EXPECT_FALSE(s.keyframe_wanted());

  // Removing a link also chooses the codec again, and with no refusal left the choice returns to
  // AV1.
  s.handle(fanout::RemoveLink{UserId{7}}, T0 + 1s);
  EXPECT_EQ(s.link_count(), 0u);
  EXPECT_TRUE(s.av1_in_use()) << "nobody watching again";
}

TEST_F(FanoutTest, TheFirstKeyframeIsAskedForAtOnce) {
  FanoutState s(parts());
  s.start();
  s.handle(fanout::AddLink{link(1)}, T0);
  s.checks(T0);
  EXPECT_EQ(count<control::ForceKeyframe>(told()), 1u);
  // Asking is what clears the wish, without waiting for the keyframe to arrive; otherwise each
  // later check could ask again.
  EXPECT_FALSE(s.keyframe_wanted());
}

TEST_F(FanoutTest, WishesCloseTogetherAfterAKeyframeGiveOneRequestOnceTheSpacingPassed) {
  FanoutState s(parts());  // 8 Mbit/s
  s.start();
  s.handle(fanout::AddLink{link(1)}, T0);
  // The spacing is 16 Mbit for two keyframes at 8 Mbit/s. It runs from this frame's time, and the
  // frame also satisfies the wish left by the new link.
  s.handle(fanout::Video{frame(true, 1'000'000)}, T0);  // spacing 2 s
  EXPECT_FALSE(s.keyframe_wanted()) << "the keyframe went out";
  s.checks(T0);
  EXPECT_TRUE(told().empty());

  s.handle(fanout::WantKeyframe{}, T0 + 1s);
  s.checks(T0 + 1s);
  s.handle(fanout::WantKeyframe{}, T0 + 1100ms);
  s.checks(T0 + 1100ms);
  s.checks(T0 + 1999ms);
  EXPECT_TRUE(told().empty());
  s.checks(T0 + 2s);
  // The wishes at 1 s and 1.1 s were merged into one, and the request at 2 s used it up, so this
  // check adds nothing.
  s.checks(T0 + 2050ms);
  EXPECT_EQ(count<control::ForceKeyframe>(told()), 1u);
}

// A frame counts as sent only when some link queued it; failing links go, all of their
// viewer's.
TEST_F(FanoutTest, VideoPassCountsTakenFramesAndDropsFailingLinks) {
  struct LinkAnswer {
    std::int64_t viewer;
    std::optional<VideoWrite> answer;  // none: an error
  };
  struct Case {
    const char* name;
    std::vector<LinkAnswer> links;
    std::uint64_t sent;
    std::size_t left;
  };
  using W = VideoWrite;
  // sent counts frames, not links: in the fourth case two links take the frame and the count is
  // still 1. That case leaves one link because removal goes by viewer, so viewer 1's working link
  // goes with its failed one.
  const std::vector<Case> cases = {
      {"one takes it", {{1, W::Taken}, {2, W::NotTaken}}, 1, 2},
      {"all refuse", {{1, W::NotTaken}, {2, W::NotTaken}}, 0, 2},
      {"every link fails", {{1, std::nullopt}, {2, std::nullopt}}, 0, 0},
      {"a failure takes its viewer's other link",
       {{1, std::nullopt}, {1, W::Taken}, {2, W::Taken}},
       1,
       1},
      {"no links", {}, 0, 0},
  };
  for (const auto& c : cases) {
    // The counter belongs to the fixture and would otherwise carry over from the previous case.
    sent->store(0);
    FanoutState s(parts());
    s.start();
    std::vector<std::shared_ptr<FakeLink>> links;
    for (const auto& l : c.links) {
      links.push_back(link(l.viewer));
      if (l.answer)
        links.back()->video_answer = *l.answer;
      else
        links.back()->video_error = "track closed";
      s.handle(fanout::AddLink{links.back()}, T0);
    }
    s.handle(fanout::Video{frame(false)}, T0);
    EXPECT_EQ(sent->load(), c.sent) << c.name;
    EXPECT_EQ(s.link_count(), c.left) << c.name;
    // Every link gets the frame once, even one whose viewer has already failed in this pass, so
    // links must be removed after the pass and not during it.
    for (const auto& l : links) EXPECT_EQ(l->video_writes, 1) << c.name;
    s.handle(fanout::Video{frame(false)}, T0);
    for (std::size_t i = 0; i < links.size(); ++i)
      if (!c.links[i].answer) {
        EXPECT_EQ(links[i]->video_writes, 1) << c.name << ": removed";
      }
  }
  EXPECT_TRUE(log_.contains("stream write failed"));
  EXPECT_TRUE(log_.contains("error=track closed"));
}

TEST_F(FanoutTest, AKeyframeNobodyTookStillSetsTheSpacing) {
  FanoutState s(parts());
  s.start();
  auto refusing = link(1);
  refusing->video_answer = VideoWrite::NotTaken;
  s.handle(fanout::AddLink{refusing}, T0);
  ASSERT_TRUE(s.keyframe_wanted());
  // Two keyframes of this size take 0.25 s at 8 Mbit/s, so the lower limit of 0.5 s applies. Both
  // the wish and the spacing follow the frame passing through, not a link accepting it.
  s.handle(fanout::Video{frame(true, 125'000)}, T0);
  EXPECT_EQ(sent->load(), 0u);
  EXPECT_FALSE(s.keyframe_wanted());
  s.handle(fanout::WantKeyframe{}, T0 + 100ms);
  s.checks(T0 + 499ms);
  EXPECT_TRUE(told().empty()) << "125,000 bytes at 8 Mbit/s: 0.5 s";
  s.checks(T0 + 500ms);
  EXPECT_EQ(count<control::ForceKeyframe>(told()), 1u);
}

TEST_F(FanoutTest, AudioGoesToEveryLinkAndAFailureKeepsTheLink) {
  FanoutState s(parts());
  s.start();
  auto a = link(1);
  auto b = link(2);
  a->audio_error = "no sound track";
  s.handle(fanout::AddLink{a}, T0);
  s.handle(fanout::AddLink{b}, T0);
  // Link 1 fails first, yet link 2 must still get the packet. Unlike a video error, an audio error
  // does not remove the link, so the viewer keeps the picture.
  s.handle(fanout::Audio{{std::make_shared<const std::vector<std::uint8_t>>(3, 1), 960}}, T0);
  EXPECT_EQ(b->audio, (std::vector<std::uint32_t>{960}));
  EXPECT_EQ(s.link_count(), 2u);
  EXPECT_TRUE(log_.contains("audio write failed"));
}

TEST_F(FanoutTest, RatesReachTheEncoderAtMostOnceASecond) {
  FanoutState s(parts());
  s.start();
  s.handle(fanout::RateCap{800'000}, T0);
  EXPECT_EQ(s.bitrate().cap(), 1'500'000u);
  // The cap was raised to the minimum of 1,500,000, well below the initial 8,000,000, so the
  // change is due at once. With no link added and no codec switch, no keyframe request joins it.
  s.checks(T0);
  auto messages = told();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(std::get<control::SetBitrate>(messages[0]).bitrate, 1'500'000u);

  s.handle(fanout::RateCap{10'000'000}, T0 + 500ms);
  s.handle(fanout::ViewerRate{UserId{3}, 4'000'000}, T0 + 500ms);
  s.checks(T0 + 500ms);
  EXPECT_TRUE(told().empty()) << "within a second of the last change";
  // The cap and the viewer's rate, both received during the wait, come out as one change to the
  // smaller of them.
  s.checks(T0 + 1s);
  messages = told();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(std::get<control::SetBitrate>(messages[0]).bitrate, 4'000'000u);

  s.handle(fanout::Share{0.5f}, T0 + 3s);
  s.checks(T0 + 3s);
  messages = told();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(std::get<control::SetBitrate>(messages[0]).bitrate, 2'000'000u);

  // No link was ever added for viewer 3, but the message still drops its rate. The target is then
  // the cap times the share still in force, 10,000,000 × 0.5.
  s.handle(fanout::RemoveLink{UserId{3}}, T0 + 5s);
  s.checks(T0 + 5s);
  messages = told();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(std::get<control::SetBitrate>(messages[0]).bitrate, 5'000'000u)
      << "the viewer's rate is forgotten";
}

TEST_F(FanoutTest, QualityAndBoostArePassedOn) {
  FanoutParts p = parts();
  p.boost = true;
  // With boost set in the parts, start() takes the raise itself but sends the encoder no message;
  // the three messages counted below come from handle() alone.
  FanoutState s(std::move(p));
  s.start();
  EXPECT_EQ(raises->held, 1);
  EXPECT_TRUE(log_.contains("stream fan-out priority kind=above normal"));

  s.handle(fanout::Quality{config::ResolutionCap::P720, 30}, T0);
  s.handle(fanout::Boost{false}, T0);
  EXPECT_EQ(raises->held, 0) << "the raise was dropped";
  EXPECT_TRUE(log_.contains("on=false kind=none"));
  s.handle(fanout::Boost{true}, T0);
  EXPECT_EQ(raises->held, 1);
  // Turning boost on again takes a new raise, since the earlier hold was released and cannot be
  // reused.
  EXPECT_EQ(raises->raised, 2);
  EXPECT_TRUE(log_.contains("on=true kind=above normal"));
  const auto messages = told();
  ASSERT_EQ(messages.size(), 3u);
  const auto& q = std::get<control::Quality>(messages[0]);
  EXPECT_EQ(q.cap, config::ResolutionCap::P720);
  EXPECT_EQ(q.fps, 30u);
  EXPECT_FALSE(std::get<control::Boost>(messages[1]).on);
  EXPECT_TRUE(std::get<control::Boost>(messages[2]).on);

  // finish() has to let go of the hold, the links and the queue while the state object still
  // exists.
  s.finish();
  EXPECT_EQ(raises->held, 0);
  EXPECT_EQ(s.link_count(), 0u);
  EXPECT_TRUE(control_q->closed());
}

TEST_F(FanoutTest, CodecPinSwitchesTheRoom) {
  FanoutState s(parts(true));
  s.start();
  s.handle(fanout::AddLink{link(1, true)}, T0);
  (void)told();
  // The only link takes AV1, so the pin alone decides both switches here.
  s.handle(fanout::CodecPin{config::CodecChoice::H264}, T0);
  auto messages = told();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_FALSE(std::get<control::Codec>(messages[0]).av1);
  s.handle(fanout::CodecPin{config::CodecChoice::Av1}, T0);
  messages = told();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(std::get<control::Codec>(messages[0]).av1);
}

// The thread's body, run on the test's thread over messages already queued.
TEST_F(FanoutTest, TheBodyHandlesEverythingUntilStopAndThenLetsGo) {
  auto [sender, receiver] = FanoutChannel::make();
  auto viewer = link(4);
  sender.send(fanout::AddLink{viewer});
  sender.send(fanout::Video{frame(true)});
  sender.send(fanout::Video{frame(false)});
  // fan_out() runs on this thread and returns only on Stop or when no sender is left. Without this
  // message the live sender would keep the test waiting for ever.
  sender.send(fanout::Stop{});
  sender.send(fanout::Video{frame(false)});
  FanoutParts p = parts();
  p.now = [] { return T0; };
  fan_out(std::move(receiver), std::move(p));
  EXPECT_EQ(viewer->frames.size(), 2u) << "nothing after Stop";
  EXPECT_EQ(sent->load(), 2u);
  // The test's own pointer is the last one, so neither the state nor the queued AddLink message
  // may still hold a copy.
  EXPECT_EQ(viewer.use_count(), 1) << "the links were let go";
  EXPECT_TRUE(control_q->closed());
  EXPECT_FALSE(sender.send(fanout::WantKeyframe{})) << "the receiver is gone";
}

// The sender is moved into a short-lived block and destroyed there, before the loop starts. The
// messages already queued must still be handled before the loop ends.
TEST_F(FanoutTest, TheBodyEndsWhenEverySenderIsGone) {
  auto [sender, receiver] = FanoutChannel::make();
  auto viewer = link(4);
  sender.send(fanout::AddLink{viewer});
  sender.send(fanout::Video{frame(true)});
  { auto gone = std::move(sender); }
  FanoutParts p = parts();
  p.now = [] { return T0; };
  fan_out(std::move(receiver), std::move(p));
  EXPECT_EQ(viewer->frames.size(), 1u);
  EXPECT_EQ(viewer.use_count(), 1);
}

}  // namespace
}  // namespace zarnu::stream::tx
