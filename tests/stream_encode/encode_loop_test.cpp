/*
 * Drives the encode loop on a virtual clock, with a scripted picture source and encoders that
 * record what they are asked. A test places pictures, control messages and a close at chosen
 * instants. The fixture's run then hands the source, a first encoder, a factory and a sink to
 * run_encode_loop, and the test reads frames, stats, encoder logs and captured log lines. Time
 * advances as the source waits, so results do not depend on the machine's speed. A run consumes
 * its source, so a test with several runs builds a new one for each. Frame pacing, size capping
 * and the AV1 walk are tested directly.
 */
#include "stream/encode/encode_loop.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "scripted.hpp"
#include "stream/encode/cpu_encoder.hpp"
#include "stream/encode/frame_gate.hpp"
#include "stream/rtp/annexb.hpp"
#include "support/log_capture.hpp"

namespace zarnu::stream::encode::testing {
namespace {

using std::chrono::microseconds;

// Pictures, control messages and the capture's end at instants of the virtual clock.
class ScriptedPictures final : public PictureSource {
 public:
  // The clock is held by reference and must outlive the source. The queue is shared, because the
  // loop reads from it the messages that this source sends.
  ScriptedPictures(VirtualClock& clock, std::shared_ptr<ControlQueue> control)
      : clock_(clock), control_(std::move(control)) {}

  // A picture the capture scaled already: `w` × `h` of a `source_w` × `source_h` source.
  const capture::FrameBuffer* scaled_picture_at(microseconds at, std::uint32_t w, std::uint32_t h,
                                                std::uint32_t source_w, std::uint32_t source_h) {
    // The scripted event owns this buffer, so the returned pointer is good only while the event,
    // or the picture taken from it, lives. Tests use it before the run, to note the address of the
    // pixels.
    auto buffer = std::make_shared<capture::FrameBuffer>();
    capture::shape(*buffer, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h));
    const capture::FrameBuffer* made = buffer.get();
    // Picture times count in units of 100 ns: an instant of 1 ms is 1'000 µs and becomes 10'000.
    // The size passed here is the source's, while the buffer itself has the smaller, scaled size.
    add({at, capture::CapturedFrame{std::move(buffer), at.count() * 10,
                                    static_cast<std::int32_t>(source_w),
                                    static_cast<std::int32_t>(source_h)}});
    return made;
  }

  // Where the loop's requests to the capture go.
  std::vector<capture::FrameRequest>* requests = nullptr;
  // Recording is optional. A test that leaves the pointer null runs with its requests ignored.
  void request(const capture::FrameRequest& r) override {
    if (requests != nullptr) requests->push_back(r);
  }

  // Scripts a picture that was not scaled: the buffer and the source have the same size.
  void picture_at(microseconds at, std::uint32_t w = 64, std::uint32_t h = 48) {
    auto buffer = std::make_shared<capture::FrameBuffer>();
    capture::shape(*buffer, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h));
    // Grey with a small bright square that moves from picture to picture.
    std::fill(buffer->pixels.begin(), buffer->pixels.end(), std::uint8_t{0x80});
    // Each picture moves the square 4 pixels to the right, and the modulus brings it back before
    // it would cross the right edge. At a width of 64 the modulus is 56, so the 15th picture (14 ×
    // 4 = 56) starts at 0 again.
    const std::uint32_t x0 = (pictures_++ * 4) % std::max<std::uint32_t>(w - 8, 1);
    // The bounds clip the square for pictures lower than 8 rows. Only three of the four bytes of a
    // pixel are raised; the fourth keeps the grey value.
    for (std::uint32_t y = 0; y < std::min<std::uint32_t>(h, 8); ++y)
      for (std::uint32_t x = x0; x < std::min(x0 + 8, w); ++x)
        std::fill_n(buffer->row(static_cast<std::int32_t>(y)) + x * 4, 3, std::uint8_t{0xF0});
    add({at, capture::CapturedFrame{std::move(buffer), at.count() * 10,
                                    static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)}});
  }
  void control_at(microseconds at, EncoderControl message) { add({at, message}); }
  void close_at(microseconds at) { add({at, Close{}}); }

  // Moves the clock from event to event until a picture is due, the close is reached or the
  // timeout has passed. A control message does not end the wait: take_due puts it in the queue and
  // the loop here goes on to the next event.
  Wait wait(std::chrono::milliseconds timeout) override {
    const microseconds deadline = clock_.elapsed() + timeout;
    while (!events_.empty() && events_.front().at <= deadline) {
      // An event may already be overdue, because the clock can move between two waits. The lower
      // bound of zero then keeps the sleep from being negative.
      clock_.sleep(std::max(events_.front().at - clock_.elapsed(), microseconds(0)));
      if (auto picture = take_due()) return std::move(*picture);
      // take_due leaves a Close at the front and returns nothing, so it has to be recognised here.
      if (std::holds_alternative<Close>(events_.front().what)) return Closed{};
    }
    // What is left of the timeout is slept off, so a TimedOut comes exactly at the deadline in
    // virtual time.
    clock_.sleep(deadline - clock_.elapsed());
    return TimedOut{};
  }

  // Does not move the clock. It gives a picture only if one is due by now, which lets a caller
  // drain the pictures that pile up at the same instant.
  std::optional<capture::CapturedFrame> try_take() override { return take_due(); }

  // Where the count of events never reached goes when the loop lets go of the source.
  std::size_t* left_at_end = nullptr;
  // The source moves into the loop's parts, so the test cannot ask it afterwards. The count is
  // written out on destruction, and the variable pointed to must therefore outlive the run.
  ~ScriptedPictures() override {
    if (left_at_end != nullptr) *left_at_end = events_.size();
  }

 private:
  struct Close {};
  struct Entry {
    microseconds at;
    std::variant<capture::CapturedFrame, EncoderControl, Close> what;
  };

  // In time order; events of the same instant in the order given.
  void add(Entry e) {
    // upper_bound finds the place behind entries with an equal time, which keeps events of one
    // instant in call order. Calls may come in any time order.
    const auto after = std::ranges::upper_bound(events_, e.at, {}, &Entry::at);
    events_.insert(after, std::move(e));
  }

  // Control messages due go to the loop's queue; the first picture due is taken.
  std::optional<capture::CapturedFrame> take_due() {
    // Stops at the first event that lies in the future. Messages scripted before a picture are
    // thus in the queue by the time that picture is handed over.
    while (!events_.empty() && events_.front().at <= clock_.elapsed()) {
      auto& e = events_.front();
      // The Close is not popped, so a later wait meets it again and reports Closed once more. It
      // also counts as one event in left_at_end.
      if (std::holds_alternative<Close>(e.what)) return std::nullopt;
      if (auto* m = std::get_if<EncoderControl>(&e.what)) {
        (void)control_->try_send(*m);
        // The message was sent through a pointer into this entry, so the entry can go only now.
        events_.pop_front();
        continue;
      }
      // The frame is moved out before its entry is popped, since popping destroys the entry.
      auto picture = std::get<capture::CapturedFrame>(std::move(e.what));
      events_.pop_front();
      return picture;
    }
    return std::nullopt;
  }

  // The same clock drives the encoders' runtime and the loop in this fixture, so all of them agree
  // on the time.
  VirtualClock& clock_;
  std::shared_ptr<ControlQueue> control_;
  // Sorted by time. add keeps the order, and take_due removes from the front only.
  std::deque<Entry> events_;
  std::uint32_t pictures_ = 0;
};

// What a test encoder was asked and how it answers.
struct EncoderLog {
  std::vector<std::int64_t> inputs;  // times
  // One entry for each answered picture, in step with inputs and pixels. A failing call adds to
  // none of the three.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  // Addresses for comparison only. They show whether the capture's own buffer reached the encoder,
  // and are not to be read through, as the buffer may be gone. Null stands for an input without a
  // picture.
  std::vector<const std::uint8_t*> pixels;
  // Counts failing calls as well, so it can be larger than the number of inputs.
  int encodes = 0;
  std::optional<int> fail_at;  // the call (counted from 0) that fails, and every later one
  bool refuse_bitrate = false;
  // Accepted rates only; a refused one is not recorded.
  std::vector<std::uint32_t> bitrates;
};

// Answers each picture with one Annex-B access unit: an IDR slice first and when asked.
class TestEncoder final : public StreamEncoder {
 public:
  TestEncoder(std::shared_ptr<EncoderLog> log, std::uint32_t max_fps, std::string name)
      : log_(std::move(log)), max_fps_(max_fps), name_(std::move(name)) {}

  // The call is counted before the failure check, so fail_at = 3 means calls 0, 1 and 2 answer and
  // call 3 fails. Nothing else is logged for a failed call.
  std::expected<std::optional<EncoderOutput>, std::string> encode(
      const EncoderInput& input) override {
    const int call = log_->encodes++;
    if (log_->fail_at && call >= *log_->fail_at)
      return std::unexpected(name_ + " failed at picture " + std::to_string(call));
    log_->inputs.push_back(input.time);
    log_->sizes.emplace_back(input.width, input.height);
    log_->pixels.push_back(input.picture ? input.picture->pixels : nullptr);
    // In H.264, 0x65 is the header of an IDR slice and 0x41 that of a non-IDR reference slice. The
    // flag starts true and is cleared here, so several keyframe requests before one picture give a
    // single IDR.
    const std::uint8_t nal = idr_ ? 0x65 : 0x41;
    idr_ = false;
    // The unit opens with an access unit delimiter (0x09, 0x10) behind a 3-byte start code, then
    // the slice behind a 4-byte one. Both forms are there so that the tests can see what the loop
    // strips and keeps.
    return EncoderOutput{input.time, {0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, nal, 0x88, 0x84}};
  }
  void force_keyframe() override { idr_ = true; }
  std::expected<void, std::string> set_bitrate(std::uint32_t bitrate) override {
    if (log_->refuse_bitrate) return std::unexpected(std::string("rate is fixed"));
    log_->bitrates.push_back(bitrate);
    return {};
  }
  std::string name() const override { return name_; }
  std::uint32_t max_fps() const override { return max_fps_; }
  Codec codec() const override { return Codec::H264; }

 private:
  std::shared_ptr<EncoderLog> log_;
  std::uint32_t max_fps_;
  std::string name_;
  bool idr_ = true;
};

// The virtual clock and the transform's script come from ScriptedEncoder. As a base it is built
// before the members, so their initialisers may use the clock.
class EncodeLoopTest : public ::testing::Test, public ScriptedEncoder {
 protected:
  EncodeLoopTest() {
    // The callbacks read the fixture's members when they are called, not now. A test can therefore
    // change nodes, hardware, script, cpu or cpu_error after construction and still affect the
    // next enumeration or open.
    backend.render_nodes = [this] { return nodes; };
    backend.hardware_encoders =
        [this]() -> std::expected<std::vector<platform::video::HardwareEncoder>, std::string> {
      return hardware;
    };
    backend.activate = [this](const platform::video::HardwareEncoder&)
        -> std::expected<std::unique_ptr<platform::video::AsyncTransform>, Failure> {
      return platform::video::scripted_transform(script);
    };
    backend.open_cpu = [this](const EncoderSettings& s)
        -> std::expected<std::unique_ptr<StreamEncoder>, std::string> {
      // Recorded before the error check, so an open that fails counts as an open too.
      opened.push_back(s);
      if (cpu_error) return std::unexpected(*cpu_error);
      return std::make_unique<TestEncoder>(cpu, 30, std::string(CPU_ENCODER_NAME));
    };
    backend.runtime = EncoderRuntime{.clock = &clock, .start_retire_thread = clock.starter()};
  }

  // Enumerates the encoders at the moment of the call. A test that wants reopens to land on the
  // CPU has to clear hardware before run.
  std::shared_ptr<const EncoderFactory> factory() {
    return std::make_shared<EncoderFactory>(enumerate_encoders(backend).value(),
                                            adapter_id_of(nodes.empty() ? 0 : nodes.front().rdev),
                                            backend);
  }

  // The loop with `first` as its encoder, started at 64 × 48, `fps`, 2 Mbit/s.
  void run(std::unique_ptr<StreamEncoder> first, std::uint32_t fps = 60) {
    // The stats have to hold the size, rate and bitrate of the first encoder before the loop
    // starts. Tests that replace stats do so before calling run.
    stats->width = start_width;
    stats->height = start_height;
    stats->fps = fps;
    stats->bitrate = 2'000'000;
    EncodeLoopParts parts;
    parts.encoder = std::move(first);
    parts.factory = factory();
    // Source and scaler move into the loop, so both are gone from the fixture after one run.
    parts.pictures = std::move(owned_pictures);
    parts.control = control;
    // The frame is stored before the limit is checked: with a limit of 4, the fourth frame is kept
    // and its call returns false.
    parts.output = [this](EncodedFrame f) {
      frames.push_back(std::move(f));
      return frames.size() < sink_limit;
    };
    parts.stats = stats;
    parts.scaler = std::move(scaler);
    parts.clock = &clock;
    parts.rtp_offset = 1000;
    run_encode_loop(std::move(parts));
  }

  // The encoder takes its own share of first, so a test that wants a fresh log must replace first
  // before calling this.
  std::unique_ptr<StreamEncoder> test_encoder(std::uint32_t max_fps, std::string name = "test") {
    return std::make_unique<TestEncoder>(first, max_fps, std::move(name));
  }

  std::vector<platform::video::RenderNode> nodes = {{"/dev/dri/renderD128", 0xE280, 0x8086}};
  std::vector<platform::video::HardwareEncoder> hardware = {
      {"Intel iHD driver", 0x8086, "/dev/dri/renderD128", true}};
  EncoderBackend backend;
  std::vector<EncoderSettings> opened;  // CPU opens
  std::optional<std::string> cpu_error;
  std::shared_ptr<EncoderLog> first = std::make_shared<EncoderLog>();
  std::shared_ptr<EncoderLog> cpu = std::make_shared<EncoderLog>();
  std::shared_ptr<ControlQueue> control =
      std::make_shared<ControlQueue>(CONTROL_QUEUE_SIZE, threads::Full::Drop);
  std::unique_ptr<ScriptedPictures> owned_pictures =
      std::make_unique<ScriptedPictures>(clock, control);
  // Bound once, to the source made just above. A test that replaces owned_pictures has to script
  // the new source through the pointer, as this reference does not follow it.
  ScriptedPictures& pictures = *owned_pictures;
  std::shared_ptr<PipelineStats> stats = std::make_shared<PipelineStats>();
  std::optional<capture::GpuScaler> scaler;
  std::uint32_t start_width = 64;
  std::uint32_t start_height = 48;
  std::vector<EncodedFrame> frames;
  // The default is out of reach, so the sink goes on accepting unless a test lowers it.
  std::size_t sink_limit = std::numeric_limits<std::size_t>::max();
  test_support::LogCapture log_;
};

// At 10 fps an interval is 100'000 µs, so 90'000 after a pass is just enough. In the second case
// 170'000 is only 80'000 after the pass at 90'000 and is refused, but 181'000 is 91'000 after it
// and passes. After the long pause the credit stops at three intervals: three offers pass and the
// fourth is refused.
TEST(FrameGate, PassesOneFrameAnIntervalATenthEarlyAtMostAndSavesThreeIntervals) {
  struct Case {
    const char* name;
    std::uint32_t fps;
    std::vector<std::uint64_t> offers;  // µs
    std::vector<bool> passed;
  };
  const std::vector<Case> cases = {
      {"the first always", 10, {5'000'000}, {true}},
      {"a tenth early passes, more is refused and its credit kept",
       10,
       {0, 90'000, 170'000, 181'000},
       {true, true, false, true}},
      {"after a pause three intervals of credit",
       10,
       {0, 1'000'000, 1'000'001, 1'000'002, 1'000'003},
       {true, true, true, true, false}},
      {"a clock going back adds nothing", 10, {500'000, 100'000, 600'000}, {true, false, true}},
      {"zero fps counts as one", 0, {0, 900'000, 1'000'000}, {true, true, false}},
  };
  for (const auto& c : cases) {
    FrameGate gate;
    gate.reset(c.fps);
    std::vector<bool> got;
    for (const auto t : c.offers) got.push_back(gate.admit(t));
    EXPECT_EQ(got, c.passed) << c.name;
  }
}

// Pictures at `fps` for one second, times on the µs grid.
void one_second_at(ScriptedPictures& p, std::uint32_t fps, microseconds from = {}) {
  // The ll suffix makes the product 64-bit, and the division then cuts to whole microseconds: at
  // 60 fps the times are 0, 16'666, 33'333 and so on. The last picture, at 983'333, still lies
  // before a close at 999'999.
  for (std::uint32_t k = 0; k < fps; ++k) p.picture_at(from + microseconds(k * 1'000'000ll / fps));
}

// The lower of the encoder's limit and the wanted rate decides. The first case shows that a rate
// of 60 does not thin out a capture of 100 pictures a second.
TEST_F(EncodeLoopTest, PicturesPassAtTheEncodersFrameRate) {
  struct Case {
    const char* name;
    std::uint32_t max_fps;
    std::uint32_t wanted_fps;
    std::uint32_t capture_fps;
    std::size_t encoded;
  };
  const std::vector<Case> cases = {
      {"at 60 and above the gate is open", 60, 60, 100, 100},
      {"the CPU encoder's 30 of 60", 30, 60, 60, 30},
      {"the wanted 20 of 60", 60, 20, 60, 20},
      {"fewer pictures than the rate all pass", 30, 60, 24, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frames.clear();
    first = std::make_shared<EncoderLog>();
    stats = std::make_shared<PipelineStats>();
    // The clock is not reset between cases, so each new script starts from the time already
    // elapsed.
    owned_pictures = std::make_unique<ScriptedPictures>(clock, control);
    one_second_at(*owned_pictures, c.capture_fps, clock.elapsed());
    owned_pictures->close_at(clock.elapsed() + 999'999us);
    run(test_encoder(c.max_fps), c.wanted_fps);
    EXPECT_EQ(frames.size(), c.encoded);
    EXPECT_EQ(stats->captured.load(), c.capture_fps);
    // Every picture taken from the source ends up either encoded or dropped, so the two counts add
    // up to captured.
    EXPECT_EQ(stats->dropped.load(), c.capture_fps - c.encoded);
    EXPECT_EQ(stats->encoded.load(), c.encoded);
    EXPECT_EQ(stats->encode_calls.load(), c.encoded);
  }
}

// Three pictures are due at the same instant. All count as captured, but the older two are dropped
// for the third.
TEST_F(EncodeLoopTest, OnlyTheNewestWaitingPictureIsEncoded) {
  pictures.picture_at(0us);
  pictures.picture_at(0us);
  pictures.picture_at(0us);
  pictures.close_at(1ms);
  run(test_encoder(60));
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_EQ(stats->captured.load(), 3u);
  EXPECT_EQ(stats->dropped.load(), 2u);
}

// The first stamp is the offset of 1000 whatever the picture's own time is. From there 100 ms adds
// 0.1 × 90'000 = 9'000.
TEST_F(EncodeLoopTest, StampsFollowThePicturesTimesOnTheNinetyKilohertzClock) {
  pictures.picture_at(100ms);
  pictures.picture_at(200ms);
  pictures.picture_at(300ms);
  pictures.close_at(301ms);
  run(test_encoder(60));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].rtp_timestamp, 1000u);
  EXPECT_EQ(frames[1].rtp_timestamp, 1000u + 9'000);
  EXPECT_EQ(frames[2].rtp_timestamp, 1000u + 18'000);
  // The first output is an IDR slice behind a 4-byte start code, the delimiter gone.
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_EQ(*frames[0].data, (std::vector<std::uint8_t>{0, 0, 0, 1, 0x65, 0x88, 0x84}));
  EXPECT_FALSE(frames[1].keyframe);
  EXPECT_EQ(stats->keyframes.load(), 1u);
  // Three frames of 7 bytes each, counted after the delimiter was removed.
  EXPECT_EQ(stats->bytes.load(), 21u);
}

// Repeats are counted apart from captured pictures, and each carries a new time. The two log lines
// mark the start and the end of the quiet stretch, so three repeats still give one line each.
TEST_F(EncodeLoopTest, AQuietSourceRepeatsItsLastPictureOnceASecond) {
  pictures.picture_at(0us);
  pictures.picture_at(3'500ms);
  pictures.close_at(3'600ms);
  run(test_encoder(60));
  // The picture, repeats at 1 s, 2 s and 3 s with fresh times, then the new picture.
  EXPECT_EQ(first->inputs,
            (std::vector<std::int64_t>{0, 10'000'000, 20'000'000, 30'000'000, 35'000'000}));
  EXPECT_EQ(stats->repeated.load(), 3u);
  EXPECT_EQ(stats->captured.load(), 2u);
  EXPECT_EQ(log_.count("stream source quiet; the last frame goes out once a second"), 1u);
  EXPECT_EQ(log_.count("stream source changed again; repeats stop"), 1u);
}

// A repeat needs an earlier picture. Five silent seconds with none must therefore give no frames
// and no line about a quiet source.
TEST_F(EncodeLoopTest, NoPictureNoFrameNoLine) {
  pictures.close_at(5s);
  run(test_encoder(60));
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(stats->repeated.load(), 0u);
  EXPECT_FALSE(log_.contains("quiet"));
}

// Uses the CPU encoder itself instead of TestEncoder. The request at 550 ms falls between picture
// 5 (500 ms) and picture 6 (600 ms), so frame 6 is the first that can answer it.
TEST_F(EncodeLoopTest, AKeyframeRequestGivesAnIdrFromTheCpuEncoder) {
  auto opened_cpu = open_cpu({.width = 64, .height = 48, .fps = 30, .bitrate = 500'000});
  ASSERT_TRUE(opened_cpu) << opened_cpu.error();
  for (int k = 0; k < 12; ++k) pictures.picture_at(microseconds(k * 100'000));
  pictures.control_at(550ms, control::ForceKeyframe{});
  pictures.close_at(1'101ms);
  run(std::move(*opened_cpu), 30);
  ASSERT_EQ(frames.size(), 12u);
  std::vector<bool> keys;
  for (const auto& f : frames) {
    keys.push_back(f.keyframe);
    // The flag on the frame must agree with what the encoded bytes contain.
    EXPECT_EQ(f.keyframe, rtp::has_keyframe(*f.data));
  }
  std::vector<bool> expected(12, false);
  expected[0] = expected[6] = true;
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(stats->keyframes.load(), 2u);
  EXPECT_EQ(stats->encoder_name(), CPU_ENCODER_NAME);
}

TEST_F(EncodeLoopTest, ABitrateChangeTheEncoderRefusesIsLoggedAndTheStreamGoesOn) {
  hardware.clear();  // reopens take the CPU encoder
  // The log capture lives through both rounds. The accepting round has to come first, because its
  // expected count of refusals is zero.
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "taken");
    frames.clear();
    first = std::make_shared<EncoderLog>();
    first->refuse_bitrate = refuse;
    stats = std::make_shared<PipelineStats>();
    opened.clear();
    owned_pictures = std::make_unique<ScriptedPictures>(clock, control);
    const auto t = clock.elapsed();
    owned_pictures->picture_at(t);
    owned_pictures->control_at(t + 10ms, control::SetBitrate{900'000});
    owned_pictures->picture_at(t + 100ms);
    // A new frame rate reopens the encoder with the new rate either way.
    owned_pictures->control_at(t + 150ms, control::Quality{config::ResolutionCap::Native, 30});
    owned_pictures->picture_at(t + 200ms);
    owned_pictures->close_at(t + 300ms);
    run(test_encoder(60));
    EXPECT_EQ(frames.size(), 3u);
    // After a refusal the stats keep 2'000'000, although the later reopen asks for 900'000: the
    // wanted rate is remembered apart from the reported one.
    EXPECT_EQ(stats->bitrate.load(), refuse ? 2'000'000u : 900'000u);
    EXPECT_EQ(log_.count("encoder refused a bitrate change"), refuse ? 1u : 0u);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].bitrate, 900'000u);
    EXPECT_EQ(opened[0].fps, 30u);
    EXPECT_TRUE(frames[2].keyframe);
  }
}

// Sizes shrink to the cap's height with the shape kept, and come out even. For 1919 × 1081 at 1080
// the width is 1919 × 1080 / 1081, about 1917.2, which goes down to 1916. A small source is not
// enlarged, 2 × 2 is the least, and the cap is ignored when it does not count.
TEST_F(EncodeLoopTest, TheCapSetsTheSizeWhileAScalerExists) {
  struct Case {
    std::uint32_t w, h;
    config::ResolutionCap cap;
    bool counts;
    std::pair<std::uint32_t, std::uint32_t> size;
  };
  using enum config::ResolutionCap;
  const std::vector<Case> cases = {
      {2560, 1440, P1080, true, {1920, 1080}},
      {1919, 1081, P1080, true, {1916, 1080}},
      {1, 1, P720, true, {2, 2}},
      {2560, 1440, P1080, false, {2560, 1440}},
      {1280, 720, P1440, true, {1280, 720}},
      {3841, 2161, Native, true, {3840, 2160}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encode_size(c.w, c.h, c.cap, c.counts), c.size) << c.w << "x" << c.h;
}

// A height of 1440 capped at 720 is a factor of one half, so 1280 × 1440 becomes 640 × 720. That
// differs from the 64 × 48 start and forces the reopen. The wanted 60 fps then falls to the 30 of
// the CPU encoder.
TEST_F(EncodeLoopTest, AScaledSourceReopensTheEncoderAtTheCappedSize) {
  hardware.clear();  // the reopen takes the CPU encoder
  pictures.control_at(0us, control::Quality{config::ResolutionCap::P720, 60});
  pictures.picture_at(1ms, 1280, 1440);
  pictures.picture_at(20ms, 1280, 1440);
  pictures.close_at(30ms);
  scaler = capture::GpuScaler::create({}, 64, 48, 64, 48).value();
  run(test_encoder(60));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].width, 640u);
  EXPECT_EQ(opened[0].height, 720u);
  EXPECT_EQ(cpu->sizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{640, 720}}));
  EXPECT_EQ(stats->width.load(), 640u);
  EXPECT_EQ(stats->fps.load(), 30u);
  EXPECT_EQ(stats->encoder_name(), CPU_ENCODER_NAME);
  // The second picture comes 19 ms after the first: refused at the CPU encoder's 30 fps.
  EXPECT_EQ(frames.size(), 1u);
}

// The cap of 1080 matches the start, so it adds no second request. The cap of 720 changes the size
// and brings the CPU encoder, whose limit turns the requested rate into 30. The picture at 41 ms
// still has the old size and is the one dropped.
TEST_F(EncodeLoopTest, TheCaptureIsAskedForTheRateAndSizeAndItsScaledPicturesGoAsTheyAre) {
  hardware.clear();  // the reopen takes the CPU encoder
  start_width = 1920;
  start_height = 1080;
  scaler = capture::GpuScaler::create({}, 2560, 1440, 1920, 1080).value();
  std::vector<capture::FrameRequest> asked;
  pictures.requests = &asked;
  pictures.control_at(0us, control::Quality{config::ResolutionCap::P1080, 60});
  // The address is noted before the run. Moving the frame through the source moves only the shared
  // pointer, so the pixels stay where they are.
  const std::uint8_t* first_pixels =
      pictures.scaled_picture_at(1ms, 1920, 1080, 2560, 1440)->pixels.data();
  pictures.control_at(40ms, control::Quality{config::ResolutionCap::P720, 60});
  // Scaled before the capture heard of the new size: not encoded.
  pictures.scaled_picture_at(41ms, 1920, 1080, 2560, 1440);
  const std::uint8_t* third_pixels =
      pictures.scaled_picture_at(90ms, 1280, 720, 2560, 1440)->pixels.data();
  pictures.close_at(100ms);
  run(test_encoder(60));
  using capture::FrameRequest;
  EXPECT_EQ(asked, (std::vector<FrameRequest>{{60, 1920, 1080}, {30, 1280, 720}}));
  // Both encoded from the capture's own buffers, not scaled again here.
  EXPECT_EQ(first->pixels, (std::vector<const std::uint8_t*>{first_pixels}));
  EXPECT_EQ(cpu->pixels, (std::vector<const std::uint8_t*>{third_pixels}));
  EXPECT_EQ(cpu->sizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1280, 720}}));
  EXPECT_EQ(stats->dropped.load(), 1u);
  EXPECT_EQ(frames.size(), 2u);
}

// Pictures come 40 ms apart, more than the 33.3 ms interval of a 30 fps encoder, so none is lost
// to pacing and the frame counts depend on the failures alone. A CPU encoder used from the start
// is made directly, hence zero opens through the backend.
TEST_F(EncodeLoopTest, AHardwareEncodeErrorReopensOnceOnTheCpuAndStopsWhenThatFailsToo) {
  struct Case {
    const char* name;
    bool hardware_first;
    std::optional<int> cpu_fails_at;
    std::optional<std::string> cpu_open_error;
    std::size_t frames;
    std::size_t cpu_opens;
  };
  const std::vector<Case> cases = {
      {"hardware, then the CPU until it fails", true, 3, std::nullopt, 3, 1},
      {"hardware, and the CPU does not open", true, std::nullopt, "no memory", 0, 1},
      {"the CPU encoder from the start", false, 2, std::nullopt, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frames.clear();
    opened.clear();
    stats = std::make_shared<PipelineStats>();
    cpu = std::make_shared<EncoderLog>();
    cpu->fail_at = c.cpu_fails_at;
    cpu_error = c.cpu_open_error;
    // The script must be in place before the factory opens the hardware encoder, because
    // activation hands the current script to the transform.
    script = script_on(clock);
    script->input_failure = failure(-5, "Input/output error");
    // The transform has to ask for input before a picture is fed to it, and only the feeding meets
    // the scripted failure.
    script->schedule(0us, Event::NeedInput);
    owned_pictures = std::make_unique<ScriptedPictures>(clock, control);
    const auto t = clock.elapsed();
    for (int k = 0; k < 20; ++k) owned_pictures->picture_at(t + microseconds(k * 40'000));
    owned_pictures->close_at(t + 1s);
    std::size_t left = 0;
    owned_pictures->left_at_end = &left;
    std::unique_ptr<StreamEncoder> start;
    if (c.hardware_first) {
      auto hw = factory()->open({.width = 64, .height = 48, .fps = 60, .bitrate = 2'000'000});
      ASSERT_TRUE(hw) << hw.error();
      start = std::move(*hw);
      EXPECT_EQ(start->name(), "Intel H.264, hardware");
    } else {
      start = std::make_unique<TestEncoder>(cpu, 30, std::string(CPU_ENCODER_NAME));
    }
    // The log capture spans all cases, so each one compares with the count before its own run.
    const auto before = log_.count("encode failed; the stream stops");
    run(std::move(start));
    EXPECT_EQ(frames.size(), c.frames);
    EXPECT_EQ(opened.size(), c.cpu_opens);
    EXPECT_EQ(log_.count("encode failed; the stream stops"), before + 1);
    // It stopped with pictures still to come.
    EXPECT_GT(left, 1u);
    if (c.frames > 0) {
      EXPECT_TRUE(frames[0].keyframe);
      EXPECT_EQ(stats->encoder_name(), CPU_ENCODER_NAME);
    }
  }
  // Two of the three cases start on hardware. The line appears even when the CPU encoder then does
  // not open.
  EXPECT_EQ(log_.count("hardware encode failed; the CPU encoder takes over"), 2u);
  EXPECT_TRUE(log_.contains("no memory"));
}

// The refusal of the fourth frame must end the loop before a fifth picture is encoded.
TEST_F(EncodeLoopTest, TheLoopEndsWhenTheSinkStopsTakingFrames) {
  for (int k = 0; k < 10; ++k) pictures.picture_at(microseconds(k * 20'000));
  pictures.close_at(1s);
  sink_limit = 4;
  run(test_encoder(60));
  EXPECT_EQ(frames.size(), 4u);
  EXPECT_EQ(first->encodes, 4);
}

// A found header is given as offset and length: {2, 4} starts after the 2-byte delimiter and
// covers its header byte, size byte and two payload bytes. The frame type sits in bits 5 and 6 of
// the first payload byte, so 0x10 is a key frame and 0x30 an inter frame. Broken input ends the
// walk with what was found so far.
TEST(Av1Walk, FindsTheSequenceHeaderKeyFramesAndTheLeadingDelimiter) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> unit;
    Av1Unit found;
  };
  // OBU headers with the size bit: temporal delimiter 0x12, sequence header 0x0A, frame 0x32,
  // frame header 0x1A; 0x36 a frame with the extension byte.
  using Span = std::pair<std::size_t, std::size_t>;
  const std::vector<Case> cases = {
      {"delimiter, header, key frame",
       {0x12, 0, 0x0A, 2, 9, 9, 0x32, 1, 0x10},
       {Span{2, 4}, true, 2}},
      {"a key frame alone", {0x32, 2, 0x10, 0}, {std::nullopt, true, 0}},
      {"an inter frame", {0x12, 0, 0x32, 1, 0x30}, {std::nullopt, false, 2}},
      {"a frame header with the extension byte", {0x1E, 0xAA, 1, 0x00}, {std::nullopt, true, 0}},
      {"no size field stops the walk", {0x30, 0x10}, {std::nullopt, false, 0}},
      {"an OBU past the end", {0x32, 5, 0x10}, {std::nullopt, false, 0}},
      {"a size that never ends", {0x32, 0x80, 0x80}, {std::nullopt, false, 0}},
      {"a delimiter later is not leading", {0x32, 1, 0x30, 0x12, 0}, {std::nullopt, false, 0}},
  };
  for (const auto& c : cases) {
    const Av1Unit got = walk_av1(c.unit);
    EXPECT_EQ(got.sequence_header, c.found.sequence_header) << c.name;
    EXPECT_EQ(got.key_frame, c.found.key_frame) << c.name;
    EXPECT_EQ(got.delimiter_end, c.found.delimiter_end) << c.name;
  }
}

}  // namespace
}  // namespace zarnu::stream::encode::testing
