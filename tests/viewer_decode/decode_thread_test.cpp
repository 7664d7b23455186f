/*
 * Drives the viewer's decode loop through scripted fakes and checks which units reach a decoder,
 * at what instant, and which notes, log lines and counters follow. Most tests fill a Harness with
 * frames, settings and decoder outcomes, call run(), which executes the loop on the test's own
 * thread, and then read the shared logs. Script holds the virtual clock: the frame source advances
 * it, the loop reads it through the `now` seam, and FakeDecoder stamps its calls with it, so
 * delays of many seconds cost no real time. Outcomes and settings must be in place before run(),
 * or be changed from on_take while it runs. The last two tests spawn the real thread over a real
 * FrameChannel instead.
 */
#include "viewer/decode/decode.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "support/log_capture.hpp"
#include "viewer/decode/rgba.hpp"

namespace zarnu::viewer::decode {
namespace {

namespace fx = test_fixtures;
using namespace std::chrono_literals;

const Instant T0 = Instant{} + 1000s;

// Frames arrive at scripted instants of a virtual clock; a wait with a deadline before the
// next arrival moves the clock to the deadline. After the last frame the channel closes at
// `close_at`, or else once the thread waits without a deadline.
struct Script {
  // The one virtual clock. It moves only inside receive(), so decoding itself takes no time in
  // these tests.
  Instant now = T0;
  std::deque<InputFrame> frames;
  // Called as each frame is handed over, with its place in the script.
  std::function<void(int)> on_take;
  // Counts frames already handed over; it is raised after on_take, so the callback sees a
  // zero-based index.
  int taken = 0;
  std::optional<Instant> close_at;
};

// Stands in for the frame channel. A receive() ends in one of three ways: a frame, Deadline or
// Closed. Each of them may move the clock forward but not back.
class ScriptedSource final : public FrameSource {
 public:
  explicit ScriptedSource(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::expected<InputFrame, WaitEnd> receive(std::optional<Instant> deadline) override {
    if (script_->frames.empty()) {
      const auto close = script_->close_at;
      // With no frames left, a deadline still wins over a missing or later close. Frames the
      // thread is holding therefore reach their instants before the channel ends. A close exactly
      // at the deadline counts as Closed.
      if (deadline && (!close || *close > *deadline)) {
        script_->now = std::max(script_->now, *deadline);
        return std::unexpected(WaitEnd::Deadline);
      }
      if (close) script_->now = std::max(script_->now, *close);
      // Reached without a deadline, or when the close comes no later than it. Without close_at
      // this ends the loop once nothing is waiting, so a script needs no explicit end.
      return std::unexpected(WaitEnd::Closed);
    }
    InputFrame& next = script_->frames.front();
    // The comparison is strict: a frame arriving exactly at the deadline is handed over instead of
    // ending the wait.
    if (deadline && next.arrival > *deadline) {
      script_->now = std::max(script_->now, *deadline);
      return std::unexpected(WaitEnd::Deadline);
    }
    // The maximum matters for a frame stamped earlier than one already taken: with the clock at 50
    // ms, an arrival of 10 ms leaves it at 50 ms.
    script_->now = std::max(script_->now, next.arrival);
    // Moved out before pop_front, which destroys the element that `next` refers to.
    InputFrame frame = std::move(next);
    script_->frames.pop_front();
    // Runs before the frame is returned, so a delay setting changed here already applies to this
    // frame.
    if (script_->on_take) script_->on_take(script_->taken);
    ++script_->taken;
    return frame;
  }

 private:
  std::shared_ptr<Script> script_;
};

// present = arrival + delay.
struct TimelineLog {
  int made = 0;
  std::uint64_t late = 0;
  double lateness = 0;
};
class FakeTimeline final : public PlayoutTimeline {
 public:
  explicit FakeTimeline(std::shared_ptr<TimelineLog> log) : log_(std::move(log)) {}
  // Ignores the RTP time, so an expected instant can be worked out by hand: a frame at 10 ms with
  // a delay of 100 ms is due at 110 ms.
  Instant present_at(std::uint32_t, Instant arrival, std::uint32_t delay_ms) override {
    return arrival + std::chrono::milliseconds(delay_ms);
  }
  double lateness_ms() const override { return log_->lateness; }
  std::uint64_t late_frames() const override { return log_->late; }

 private:
  std::shared_ptr<TimelineLog> log_;
};

// Each delay asked for takes the next of `delays`; the last one stays.
struct AutoDelayLog {
  int made = 0;
  // Must not be empty, because delay_ms() reads the front unconditionally. The queue belongs to
  // the log, so an estimator made later carries on where the previous one stopped.
  std::deque<double> delays{150};
  std::vector<double> pushed;
};
class FakeAutoDelay final : public AutoDelay {
 public:
  explicit FakeAutoDelay(std::shared_ptr<AutoDelayLog> log) : log_(std::move(log)) {}
  // Consumes an entry although it is const, since the queue lives behind the shared log. The
  // number of calls therefore decides which delay comes next.
  double delay_ms() const override {
    const double delay = log_->delays.front();
    if (log_->delays.size() > 1) log_->delays.pop_front();
    return delay;
  }
  void push(double sample, Instant) override { log_->pushed.push_back(sample); }

 private:
  std::shared_ptr<AutoDelayLog> log_;
};

// Scripted decoders: each decode takes the next outcome (pictures or an error) of its codec.
struct Outcome {
  int pictures = 0;
  std::string error;
};
struct DecoderLog {
  std::map<Codec, std::deque<Outcome>> outcomes;
  // Errors for coming opens, used up one per attempt. Once a codec's queue is empty, its opens
  // succeed.
  std::map<Codec, std::deque<std::string>> open_errors;
  // Holds successful opens only; an attempt that takes an error from open_errors is not listed.
  std::vector<std::pair<Codec, std::uint32_t>> opened;  // codec, width
  std::vector<std::pair<Codec, std::int64_t>> decoded;  // codec, sample time
  std::vector<Instant> decoded_at;
  int closed = 0;
  // Not owned. Harness points it at its own script and holds both objects, so it stays valid while
  // the loop runs.
  Script* script = nullptr;
};
class FakeDecoder final : public Nv12Decoder {
 public:
  FakeDecoder(std::shared_ptr<DecoderLog> log, Codec codec, std::uint32_t w, std::uint32_t h)
      : log_(std::move(log)), codec_(codec), width_(w), height_(h) {}
  std::expected<std::vector<Nv12Picture>, std::string> decode(std::span<const std::uint8_t> unit,
                                                              std::int64_t time) override {
    // Recorded before the outcome is looked up, so `decoded` counts failed calls and calls without
    // a picture as well.
    log_->decoded.emplace_back(codec_, time);
    log_->decoded_at.push_back(log_->script->now);
    // An empty outcome queue means one picture per unit, so a test scripts just the calls that
    // should differ.
    Outcome outcome{1, ""};
    if (auto& queue = log_->outcomes[codec_]; !queue.empty()) {
      outcome = queue.front();
      queue.pop_front();
    }
    if (!outcome.error.empty()) return std::unexpected(outcome.error);
    (void)unit;
    std::vector<Nv12Picture> pictures;
    // Each picture is a 2x2 NV12 image, four luma bytes and one chroma pair, whatever size the
    // decoder was opened with. Picture notes therefore report 2x2.
    for (int i = 0; i < outcome.pictures; ++i)
      pictures.push_back(
          {std::vector<std::uint8_t>(4, 16), std::vector<std::uint8_t>(2, 128), 2, 2});
    return pictures;
  }
  void close() override { ++log_->closed; }
  // Makes H.264 the hardware path and AV1 the software path, which is the flag the Picture notes
  // carry.
  bool on_gpu() const override { return codec_ == Codec::H264; }
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }

 private:
  std::shared_ptr<DecoderLog> log_;
  Codec codec_;
  std::uint32_t width_, height_;
};

// Holds the state shared between the fakes and the assertions. The fakes get shared pointers to
// the logs, so counts stay readable after the loop has destroyed its decoders and timelines.
struct Harness {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<TimelineLog> timeline = std::make_shared<TimelineLog>();
  std::shared_ptr<AutoDelayLog> auto_delay = std::make_shared<AutoDelayLog>();
  std::shared_ptr<DecoderLog> decoders = std::make_shared<DecoderLog>();
  std::shared_ptr<LatestPicture> slot = std::make_shared<LatestPicture>();
  std::shared_ptr<DelaySetting> delay = std::make_shared<DelaySetting>();
  std::shared_ptr<DecoderCounters> counters = std::make_shared<DecoderCounters>();
  std::vector<DecoderNote> notes;
  bool hardware = true;
  std::function<std::optional<PictureSize>(std::span<const std::uint8_t>)> av1_frame_size;
  std::function<std::optional<PictureSize>(std::span<const std::uint8_t>)> av1_sequence_size;
  std::function<std::optional<PictureSize>(std::span<const std::uint8_t>)> h264_sps_size;

  // FakeDecoder reads the clock through this pointer on each decode, so it has to be set before
  // run().
  Harness() { decoders->script = script.get(); }

  // A frame arriving `at_ms` after T0.
  void frame(int at_ms, bool av1, bool keyframe, std::uint32_t rtp = 0, std::uint64_t reader = 0,
             std::vector<std::uint8_t> data = {1, 2, 3}) {
    script->frames.push_back({.arrival = T0 + std::chrono::milliseconds(at_ms),
                              .data = std::move(data),
                              .rtp_time = rtp,
                              .av1 = av1,
                              .keyframe = keyframe,
                              .reader = reader});
  }

  void run() {
    DecodeContext context;
    context.frames = std::make_unique<ScriptedSource>(script);
    // The loop runs on the calling thread, so `notes` needs no lock and is complete when run()
    // returns.
    context.notes = [this](DecoderNote note) { notes.push_back(std::move(note)); };
    context.slot = slot;
    context.delay = delay;
    context.counters = counters;
    Seams& s = context.seams;
    s.now = [script = script] { return script->now; };
    s.new_timeline = [log = timeline] {
      ++log->made;
      return std::make_unique<FakeTimeline>(log);
    };
    s.new_auto_delay = [log = auto_delay](Instant) {
      ++log->made;
      return std::make_unique<FakeAutoDelay>(log);
    };
    // Read through `this` when called, so a test may change `hardware` at any point before run().
    s.h264_available = [this] { return hardware; };
    s.open_decoder = [log = decoders](Codec codec, std::uint32_t w, std::uint32_t h)
        -> std::expected<std::unique_ptr<Nv12Decoder>, std::string> {
      // A scripted error is removed as it is returned, so the next open of the same codec can
      // succeed.
      if (auto& errors = log->open_errors[codec]; !errors.empty()) {
        std::string error = errors.front();
        errors.pop_front();
        return std::unexpected(error);
      }
      log->opened.emplace_back(codec, w);
      return std::make_unique<FakeDecoder>(log, codec, w, h);
    };
    // A size parser is replaced only when the test supplies one; otherwise the seam that
    // DecodeContext comes with stays in place.
    if (av1_frame_size) s.av1_frame_size = av1_frame_size;
    if (av1_sequence_size) s.av1_sequence_size = av1_sequence_size;
    if (h264_sps_size) s.h264_sps_size = h264_sps_size;
    decode::run(std::move(context));
  }

  int count(const DecoderNote& note) const {
    return static_cast<int>(std::ranges::count(notes, note));
  }
  int pictures() const {
    return static_cast<int>(std::ranges::count_if(notes, [](const DecoderNote& n) {
      return std::holds_alternative<DecoderNote::Picture>(n.value);
    }));
  }
};

const DecoderNote KEYFRAME_WANTED{DecoderNote::KeyframeWanted{}};
const DecoderNote AV1_UNUSABLE{DecoderNote::Av1Unusable{}};

// ---- H.264 on the hardware path ------------------------------------------------------------

TEST(DecodeThreadH264, ThirtyUnitsWithoutAPictureCountAsOneFailure) {
  test_support::LogCapture logs;
  Harness h;
  // One more empty outcome than the limit of 30, so a loop that failed to stop would show up as a
  // 31st decode.
  h.decoders->outcomes[Codec::H264].assign(31, Outcome{0, ""});
  for (int i = 0; i < 31; ++i) h.frame(i, false, false, static_cast<std::uint32_t>(i * 1500));
  h.run();
  // The decoder opened at start takes the 30; the 31st finds none open and is dropped.
  EXPECT_EQ(h.decoders->opened.size(), 1u);
  EXPECT_EQ(h.decoders->decoded.size(), 30u);
  // 1,500 * 10,000,000 / 90,000 is 166,666.67, so the conversion drops the fraction.
  EXPECT_EQ(h.decoders->decoded[1].second, 166'666);  // 1,500 ticks of 90 kHz in 100 ns
  EXPECT_EQ(h.count(KEYFRAME_WANTED), 1);
  EXPECT_EQ(logs.count("H.264 VA-API decode failed; a new decoder at the next keyframe"), 1u);
  EXPECT_TRUE(logs.contains("error=30 units without a picture"));
}

TEST(DecodeThreadH264, ThreeFailuresInARowSwitchToOpenH264) {
  struct Case {
    const char* name;
    std::vector<Outcome> outcomes;  // one per keyframe
    bool software;
  };
  // In the second case two failures, a picture and two more failures make four in all but never
  // three in a row, which shows that a picture resets the count.
  const Case cases[] = {
      {"three in a row", {{0, "bad"}, {0, "bad"}, {0, "bad"}}, true},
      {"a picture between", {{0, "bad"}, {0, "bad"}, {1, ""}, {0, "bad"}, {0, "bad"}}, false},
  };
  for (const Case& c : cases) {
    test_support::LogCapture logs;
    Harness h;
    h.decoders->outcomes[Codec::H264].assign(c.outcomes.begin(), c.outcomes.end());
    const int keyframes = static_cast<int>(c.outcomes.size());
    // All frames are keyframes, so the one after a failure can open a new decoder and none is
    // dropped while waiting.
    for (int i = 0; i < keyframes; ++i) h.frame(i, false, true);
    h.frame(keyframes, false, true);  // after: hardware, or OpenH264 (which refuses 1 2 3)
    h.run();
    const auto hardware_frames = h.decoders->decoded.size();
    // With the switch, the fourth keyframe bypasses the fake and the count stays at 3. Without it,
    // the five scripted units and the extra one all reach the hardware decoder, which makes 6.
    EXPECT_EQ(hardware_frames, c.software ? 3u : c.outcomes.size() + 1) << c.name;
    EXPECT_EQ(
        logs.count("H.264 VA-API decode keeps failing; openh264 decodes from the next keyframe"),
        c.software ? 1u : 0u)
        << c.name;
    EXPECT_EQ(logs.contains("decode error; asking for a keyframe"), c.software) << c.name;
  }
}

TEST(DecodeThreadH264, AfterAFailureFramesWaitForAKeyframe) {
  Harness h;
  h.decoders->outcomes[Codec::H264] = {{0, "lost"}};
  h.frame(0, false, true);
  h.frame(1, false, false);
  h.frame(2, false, false);
  h.frame(3, false, true);
  h.frame(4, false, false);
  h.run();
  EXPECT_EQ(h.decoders->opened.size(), 2u);  // at start and at the second keyframe
  // Units 0, 3 and 4. Units 1 and 2 are dropped without another request, so the single failure
  // accounts for the only KeyframeWanted.
  EXPECT_EQ(h.decoders->decoded.size(), 3u);
  EXPECT_EQ(h.pictures(), 2);
  EXPECT_EQ(h.count(KEYFRAME_WANTED), 1);
}

TEST(DecodeThreadH264, AnOpenThatFailsLeavesOpenH264) {
  test_support::LogCapture logs;
  Harness h;
  // The start-up open takes this error, so the first frame already goes to OpenH264.
  h.decoders->open_errors[Codec::H264] = {"no H.264 decoder on this PC"};
  h.frame(0, false, true);
  h.run();
  EXPECT_TRUE(h.decoders->decoded.empty());
  EXPECT_TRUE(logs.contains("H.264 VA-API decoder would not open; openh264 decodes"));
  EXPECT_EQ(h.count(KEYFRAME_WANTED), 1);  // OpenH264 refuses the fake unit
}

// ---- H.264 on OpenH264 against ffmpeg ---------------------------------------------------------

// Without a hardware decoder every H.264 picture is OpenH264's, converted to RGBA: its YUV is
// ffmpeg's decode of the same stream byte for byte.
TEST(DecodeThreadH264, OpenH264PicturesAreFfmpegsDecodeInRgba) {
  fx::TempDir dir;
  constexpr int W = 96, H = 64, N = 8;
  auto fixture = fx::make_h264(dir, W, H, N);
  if (!fixture) GTEST_SKIP() << "ffmpeg without libx264";
  const auto units = fx::h264_access_units(fixture->stream);
  ASSERT_EQ(units.size(), std::size_t{N});
  ASSERT_EQ(fixture->decoded.size(), std::size_t{W} * H * 3 / 2 * N);

  Harness h;
  h.hardware = false;
  for (int i = 0; i < N; ++i) h.frame(i * 33, false, fx::h264_idr(units[i]), 0, 0, units[i]);
  h.run();
  ASSERT_EQ(h.pictures(), N);
  auto last = h.slot->get();
  ASSERT_TRUE(last);
  // Each published picture raises the generation by one, so 8 means that no picture was skipped
  // although the slot keeps just the latest.
  EXPECT_EQ(last->generation, std::uint64_t{N});
  EXPECT_FALSE(last->nv12());
  EXPECT_EQ(h.counters->decoded.load(), std::uint64_t{N});
  EXPECT_EQ(h.notes.back(), (DecoderNote{DecoderNote::Picture{false, W, H}}));
  const std::size_t frame_bytes = std::size_t{W} * H * 3 / 2;
  // One I420 frame of 96x64 is 9,216 bytes, so the eighth starts at byte 64,512 of ffmpeg's
  // output.
  const std::uint8_t* y = fixture->decoded.data() + frame_bytes * (N - 1);
  // Y takes 6,144 bytes and U and V 1,536 each, so U starts at 6,144 and V at 7,680 within the
  // frame. The chroma rows are 48 bytes wide.
  const I420View view{y, y + W * H, y + W * H + W * H / 4, W, W / 2, W, H};
  std::vector<std::uint8_t> expected(std::size_t{W} * H * 4);
  ASSERT_TRUE(i420_to_rgba(view, expected));
  EXPECT_EQ(std::get<Rgba>(last->pixels).data, expected);
  // The fake hardware decoder saw nothing, so the pictures compared above came from OpenH264.
  EXPECT_TRUE(h.decoders->decoded.empty());
}

TEST(DecodeThreadH264, AnSpsOverTheLimitNeverReachesADecoder) {
  test_support::LogCapture logs;
  Harness h;
  h.h264_sps_size = [](std::span<const std::uint8_t> data) -> std::optional<PictureSize> {
    // Payload length tells the two frames apart: four bytes report the oversized picture, while
    // the default three report no size. A unit without a known size still goes to the decoder.
    if (data.size() == 4) return PictureSize{8192, 4353};
    return std::nullopt;
  };
  h.frame(0, false, true, 0, 0, {9, 9, 9, 9});
  h.frame(1, false, true);
  h.run();
  EXPECT_EQ(h.decoders->decoded.size(), 1u);
  EXPECT_EQ(h.count(KEYFRAME_WANTED), 1);
  EXPECT_TRUE(logs.contains("picture too large; frame dropped"));
}

// ---- AV1 ------------------------------------------------------------------------------------

TEST(DecodeThreadAv1, TheTwentiethFailureInARowGivesUpOnce) {
  test_support::LogCapture logs;
  Harness h;
  h.decoders->outcomes[Codec::Av1].assign(25, Outcome{0, "corrupt"});
  for (int i = 0; i < 25; ++i) h.frame(i, true, true);
  h.run();
  EXPECT_EQ(h.decoders->decoded.size(), 20u);
  // The first 19 failures each ask for a keyframe. The 20th sends Av1Unusable in place of a
  // request, and the last five frames cause neither a decode nor a note.
  EXPECT_EQ(h.count(KEYFRAME_WANTED), 19);
  EXPECT_EQ(h.count(AV1_UNUSABLE), 1);
  EXPECT_EQ(h.notes.back(), AV1_UNUSABLE);
  EXPECT_EQ(logs.count("AV1 decode keeps failing; given up"), 1u);
}

TEST(DecodeThreadAv1, FramesBeforeAKeyframeAskForOneEachTime) {
  Harness h;
  h.frame(0, true, false);
  h.frame(1, true, false);
  h.frame(2, true, true);
  h.frame(3, true, false);
  h.run();
  // Frames 0 and 1 each ask, because no AV1 keyframe has been seen yet. This differs from the
  // silent wait after a failed decode.
  EXPECT_EQ(h.count(KEYFRAME_WANTED), 2);
  EXPECT_EQ(h.decoders->decoded.size(), 2u);
  EXPECT_EQ(h.notes.back(), (DecoderNote{DecoderNote::Picture{true, 2, 2}}));
}

TEST(DecodeThreadAv1, AFailureDropsFramesUntilAKeyframe) {
  Harness h;
  // Only the first two units are scripted; the keyframe at 3 falls back to the default of one
  // picture.
  h.decoders->outcomes[Codec::Av1] = {{1, ""}, {0, "broken"}};
  h.frame(0, true, true);
  h.frame(1, true, false);  // fails
  h.frame(2, true, false);  // dropped, no note
  h.frame(3, true, true);
  h.run();
  EXPECT_EQ(h.decoders->decoded.size(), 3u);
  EXPECT_EQ(h.count(KEYFRAME_WANTED), 1);
  EXPECT_EQ(h.decoders->opened.size(), 3u);  // H.264 at start, AV1 twice
}

TEST(DecodeThreadAv1, AKeyframeOfAnotherSizeReplacesTheDecoder) {
  test_support::LogCapture logs;
  Harness h;
  h.av1_frame_size = [](std::span<const std::uint8_t> data) -> std::optional<PictureSize> {
    // The first data byte sets the width, so 12 means 1200x100 and 6 means 600x100.
    return PictureSize{data[0] * 100u, 100};
  };
  h.frame(0, true, true, 0, 0, {12});
  h.frame(1, true, false, 0, 0, {13});  // not a keyframe: no size check
  h.frame(2, true, true, 0, 0, {12});
  h.frame(3, true, true, 0, 0, {6});
  h.run();
  // H.264 is opened at start with a width of 1920, before any frame gives a size. The keyframe at
  // 2 repeats 1200 and keeps its decoder; the one at 3 brings 600 and replaces it.
  const std::vector<std::pair<Codec, std::uint32_t>> opened{
      {Codec::H264, 1920}, {Codec::Av1, 1200}, {Codec::Av1, 600}};
  EXPECT_EQ(h.decoders->opened, opened);
  EXPECT_EQ(logs.count("AV1 size changed; new decoder"), 1u);
  EXPECT_TRUE(logs.contains("size=600x100"));
}

TEST(DecodeThreadAv1, AnOpenThatFailsMakesAv1Unusable) {
  Harness h;
  h.decoders->open_errors[Codec::Av1] = {"dav1d_open: Out of memory"};
  h.frame(0, true, true);
  h.frame(1, true, true);
  h.run();
  // Comparing the whole list proves that the second keyframe adds no further note and that the
  // failed open does not ask for a keyframe.
  EXPECT_EQ(h.notes, std::vector<DecoderNote>{AV1_UNUSABLE});
  EXPECT_TRUE(h.decoders->decoded.empty());
}

TEST(DecodeThreadAv1, ASequenceHeaderOverTheLimitIsNotOpened) {
  Harness h;
  h.av1_sequence_size = [](std::span<const std::uint8_t> data) -> std::optional<PictureSize> {
    if (data[0] == 1) return PictureSize{16384, 16};
    return std::nullopt;
  };
  h.frame(0, true, true, 0, 0, {1});
  h.frame(1, true, false, 0, 0, {2});  // dropped: a keyframe is still needed
  h.frame(2, true, true, 0, 0, {2});
  h.run();
  // Only the refused keyframe asks. Frame 1 is dropped silently, and frame 2, for which the parser
  // gives no size, is decoded.
  EXPECT_EQ(h.count(KEYFRAME_WANTED), 1);
  EXPECT_EQ(h.decoders->decoded.size(), 1u);
}

TEST(DecodeThreadAv1, AnAv1FrameClosesTheHardwareH264Decoder) {
  Harness h;
  h.frame(0, false, true);
  h.frame(1, true, true);
  h.frame(2, false, false);  // dropped: no H.264 decoder until a keyframe
  h.frame(3, false, true);
  h.run();
  EXPECT_EQ(h.decoders->closed, 3);  // H.264 at the AV1 frame, then AV1 and H.264 at the end
  // All frames carry RTP time 0, so the sample times are 0 and the codec order is what counts. The
  // H.264 unit at 2 is missing from it.
  const std::vector<std::pair<Codec, std::int64_t>> decoded{
      {Codec::H264, 0}, {Codec::Av1, 0}, {Codec::H264, 0}};
  EXPECT_EQ(h.decoders->decoded, decoded);
  EXPECT_EQ(h.counters->decoded.load(), 3u);
}

// ---- the queue and the playout instants -----------------------------------------------------

TEST(DecodeThreadQueue, MoreThan240FramesSkipToTheNewestKeyframe) {
  struct Case {
    const char* name;
    std::vector<int> keyframes;
    std::size_t decoded;
    int wanted;
  };
  const Case cases[] = {{"keyframes at 10 and 200", {10, 200}, 41, 0}, {"no keyframe", {}, 0, 1}};
  for (const Case& c : cases) {
    test_support::LogCapture logs;
    Harness h;
    // One minute of delay, with all frames arriving at T0, keeps any frame from falling due before
    // the 241st overfills the queue.
    h.delay->delay_ms = 60'000;
    for (int i = 0; i < 241; ++i)
      h.frame(0, false, std::ranges::count(c.keyframes, i) > 0, static_cast<std::uint32_t>(i));
    h.run();
    EXPECT_EQ(h.decoders->decoded.size(), c.decoded) << c.name;
    if (c.decoded > 0) {
      // RTP 200 becomes 200 * 1000 / 9 = 22,222 units of 100 ns, which identifies frame 200 as the
      // first decoded. Frames 200 to 240 make the 41.
      EXPECT_EQ(h.decoders->decoded.front().second, 200 * 1000 / 9) << c.name;
    }
    EXPECT_EQ(h.count(KEYFRAME_WANTED), c.wanted) << c.name;
    // With keyframes at 10 and 200, everything before the newer one goes, 200 frames. Without a
    // keyframe all 241 go, and one is asked for.
    EXPECT_TRUE(logs.contains(c.wanted ? "dropped=241" : "dropped=200")) << c.name;
  }
}

TEST(DecodeThreadQueue, FramesWaitForTheirInstant) {
  Harness h;
  h.delay->delay_ms = 100;
  h.frame(0, false, true, 1);
  h.frame(10, false, false, 2);
  h.frame(500, false, false, 3);
  h.run();
  const std::vector<Instant> at{T0 + 100ms, T0 + 110ms, T0 + 600ms};
  EXPECT_EQ(h.decoders->decoded_at, at);
}

TEST(DecodeThreadQueue, AnEarlierInstantIsRaisedToTheFrameBefore) {
  Harness h;
  h.frame(50, false, true, 1);
  // Stamped before the frame before it, and with less delay.
  h.script->frames.push_back({.arrival = T0 + 10ms, .data = {1}, .rtp_time = 2});
  // The delay is taken per frame on receipt: 50 + 100 gives 150 ms for the first, 10 + 20 gives 30
  // ms for the second. The second is raised to 150 ms so that decode order is kept.
  h.script->on_take = [&](int index) { h.delay->delay_ms = index == 0 ? 100 : 20; };
  h.run();
  const std::vector<Instant> at{T0 + 150ms, T0 + 150ms};
  EXPECT_EQ(h.decoders->decoded_at, at);
}

TEST(DecodeThreadQueue, ClosingTheChannelDecodesWhatWaitsAtOnce) {
  Harness h;
  h.delay->delay_ms = 10'000;
  for (int i = 0; i < 5; ++i) h.frame(i, false, i == 0);
  // The close coincides with the last arrival and lies far before the first due instant at 10 s,
  // so the source reports Closed while all five frames still wait.
  h.script->close_at = T0 + 4ms;
  h.run();
  ASSERT_EQ(h.decoders->decoded_at.size(), 5u);
  for (Instant at : h.decoders->decoded_at) EXPECT_EQ(at, T0 + 4ms);
  EXPECT_EQ(h.counters->queued.load(), 0u);
  EXPECT_EQ(h.slot->get()->generation, 5u);
}

TEST(DecodeThreadQueue, ANewReaderStartsAFreshClock) {
  Harness h;
  h.delay->automatic = true;
  h.frame(0, false, true, 90'000, 1);
  h.frame(1, false, false, 93'000, 1);
  // The reader changes from 1 to 2 and the RTP time falls from 93,000 to 10. Both the timeline and
  // the delay estimate are made anew, so nothing is carried across.
  h.frame(2, false, true, 10, 2);
  h.run();
  EXPECT_EQ(h.timeline->made, 2);
  EXPECT_EQ(h.auto_delay->made, 2);
}

// ---- the automatic delay ---------------------------------------------------------------------

TEST(DecodeThreadDelay, AutomaticDelayStartsAt150AndLogsStepsOf10) {
  test_support::LogCapture logs;
  Harness h;
  h.delay->automatic = true;
  h.timeline->lateness = 7.5;
  // 150 first, then 155 (5 from the 150 logged), 160, 151 (9 from 160), 149 (11).
  h.auto_delay->delays = {155.4, 159.5, 151, 149.4};
  std::vector<std::uint32_t> stored;
  h.script->on_take = [&](int index) {
    // The callback for frame i runs before that frame is handled, so it reads what frame i - 1
    // stored. The value of the last frame is added after run().
    if (index > 0) stored.push_back(h.delay->delay_ms.load());
  };
  for (int i = 0; i < 5; ++i) h.frame(i, false, i == 0);
  h.run();
  stored.push_back(h.delay->delay_ms.load());
  // The first automatic frame stores 150 without taking from the scripted delays. The later values
  // are rounded to the nearest millisecond: 155.4 to 155, 159.5 to 160.
  EXPECT_EQ(stored, (std::vector<std::uint32_t>{150, 155, 160, 151, 149}));
  EXPECT_EQ(h.auto_delay->pushed, std::vector<double>(5, 7.5));
  // A step is measured from the last value logged, not the last one stored, and exactly 10 is
  // enough: 160 is logged against 150.
  EXPECT_EQ(logs.count("viewer auto delay"), 3u);
  EXPECT_TRUE(logs.contains("delay_ms=150"));
  EXPECT_TRUE(logs.contains("delay_ms=160"));
  EXPECT_TRUE(logs.contains("delay_ms=149"));
  EXPECT_FALSE(logs.contains("delay_ms=155"));
}

TEST(DecodeThreadDelay, SwitchingAutomaticOffAndOnStartsAgainFrom150) {
  Harness h;
  h.delay->automatic = true;
  h.auto_delay->delays = {400};
  // Frame 0 and 1 automatic, 2 fixed at 30 ms, 3 automatic again.
  h.script->on_take = [&](int index) {
    h.delay->automatic = index != 2;
    if (index == 2) h.delay->delay_ms = 30;
  };
  // Arrivals one second apart exceed the longest delay of 400 ms, so each frame is decoded before
  // the next one changes the setting.
  for (int i = 0; i < 4; ++i) h.frame(i * 1000, false, true);
  h.run();
  EXPECT_EQ(h.auto_delay->made, 2);
  // Arrival plus delay in ms: 0 + 150, 1000 + 400, 2000 + 30, 3000 + 150. The last shows that the
  // earlier estimate of 400 is not reused.
  const std::vector<Instant> at{T0 + 150ms, T0 + 1400ms, T0 + 2030ms, T0 + 3150ms};
  EXPECT_EQ(h.decoders->decoded_at, at);
}

// ---- the thread itself -----------------------------------------------------------------------

// The real thread over the real channel: named, on an 8 MiB stack, ending when the channel
// closes.
TEST(DecodeThread, RunsNamedOnItsOwnStackUntilTheChannelCloses) {
  auto sender = std::make_shared<FrameChannel>(FRAME_CHANNEL_SIZE);
  // Filled in on the decode thread and read by the test, hence the mutex. The shared pointer lets
  // the seam's closure keep it alive.
  struct Seen {
    std::mutex mutex;
    std::string name;
    std::size_t stack = 0;
  };
  auto seen = std::make_shared<Seen>();
  auto timeline_log = std::make_shared<TimelineLog>();
  DecodeContext context;
  context.frames = sender;
  context.slot = std::make_shared<LatestPicture>();
  context.delay = std::make_shared<DelaySetting>();
  context.counters = std::make_shared<DecoderCounters>();
  context.seams.h264_available = [] { return false; };
  // The timeline is created on the decode thread, which makes this seam a place to inspect that
  // thread from inside.
  context.seams.new_timeline = [seen, timeline_log] {
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof(name));
    pthread_attr_t attributes;
    // Stays 0 if the attributes cannot be read, so the size check below fails rather than passing
    // unnoticed.
    std::size_t stack = 0;
    if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
      ::pthread_attr_getstacksize(&attributes, &stack);
      ::pthread_attr_destroy(&attributes);
    }
    std::lock_guard lock(seen->mutex);
    seen->name = name;
    seen->stack = stack;
    return std::make_unique<FakeTimeline>(timeline_log);
  };
  context.seams.new_auto_delay = [](Instant) -> std::unique_ptr<AutoDelay> { return nullptr; };
  // Copied out first, because spawn() takes the context by move.
  auto counters = context.counters;
  auto thread = DecodeThread::spawn(std::move(context));
  ASSERT_TRUE(thread) << thread.error();
  // A start code and an IDR slice header with no slice data: enough to pass through the queue,
  // though not a decodable picture.
  EXPECT_TRUE(
      sender->send({.arrival = Clock::now(), .data = {0, 0, 0, 1, 0x65}, .keyframe = true}));
  sender->close();
  // Closing refuses new frames at once, while the frame sent before it still leaves the queue, as
  // the final count of 0 shows.
  EXPECT_FALSE(sender->send({}));
  thread->join();
  std::lock_guard lock(seen->mutex);
  // At 15 characters the name just fits Linux's limit of 16 bytes including the terminator; a
  // longer one would be rejected when set.
  EXPECT_EQ(seen->name, "zarnu-video-dec");
  EXPECT_EQ(seen->stack, DECODE_STACK_BYTES);
  EXPECT_EQ(counters->queued.load(), 0u);
}

// A thread that cannot start refuses the connection's frames rather than letting them pile up.
TEST(DecodeThread, AChannelWhoseThreadEndedRefusesFrames) {
  auto sender = std::make_shared<FrameChannel>(FRAME_CHANNEL_SIZE);
  DecodeContext context;
  context.frames = sender;  // and no records: the thread ends at once
  auto thread = DecodeThread::spawn(std::move(context));
  ASSERT_TRUE(thread) << thread.error();
  // Joining before the send makes the refusal certain; otherwise the send could race with the
  // thread's exit.
  thread->join();
  EXPECT_FALSE(sender->send({.arrival = Clock::now(), .data = {1}}));
}

}  // namespace
}  // namespace zarnu::viewer::decode
