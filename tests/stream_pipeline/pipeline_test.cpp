/*
 * Drives the stream pipeline from captured picture to viewer link with the capture, encoder,
 * scaler and sound devices replaced through seams. The fixture builds the seams, start_pipeline
 * takes them, and the capture rig keeps the queues it is handed so that the test can feed pictures
 * or end the capture. Encoded frames arrive at a fake viewer link and notices at a collector, both
 * under locks because the pipeline works on its own threads. The fakes refer back to the fixture,
 * so a pipeline has to go before it. The later tests call the fan-out, game sound and capture-end
 * helpers without a pipeline.
 */
#include "stream/pipeline/pipeline.hpp"

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "stream/encode/cpu_encoder.hpp"
#include "support/log_capture.hpp"

namespace zarnu::stream::pipeline {
namespace {

using namespace std::chrono_literals;

// Waits are bounded only so that a broken pipeline fails instead of hanging.
constexpr auto GIVE_UP = 60s;

// The capture the pipeline starts: the test feeds its pictures and ends it.
struct CaptureRig {
  // The size is read through the fake capture whenever the pipeline asks, so a test sets it before
  // the start.
  std::uint32_t width = 64;
  std::uint32_t height = 48;
  // No render node, and adapter 0xE280 / 0, which the AV1 cases are matched against.
  capture::GpuDevice device{std::nullopt, 0xE280, 0};
  // When set, the capture does not start and this text is the reason.
  std::optional<std::string> error;
  // Both queues are null until a pipeline has started the capture, so feed() and end() may be
  // called only after that.
  std::shared_ptr<capture::FrameQueue> frames;
  std::shared_ptr<capture::EndedQueue> ended;
  std::uint32_t max_fps = 0;
  std::atomic<int> closed{0};
  int pictures = 0;

  // A grey picture with a bright square that moves from picture to picture.
  void feed() {
    // Each picture gets a buffer of its own, because the queue and the encoder may still hold the
    // one before.
    auto buffer = std::make_shared<capture::FrameBuffer>();
    capture::shape(*buffer, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
    std::fill(buffer->pixels.begin(), buffer->pixels.end(), std::uint8_t{0x80});
    // The square moves four pixels a picture and wraps before the right edge: at width 64 the
    // range is 56, so picture 14 is back at 0. The width must be greater than 8, or the remainder
    // has no usable divisor.
    const std::uint32_t x0 = (static_cast<std::uint32_t>(pictures++) * 4) % (width - 8);
    // Eight rows of 32 bytes, which is eight pixels of four bytes each; the picture has to be at
    // least eight rows high.
    for (std::uint32_t y = 0; y < 8; ++y)
      std::fill_n(buffer->row(static_cast<std::int32_t>(y)) + x0 * 4, 32, std::uint8_t{0xF0});
    (void)frames->try_send(capture::CapturedFrame{std::move(buffer), capture::qpc_now(),
                                                  static_cast<std::int32_t>(width),
                                                  static_cast<std::int32_t>(height)});
  }
  void end() { (void)ended->try_send(capture::CaptureEnded{}); }

  // The returned function records what the pipeline asked for. An error returns before a capture
  // object exists, so a failed start leaves nothing to close.
  PipelineSeams::StartCapture starter() {
    return [this](const capture::CaptureSource&, std::uint32_t fps,
                  std::shared_ptr<capture::FrameQueue> f, std::shared_ptr<capture::EndedQueue> e)
               -> std::expected<std::unique_ptr<PipelineCapture>, std::string> {
      if (error) return std::unexpected(*error);
      max_fps = fps;
      frames = std::move(f);
      ended = std::move(e);
      return std::make_unique<Fake>(*this);
    };
  }

  class Fake final : public PipelineCapture {
   public:
    // The device is copied here, so changes to the rig's device have to be made before the start.
    explicit Fake(CaptureRig& rig)
        : rig_(rig), device_(std::make_shared<capture::GpuDevice>(rig.device)) {}
    // Counts the calls, which lets the tests see that stopping twice closes once.
    void close() override { ++rig_.closed; }
    std::shared_ptr<const capture::GpuDevice> device() const override { return device_; }
    std::shared_ptr<capture::CaptureStats> stats() const override { return stats_; }
    std::uint32_t width() const override { return rig_.width; }
    std::uint32_t height() const override { return rig_.height; }

   private:
    CaptureRig& rig_;
    std::shared_ptr<const capture::GpuDevice> device_;
    std::shared_ptr<capture::CaptureStats> stats_ = std::make_shared<capture::CaptureStats>();
  };
};

// An encoder that answers each picture with an IDR access unit, or fails.
class FakeEncoder final : public encode::StreamEncoder {
 public:
  FakeEncoder(std::uint32_t max_fps, bool fails) : max_fps_(max_fps), fails_(fails) {}
  std::expected<std::optional<encode::EncoderOutput>, std::string> encode(
      const encode::EncoderInput& input) override {
    // Fails on the very first picture, which ends the encode loop.
    if (fails_) return std::unexpected(std::string("encoder broke"));
    // A four-byte start code, then 0x65, whose low five bits are 5, the type of an IDR slice. The
    // input's time is handed on unchanged.
    return encode::EncoderOutput{input.time, {0, 0, 0, 1, 0x65, 0x88, 0x84}};
  }
  // There is nothing to do, since every picture is already answered with an IDR.
  void force_keyframe() override {}
  std::expected<void, std::string> set_bitrate(std::uint32_t) override { return {}; }
  std::string name() const override { return std::string(encode::CPU_ENCODER_NAME); }
  std::uint32_t max_fps() const override { return max_fps_; }
  encode::Codec codec() const override { return encode::Codec::H264; }

 private:
  std::uint32_t max_fps_;
  bool fails_;
};

// What the pipeline told the engine, with a wait for it.
struct Notices {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<PipelineNotice> seen;

  // The sender holds `this`, so the collector must outlive whatever may still send a notice.
  NoticeSender sender() {
    return [this](PipelineNotice n) {
      {
        std::lock_guard lock(mutex);
        seen.push_back(n);
      }
      // Notified after the lock is released, so that a woken waiter does not run straight into a
      // held mutex.
      changed.notify_all();
    };
  }
  // Returns at once when enough notices are already there, and false when the time runs out.
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, GIVE_UP, [&] { return seen.size() >= n; });
  }
  std::vector<PipelineNotice> all() {
    // Hands out a copy made under the lock, so the caller can compare it while others may still
    // write.
    std::lock_guard lock(mutex);
    return seen;
  }
};

// A viewer link that takes every frame.
class FakeLink final : public tx::FanoutLink {
 public:
  tx::UserId viewer() const override { return tx::UserId{5}; }
  std::expected<tx::VideoWrite, std::string> write_video(const encode::EncodedFrame& f) override {
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(f);
    }
    changed_.notify_all();
    // Taking every frame makes the pipeline's count of sent frames equal to the number kept here.
    return tx::VideoWrite::Taken;
  }
  std::expected<void, std::string> write_audio(const game_audio::GameAudioPacket&) override {
    return {};
  }
  // Answers a definite no to AV1, as opposed to an empty optional.
  std::optional<bool> accepts_av1() const override { return false; }

  // Waits (a bounded while) for more than `n` frames.
  bool wait_beyond(std::size_t n, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // The condition is checked before sleeping, so a frame that came between the caller's count
    // and this call is not missed.
    return changed_.wait_for(lock, wait, [&] { return frames_.size() > n; });
  }
  std::vector<encode::EncodedFrame> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<encode::EncodedFrame> frames_;
};

// `raised` only grows, while `held` falls again as each raise is let go; together they show both
// that a raise happened and that it ended.
struct RaiseCount {
  std::atomic<int> raised{0};
  std::atomic<int> held{0};
};

// A loopback that delivers what the test gives it.
class ScriptedLoopback final : public platform::loopback::Capture {
 public:
  explicit ScriptedLoopback(platform::loopback::Callback cb) : cb_(std::move(cb)) {}
  void deliver(std::size_t frames, std::uint64_t position) {
    std::vector<float> samples(frames * 2, 0.1f);
    // The call comes from another thread and is joined, so the samples outlive it and the delivery
    // is complete on return.
    std::thread([&] { cb_(samples, position); }).join();
  }

 private:
  platform::loopback::Callback cb_;
};

// Plays the sound device for the game audio seams and notes what was asked of it. `capture` is
// borrowed from the running game audio and stays null until an open succeeds.
struct LoopbackRig {
  std::optional<std::string> error;
  std::optional<platform::loopback::Target> seen;
  ScriptedLoopback* capture = nullptr;

  GameAudioSeams seams(std::uint32_t own_pid = 77) {
    GameAudioSeams s;
    s.own_pid = own_pid;
    s.options.open = [this](const platform::loopback::Target& t, platform::loopback::Callback cb)
        -> std::expected<std::unique_ptr<platform::loopback::Capture>, std::string> {
      // Noted before the error check, so that a failed start still shows which target it was for.
      seen = t;
      if (error) return std::unexpected(*error);
      auto c = std::make_unique<ScriptedLoopback>(std::move(cb));
      capture = c.get();
      return c;
    };
    return s;
  }
};

// A window with process id 4242, which the sound target is expected to carry.
capture::CaptureSource window_source() {
  capture::CaptureSource s;
  s.title = "Game";
  s.window = 0x400001;
  s.pid = 4242;
  return s;
}

// No process id is set here, so the sound target has to come from the program's own id.
capture::CaptureSource monitor_source() {
  capture::CaptureSource s;
  s.monitor = true;
  s.title = "Display 1";
  return s;
}

class PipelineTest : public ::testing::Test {
 protected:
  // Builds the seams anew at each call, but they read the fixture's fields when they are called,
  // so a test can change an error or a limit between starts.
  PipelineSeams seams() {
    PipelineSeams s;
    s.start_capture = rig.starter();
    s.backend.render_nodes = [] { return std::vector<platform::video::RenderNode>{}; };
    // An empty list leaves no hardware encoder to choose, which brings the choice down to open_cpu
    // below.
    s.backend.hardware_encoders =
        [this]() -> std::expected<std::vector<platform::video::HardwareEncoder>, std::string> {
      if (list_error) return std::unexpected(*list_error);
      return std::vector<platform::video::HardwareEncoder>{};
    };
    s.backend.activate = [](const platform::video::HardwareEncoder&)
        -> std::expected<std::unique_ptr<platform::video::AsyncTransform>,
                         platform::video::Failure> {
      return std::unexpected(platform::video::Failure{});
    };
    s.backend.open_cpu = [this](const encode::EncoderSettings& settings)
        -> std::expected<std::unique_ptr<encode::StreamEncoder>, std::string> {
      // Recorded before the error check, so refused openings are counted too.
      opened.push_back(settings);
      if (open_error) return std::unexpected(*open_error);
      // The real encoder comes back as its own type, so value and error are unpacked and passed on
      // as the interface.
      if (real_cpu) {
        auto cpu = encode::open_cpu(settings);
        if (!cpu) return std::unexpected(cpu.error());
        return std::move(*cpu);
      }
      return std::make_unique<FakeEncoder>(encoder_max_fps, encoder_fails);
    };
    s.open_scaler = [this](const capture::GpuDevice& d, std::uint32_t iw, std::uint32_t ih,
                           std::uint32_t ow, std::uint32_t oh) {
      // Kept in the order input width, input height, output width, output height.
      scaler_asked.push_back({iw, ih, ow, oh});
      if (scaler_error)
        return std::expected<capture::GpuScaler, std::string>(std::unexpected(*scaler_error));
      return capture::GpuScaler::create(d, iw, ih, ow, oh);
    };
    // The counter is held by shared pointer and not through the fixture, because the raise is let
    // go on whichever thread drops it last.
    s.raise_thread = [r = raises] {
      ++r->raised;
      ++r->held;
      // A shared pointer made with a deleter runs it even when the pointer is null, so `held`
      // falls when the last copy goes.
      return encode::ThreadRaise{"above normal",
                                 std::shared_ptr<void>(nullptr, [r](void*) { --r->held; })};
    };
    s.game_audio = loopback.seams();
    return s;
  }

  // The defaults are a 60 fps, 4,000,000 bit/s stream of a window, without sound or boost, so that
  // a test names just what it is about.
  std::expected<StreamPipeline, std::string> start(
      EncoderTarget target = {60, 4'000'000, config::ResolutionCap::P1440}, bool game_sound = false,
      bool boost = false, capture::CaptureSource source = window_source()) {
    return start_pipeline(source, target, game_sound, config::CodecChoice::Auto, boost,
                          notices.sender(), seams());
  }

  CaptureRig rig;
  LoopbackRig loopback;
  Notices notices;
  std::shared_ptr<RaiseCount> raises = std::make_shared<RaiseCount>();
  std::vector<encode::EncoderSettings> opened;
  std::vector<std::array<std::uint32_t, 4>> scaler_asked;
  std::optional<std::string> list_error;
  std::optional<std::string> open_error;
  std::optional<std::string> scaler_error;
  // Given to the fake encoder as its limit; the real CPU encoder brings its own.
  std::uint32_t encoder_max_fps = 60;
  bool encoder_fails = false;
  bool real_cpu = false;
  test_support::LogCapture log_;
};

TEST_F(PipelineTest, CapturedPicturesReachAViewerLinkAsH264WithAKeyframeFirst) {
  real_cpu = true;
  auto pipeline = start();
  ASSERT_TRUE(pipeline) << pipeline.error();
  EXPECT_EQ(rig.max_fps, 60u);
  auto link = std::make_shared<FakeLink>();
  // The link joins before the first picture is fed, so the first frame it gets can be checked for
  // being a keyframe.
  ASSERT_TRUE(pipeline->fanout.send(tx::fanout::AddLink{link}));

  // Pictures until three frames came out; the frame gate may let some go.
  const auto give_up = std::chrono::steady_clock::now() + GIVE_UP;
  while (link->frames().size() < 3 && std::chrono::steady_clock::now() < give_up) {
    rig.feed();
    // Waits for one frame more than are there now, and after 100 ms feeds again, because a picture
    // the gate let go brings no frame.
    link->wait_beyond(link->frames().size(), 100ms);
  }
  const auto frames = link->frames();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_TRUE(frames.front().keyframe);
  for (const auto& f : frames) {
    EXPECT_EQ(f.codec, encode::Codec::H264);
    ASSERT_TRUE(f.data);
    ASSERT_GE(f.data->size(), 4u);
    EXPECT_EQ((std::vector<std::uint8_t>(f.data->begin(), f.data->begin() + 4)),
              (std::vector<std::uint8_t>{0, 0, 0, 1}))
        << "an Annex-B start code";
  }
  EXPECT_EQ(pipeline->stats->encoder_name(), encode::CPU_ENCODER_NAME);
  // The target asks for 60, but the stream runs at what the encoder can do.
  EXPECT_EQ(pipeline->stats->fps.load(), 30u) << "the CPU encoder's most";

  // The capture ends twice on purpose; the list checked after stop must still hold a single
  // notice.
  rig.end();
  rig.end();
  ASSERT_TRUE(notices.wait_for_count(1));
  // After stop the threads have ended, so the notices, the closes and the frame counts below can
  // no longer change.
  pipeline->stop();
  EXPECT_EQ(notices.all(), std::vector<PipelineNotice>{PipelineNotice::CaptureEnded})
      << "one capture end; nothing after stop";
  EXPECT_EQ(rig.closed.load(), 1);
  EXPECT_EQ(pipeline->sent_frames->load(), link->frames().size()) << "every frame was taken";
  // A failed send is how a caller learns that the fan-out no longer takes commands.
  EXPECT_FALSE(pipeline->fanout.send(tx::fanout::WantKeyframe{})) << "the fan-out has ended";
  pipeline->stop();
  EXPECT_EQ(rig.closed.load(), 1);
}

TEST_F(PipelineTest, TheEncodeLoopsEndReachesTheEngine) {
  encoder_fails = true;
  auto pipeline = start();
  ASSERT_TRUE(pipeline) << pipeline.error();
  // One picture is enough, since the encoder fails on the first one.
  rig.feed();
  ASSERT_TRUE(notices.wait_for_count(1));
  EXPECT_EQ(notices.all(), std::vector<PipelineNotice>{PipelineNotice::EncoderEnded});
  EXPECT_TRUE(log_.contains("encode failed; the stream stops"));
}

TEST_F(PipelineTest, FailedStartsSayWhyAndCloseTheCapture) {
  // The errors follow the order of the start: capture, encoder list, encoder. `closed` is 0 for
  // the first, where no capture exists yet, and 1 for the others, where one was already running.
  struct Case {
    const char* name;
    std::optional<std::string> capture_error, list_error, open_error;
    const char* want;
    int closed;
  };
  const std::vector<Case> cases = {
      {"capture",
       "XGetWindowAttributes: BadWindow",
       {},
       {},
       "could not capture Game: XGetWindowAttributes: BadWindow",
       0},
      {"encoder list", {}, "vaInitialize: no driver", {}, "encoders: vaInitialize: no driver", 1},
      {"encoder", {}, {}, "openh264: out of memory", "encoder: openh264: out of memory", 1},
  };
  for (const auto& c : cases) {
    // The rig is shared by the cases, so the count starts again for each.
    rig.closed = 0;
    rig.error = c.capture_error;
    list_error = c.list_error;
    open_error = c.open_error;
    auto pipeline = start();
    ASSERT_FALSE(pipeline) << c.name;
    EXPECT_EQ(pipeline.error(), c.want) << c.name;
    EXPECT_EQ(rig.closed.load(), c.closed) << c.name;
  }
  // A failed start speaks through its return value alone and sends no notice.
  EXPECT_TRUE(notices.all().empty());
}

TEST_F(PipelineTest, TheEncodedSizeFollowsTheCapAndIsEven) {
  struct Case {
    std::uint32_t w, h;
    config::ResolutionCap cap;
    std::uint32_t want_w, want_h;
  };
  using C = config::ResolutionCap;
  // The height is capped, the width scaled along, and both rounded down to even: 2561 * 1440 /
  // 1441 is 2559.2, so 2559 and then 2558. 1280 x 1024 at 720 gives exactly 900. A 1 x 1 source
  // would round to 0, so 2 is the least.
  const std::vector<Case> cases = {
      {2561, 1441, C::P1440, 2558, 1440},  {1, 1, C::P720, 2, 2},
      {1919, 1080, C::P1440, 1918, 1080},  {1280, 1024, C::P720, 900, 720},
      {1921, 1081, C::Native, 1920, 1080},
  };
  for (const auto& c : cases) {
    rig.width = c.w;
    rig.height = c.h;
    // Cleared so that each case can count exactly one encoder and one scaler of its own.
    opened.clear();
    scaler_asked.clear();
    auto pipeline = start({60, 4'000'000, c.cap});
    ASSERT_TRUE(pipeline) << pipeline.error();
    EXPECT_EQ(pipeline->stats->width.load(), c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(pipeline->stats->height.load(), c.want_h) << c.w << "x" << c.h;
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].width, c.want_w);
    EXPECT_EQ(opened[0].height, c.want_h);
    EXPECT_EQ(opened[0].codec, encode::Codec::H264);
    ASSERT_EQ(scaler_asked.size(), 1u) << "also for a size that stays";
    // The scaler is asked with the source's true size, odd or not; the encoder gets the even one.
    EXPECT_EQ(scaler_asked[0], (std::array<std::uint32_t, 4>{c.w, c.h, c.want_w, c.want_h}));
  }
}

TEST_F(PipelineTest, WithoutAScalerTheStreamRunsAtTheSourceSize) {
  rig.width = 2561;
  rig.height = 1441;
  scaler_error = "no room";
  auto pipeline = start({60, 4'000'000, config::ResolutionCap::P1080});
  ASSERT_TRUE(pipeline) << pipeline.error();
  // The 1080 cap needs a scaler, so without one it is not applied; 2561 x 1441 loses just the odd
  // column and row.
  EXPECT_EQ(pipeline->stats->width.load(), 2560u);
  EXPECT_EQ(pipeline->stats->height.load(), 1440u);
  EXPECT_TRUE(log_.contains("no GPU scaler; streaming at the source size error=no room"));
}

TEST_F(PipelineTest, StatsStartFromTheTargetAndTheEncodersMost) {
  struct Case {
    std::uint32_t target_fps, encoder_max, want;
  };
  // The smaller of the two rates wins, whichever side it is on.
  for (const Case c : {Case{60, 30, 30}, Case{30, 60, 30}, Case{60, 60, 60}}) {
    encoder_max_fps = c.encoder_max;
    opened.clear();
    auto pipeline = start({c.target_fps, 6'000'000, config::ResolutionCap::Native});
    ASSERT_TRUE(pipeline) << pipeline.error();
    EXPECT_EQ(pipeline->stats->fps.load(), c.want);
    EXPECT_EQ(pipeline->stats->bitrate.load(), 6'000'000u);
    EXPECT_EQ(pipeline->stats->codec.load(), 0u);
    ASSERT_EQ(opened.size(), 1u);
    // The encoder is opened with the rate asked for, and the pipeline's target keeps it too; the
    // limit shows up in the stats.
    EXPECT_EQ(opened[0].fps, c.target_fps);
    EXPECT_EQ(opened[0].bitrate, 6'000'000u);
    EXPECT_EQ(pipeline->target.fps, c.target_fps);
  }
}

TEST_F(PipelineTest, Av1CountsOnlyOnTheCaptureDevicesAdapter) {
  // Builds an entry that differs in the two things under test, its adapter and whether it takes
  // ARGB.
  const auto av1_on = [](std::optional<encode::AdapterId> adapter, bool argb) {
    return encode::EncoderEntry{.name = "AV1 encoder",
                                .vendor = "VEN_10DE",
                                .adapter = adapter,
                                .accepts_argb = argb,
                                .hardware = true,
                                .codec = encode::Codec::Av1,
                                .node = "/dev/dri/renderD128"};
  };
  struct Case {
    const char* name;
    encode::EncoderEntry entry;
    bool want;
  };
  // The first case meets every condition, and each later one breaks a single one, so a wrong
  // answer points at its cause.
  const std::vector<Case> cases = {
      {"on the adapter", av1_on(encode::AdapterId{0xE280, 0}, true), true},
      {"another adapter", av1_on(encode::AdapterId{0xE281, 0}, true), false},
      {"no adapter", av1_on(std::nullopt, true), false},
      {"no ARGB input", av1_on(encode::AdapterId{0xE280, 0}, false), false},
  };
  for (const auto& c : cases) {
    PipelineSeams s = seams();
    // Replaces the listing as a whole. It refers to the loop's case, so it may not be called once
    // that case is over.
    s.list_encoders = [&]() -> std::expected<std::vector<encode::EncoderEntry>, std::string> {
      return std::vector<encode::EncoderEntry>{c.entry};
    };
    auto pipeline =
        start_pipeline(window_source(), {60, 4'000'000, config::ResolutionCap::P1080}, false,
                       config::CodecChoice::Av1, false, notices.sender(), std::move(s));
    ASSERT_TRUE(pipeline) << pipeline.error();
    EXPECT_EQ(pipeline->av1_available, c.want) << c.name;
    // The choice is kept as it was made, even where AV1 is not available.
    EXPECT_EQ(pipeline->codec_pin, config::CodecChoice::Av1);
  }
}

TEST_F(PipelineTest, BoostRaisesTheGpuAndTheTwoThreads) {
  // Counts its holders while both of its calls simply succeed. It is declared before the pipeline
  // because the pipeline's boost holds on to it.
  boost::ProcessRaise process(
      []() -> std::expected<boost::ProcessClass, std::string> { return boost::ProcessClass{}; },
      [](const boost::ProcessClass&) -> std::expected<void, std::string> { return {}; });
  // The outer optional tells whether the seam was called, the inner one which node it was given.
  std::optional<std::optional<std::string>> asked_node;
  // Has to be set before the start, where the fake capture copies the device.
  rig.device.render_node = "/dev/dri/renderD128";
  PipelineSeams s = seams();
  s.raise_gpu = [&](const boost::CaptureDevice& device) {
    asked_node = device.render_node;
    boost::GpuCalls calls;
    // Neither GPU call brings anything here: one fails, the other is absent. The boost still comes
    // back, and the process raise it holds is what the holder count shows.
    calls.set_thread_priority = [](const boost::CaptureDevice&,
                                   int) -> std::expected<boost::GpuDevice, std::string> {
      return std::unexpected(std::string("not available"));
    };
    calls.scheduling_class = [] { return std::optional<boost::SchedulingClassFn>{}; };
    return boost::raise_gpu(&device, calls, process);
  };
  auto pipeline =
      start_pipeline(window_source(), {60, 4'000'000, config::ResolutionCap::P1080}, false,
                     config::CodecChoice::Auto, true, notices.sender(), std::move(s));
  ASSERT_TRUE(pipeline) << pipeline.error();
  ASSERT_TRUE(asked_node.has_value());
  EXPECT_EQ(*asked_node, std::optional<std::string>("/dev/dri/renderD128"));
  ASSERT_TRUE(pipeline->gpu_boost.has_value());
  EXPECT_TRUE(log_.contains("stream boost on applied="));
  EXPECT_EQ(process.holders(), 1u);
  // The counts are read after stop, when both threads have ended and let go of their raises.
  pipeline->stop();
  EXPECT_EQ(raises->raised.load(), 2) << "encode and fan-out threads";
  EXPECT_EQ(raises->held.load(), 0) << "each let go as its thread ended";
  // The process raise belongs to this handle, so dropping it brings the holders from 1 back to 0.
  pipeline->gpu_boost.reset();
  EXPECT_EQ(process.holders(), 0u);
}

TEST_F(PipelineTest, WithoutBoostNothingIsRaised) {
  auto pipeline = start();
  ASSERT_TRUE(pipeline) << pipeline.error();
  EXPECT_FALSE(pipeline->gpu_boost.has_value());
  // Stopping first makes sure that a raise by a thread slow to start would have been counted.
  pipeline->stop();
  EXPECT_EQ(raises->raised.load(), 0);
}

TEST_F(PipelineTest, GameSoundThatDoesNotStartLeavesAVideoOnlyStream) {
  loopback.error = "pa_context_connect: Connection refused";
  auto pipeline = start({}, true);
  ASSERT_TRUE(pipeline) << pipeline.error();
  // Failed keeps the reason and is distinct from Off, which stands for sound that was not asked
  // for.
  EXPECT_EQ(pipeline->game_sound.state, GameSoundStatus::State::Failed);
  EXPECT_EQ(pipeline->game_sound.error, "pa_context_connect: Connection refused");
  EXPECT_FALSE(pipeline->game_audio.has_value());
  EXPECT_TRUE(log_.contains("game audio did not start; video only"));

  // Clearing the error lets the next start succeed; the seams look at it when the loopback is
  // opened.
  loopback.error.reset();
  auto with_sound = start({}, true);
  ASSERT_TRUE(with_sound) << with_sound.error();
  EXPECT_EQ(with_sound->game_sound.state, GameSoundStatus::State::On);
  EXPECT_TRUE(with_sound->game_audio.has_value());

  auto without = start({}, false);
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(without->game_sound.state, GameSoundStatus::State::Off);
}

TEST(GameAudioTarget, AWindowsProcessTreeOrAllButThisProgram) {
  EXPECT_EQ(game_audio_target(window_source(), 77), game_audio::LoopbackTarget::process(4242));
  EXPECT_EQ(game_audio_target(monitor_source(), 77), game_audio::LoopbackTarget::all_but(77));
}

TEST(StartGameAudio, PacketsGoToTheFanOutUntilTheHandleIsDropped) {
  test_support::LogCapture log;
  LoopbackRig rig;
  // The sending end is moved into the start below, so the test keeps no sender of its own; the
  // closing loop could not end otherwise.
  auto [fanout, fanout_in] = tx::FanoutChannel::make();
  auto handle = start_game_audio(monitor_source(), std::move(fanout), rig.seams(77));
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(rig.seen.has_value());
  EXPECT_EQ(rig.seen->mode, platform::loopback::Mode::ExcludeTree);
  EXPECT_EQ(rig.seen->pid, 77u);
  EXPECT_TRUE(log.contains("game audio capturing target=AllBut(77)"));

  // 960 sample frames fill exactly one packet.
  rig.capture->deliver(960, 0);
  auto message = fanout_in.receive_for(GIVE_UP);
  ASSERT_TRUE(message.has_value());
  const auto* audio = std::get_if<tx::fanout::Audio>(&*message);
  ASSERT_NE(audio, nullptr);
  EXPECT_FALSE(audio->packet.payload->empty());

  { auto dropped = std::move(*handle); }
  // Returns once the capture's thread, the last sender, has let go.
  while (fanout_in.receive()) {
  }
}

TEST(StartGameAudio, ACaptureFailureIsItsText) {
  LoopbackRig rig;
  rig.error = "pa_context_connect: Connection refused";
  auto [fanout, fanout_in] = tx::FanoutChannel::make();
  auto handle = start_game_audio(window_source(), std::move(fanout), rig.seams());
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), "pa_context_connect: Connection refused");
  // The target is known in spite of the failure, because the rig notes it before it fails.
  EXPECT_EQ(rig.seen->mode, platform::loopback::Mode::IncludeTree);
  EXPECT_EQ(rig.seen->pid, 4242u);
  // This receive has no time limit: it comes back empty once the last sender is gone, so a failed
  // start must not keep one.
  EXPECT_FALSE(fanout_in.receive().has_value()) << "no sender left";
}

TEST(VideoToFanout, FramesUntilTheEncoderEndsThenOneNotice) {
  struct Case {
    const char* name;
    bool fanout_gone;
    std::size_t notices;
  };
  for (const Case c : {Case{"encoder ended", false, 1}, Case{"fan-out gone", true, 0}}) {
    auto [fanout, fanout_in] = tx::FanoutChannel::make();
    // Kept in an optional so that one case can destroy the receiver before the first frame is
    // sent.
    std::optional<tx::FanoutChannel::Receiver> receiver(std::move(fanout_in));
    if (c.fanout_gone) receiver.reset();
    std::vector<PipelineNotice> seen;
    auto video = video_to_fanout(fanout, [&](PipelineNotice n) { seen.push_back(n); });
    // The result says whether the fan-out still takes frames, which is what the encode loop goes
    // by.
    EXPECT_EQ(video.output(encode::EncodedFrame{}), !c.fanout_gone) << c.name;
    EXPECT_EQ(video.output(encode::EncodedFrame{}), !c.fanout_gone) << c.name;
    // The end is reported when the encoder itself stopped. With the fan-out gone, the end just
    // follows from that, and no notice is sent.
    video.ended();
    EXPECT_EQ(seen.size(), c.notices) << c.name;
    if (c.notices == 1) {
      EXPECT_EQ(seen[0], PipelineNotice::EncoderEnded);
    }
    if (receiver) {
      int videos = 0;
      // Reads without waiting, because the test still holds `fanout` and a receive without a limit
      // would never see the last sender go.
      while (auto m = receiver->receive_for(0ms))
        videos += std::holds_alternative<tx::fanout::Video>(*m) ? 1 : 0;
      EXPECT_EQ(videos, 2) << c.name;
    }
  }
}

TEST(AudioToFanout, PacketsUntilTheFanOutHasGone) {
  auto [fanout, fanout_in] = tx::FanoutChannel::make();
  auto sink = audio_to_fanout(fanout);
  // The null payload shows that the sink passes the packet on without looking inside.
  EXPECT_TRUE(sink({nullptr, 960}));
  auto message = fanout_in.receive_for(0ms);
  ASSERT_TRUE(message.has_value());
  const auto* audio = std::get_if<tx::fanout::Audio>(&*message);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->packet.timestamp, 960u);
  { auto gone = std::move(fanout_in); }
  EXPECT_FALSE(sink({nullptr, 1920})) << "the fan-out ended: the capture stops";
}

TEST(ForwardCaptureEvents, OneNoticeAtTheFirstEndNoneWhenClosed) {
  for (const bool ends : {true, false}) {
    capture::EndedQueue ended(capture::ENDED_QUEUE_SIZE, threads::Full::Drop);
    if (ends) {
      (void)ended.try_send(capture::CaptureEnded{});
      (void)ended.try_send(capture::CaptureEnded{});
    }
    // The forwarder runs on this thread, so the queue is closed beforehand to let it return. Ends
    // queued before the close are still delivered, which is why the first case sees its notice.
    ended.close();
    int seen = 0;
    forward_capture_events(ended, [&](PipelineNotice n) {
      EXPECT_EQ(n, PipelineNotice::CaptureEnded);
      ++seen;
    });
    // Two queued ends make one notice, and a queue closed without any makes none.
    EXPECT_EQ(seen, ends ? 1 : 0);
  }
}

}  // namespace
}  // namespace zarnu::stream::pipeline
