/*
 * Checks how captured sound becomes stamped packets, first on the framer alone and then through
 * whole runs. The framer gets sample deliveries at chosen timeline positions, and its cut frames
 * and stamps are compared with hand-worked numbers. In a run, start asks the open seam for a
 * capture, the test pushes samples through that capture's callback, and the packets come back over
 * a channel to the test's thread. The fake clock stands at a whole second, which makes the first
 * stamp 0 and the later ones exact.
 */
#include "stream/game_audio/game_audio.hpp"
#include "threads/channel.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/log_capture.hpp"

namespace zarnu::stream::game_audio {
namespace {

using namespace std::chrono_literals;

struct Framed {
  std::uint32_t timestamp;
  float first;
};

// Feeds deliveries (frames of `value`, at a position) and keeps what comes out.
struct FramerRig {
  // 1000 is the stamp of the first frame, so the stamps expected below are 1000 plus the sample
  // frames that lie before.
  Framer framer{1000};
  std::vector<Framed> out;
  void push(std::size_t frames, std::uint64_t position, float value = 0.0f) {
    std::vector<float> samples(frames * 2, value);
    framer.push(samples, position, [&](std::span<const float> f, std::uint32_t ts) {
      ASSERT_EQ(f.size(), FRAME_FLOATS);
      out.push_back({ts, f[0]});
    });
  }
};

TEST(Framer, CutsTwentyMillisecondFramesNineHundredSixtyTicksApart) {
  FramerRig rig;
  // 10 ms deliveries of silence, then sound: the stamps keep their pace throughout.
  std::uint64_t position = 5000;  // the timeline may start anywhere
  // Ten deliveries of 480 make 4,800 sample frames, which is five output frames of 960. Sound
  // begins at 5 * 480 = 2,400, halfway through output frame 2, so frame 1 still starts silent and
  // frame 3 starts with sound.
  for (int i = 0; i < 10; ++i, position += 480) rig.push(480, position, i < 5 ? 0.0f : 0.5f);
  ASSERT_EQ(rig.out.size(), 5u);
  for (std::size_t i = 0; i < rig.out.size(); ++i) EXPECT_EQ(rig.out[i].timestamp, 1000 + 960 * i);
  EXPECT_EQ(rig.out[1].first, 0.0f);
  EXPECT_EQ(rig.out[3].first, 0.5f);
  // The level counts in thousandths, so samples of 0.5 read 500.
  EXPECT_EQ(rig.framer.level(), 500u);
  rig.push(480, position, 0.0f);
  EXPECT_EQ(rig.framer.level(), 0u) << "a silent delivery reads level 0";
}

TEST(Framer, DeliveryFarOffTheTimelineJumpsTheStamp) {
  // The limit itself, 1,920 sample frames or 40 ms at 48 kHz, still counts as on time; one more in
  // either direction is a jump.
  struct Case {
    const char* name;
    std::int64_t gap;  // frames between the end of the pending samples and the delivery
    bool jumps;
  };
  for (const Case c : {Case{"40 ms late stays", 1920, false}, Case{"past 40 ms jumps", 1921, true},
                       Case{"a skip back past 40 ms jumps", -1921, true}}) {
    SCOPED_TRACE(c.name);
    FramerRig rig;
    rig.push(3 * 960 + 480, 10'000, 0.1f);  // three frames out, 480 frames pending
    ASSERT_EQ(rig.out.size(), 3u);
    // The pending samples end at 10,000 + 3,360 = 13,360, and the gap is counted from there.
    // Either way one frame more comes out: 480 kept plus 960 new leave 480 over, while 960 new
    // alone fill a frame exactly.
    const auto at = static_cast<std::uint64_t>(10'000 + 3360 + c.gap);
    rig.push(960, at, 0.2f);
    ASSERT_EQ(rig.out.size(), 4u);
    if (c.jumps) {
      // A gap of 1,921 gives 1000 + 3360 + 1921 = 6281. The skip back gives 2439, which is lower
      // than the 2920 already given to the third frame.
      EXPECT_EQ(rig.out[3].timestamp, static_cast<std::uint32_t>(1000 + 3360 + c.gap))
          << "the pending partial frame dropped, the stamp where the delivery belongs";
      EXPECT_EQ(rig.out[3].first, 0.2f);
    } else {
      EXPECT_EQ(rig.out[3].timestamp, 1000u + 3 * 960u);
      EXPECT_EQ(rig.out[3].first, 0.1f) << "the pending samples kept";
    }
  }
}

TEST(InitialTimestamp, SubSecondNanosecondsSpread) {
  using namespace std::chrono;
  // The clock's own tick may be coarser than a nanosecond, so the duration has to be cast before
  // it can make a time point.
  const auto at = [](nanoseconds ns) {
    return system_clock::time_point(duration_cast<system_clock::duration>(ns));
  };
  EXPECT_EQ(initial_timestamp(at(seconds(1'700'000'000))), 0u) << "a whole second";
  EXPECT_EQ(initial_timestamp(at(-seconds(5))), 0u) << "before 1970";
  // The 1,000 ns past the whole second are multiplied in 64 bits and cut to the low 32, so the
  // seconds themselves add nothing.
  EXPECT_EQ(initial_timestamp(at(seconds(7) + nanoseconds(1000))),
            static_cast<std::uint32_t>(1000ull * 0x1E3779B1));
}

TEST(LoopbackTarget, Text) {
  EXPECT_EQ(LoopbackTarget::process(42).text(), "Process(42)");
  EXPECT_EQ(LoopbackTarget::all_but(7).text(), "AllBut(7)");
}

// A loopback that delivers what the test tells it to, from its own thread.
class ScriptedCapture final : public platform::loopback::Capture {
 public:
  explicit ScriptedCapture(platform::loopback::Callback cb) : cb_(std::move(cb)) {}
  void deliver(std::size_t frames, std::uint64_t position, float value) {
    std::vector<float> s(frames * 2, value);
    // Joining before the return lets the callback use the local samples by reference and keeps one
    // deliver call's callback from overlapping the next.
    std::thread([&] { cb_(s, position); }).join();
  }

 private:
  platform::loopback::Callback cb_;
};

// The packets as a channel, to look at from the test's thread.
std::pair<threads::Sender<GameAudioPacket>, threads::Receiver<GameAudioPacket>> packets() {
  // 1,024 places are far more than the few packets these tests make, so a full channel plays no
  // part in the results.
  return threads::channel<GameAudioPacket>(1024, threads::Full::Drop);
}
// The sink owns the channel's sender, and it passes on send's result, which is how the run learns
// that the receiver has gone.
PacketSink into(threads::Sender<GameAudioPacket> sender) {
  return [sender = std::move(sender)](GameAudioPacket p) { return sender.send(std::move(p)); };
}

// The open function and its capture pointer lead back into this object, so it must outlive the
// run. `capture` is borrowed: the run owns the object, and the pointer must not be used once the
// run has let go of it.
struct Rig {
  std::shared_ptr<GameAudioStats> stats = std::make_shared<GameAudioStats>();
  ScriptedCapture* capture = nullptr;
  platform::loopback::Target seen{};
  Options options() {
    Options o;
    o.open = [this](const platform::loopback::Target& t, platform::loopback::Callback cb)
        -> std::expected<std::unique_ptr<platform::loopback::Capture>, std::string> {
      seen = t;
      auto c = std::make_unique<ScriptedCapture>(std::move(cb));
      capture = c.get();
      return c;
    };
    o.wall_clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(9)); };
    return o;
  }
};

TEST(GameAudioRun, PacketsCarryTheFramesStampsAndCounts) {
  Rig rig;
  auto [sender, receiver] = packets();
  auto audio =
      start(LoopbackTarget::all_but(99), into(std::move(sender)), rig.stats, rig.options());
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_EQ(rig.seen.mode, platform::loopback::Mode::ExcludeTree);
  EXPECT_EQ(rig.seen.pid, 99u);
  // Six deliveries make 2,880 sample frames, hence three packets. The last delivery is 0.25, which
  // is why the level ends at 250.
  for (std::uint64_t i = 0; i < 6; ++i) rig.capture->deliver(480, 480 * i, i < 3 ? 0.0f : 0.25f);
  std::vector<GameAudioPacket> got;
  // A wait that times out leaves the loop, so missing packets fail the size check and do not hang
  // the test.
  while (got.size() < 3)
    if (auto p = receiver.receive_for(5s))
      got.push_back(std::move(*p));
    else
      break;
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].timestamp, 960u * i) << "a whole second starts the stamps at 0";
    EXPECT_FALSE(got[i].payload->empty());
  }
  EXPECT_EQ(rig.stats->packets.load(), 3u);
  std::uint64_t bytes = 0;
  for (const auto& p : got) bytes += p.payload->size();
  EXPECT_EQ(rig.stats->bytes.load(), bytes);
  EXPECT_EQ(rig.stats->level.load(), 250u);
  audio->stop();
}

TEST(GameAudioRun, ReceiverGoneEndsTheRun) {
  Rig rig;
  auto [sender, receiver] = packets();
  auto audio = start(LoopbackTarget::process(5), into(std::move(sender)), rig.stats, rig.options());
  ASSERT_TRUE(audio);
  { auto gone = std::move(receiver); }
  // 960 sample frames fill one packet, and sending it is what shows the run that its receiver has
  // gone.
  rig.capture->deliver(960, 0, 0.1f);
  // Capturing starts here so that the log holds what stop has to say about the thread.
  test_support::LogCapture logs;
  audio->stop();
  EXPECT_FALSE(logs.contains("did not stop")) << "the thread had ended";
}

TEST(GameAudioStart, ErrorsComeBackAsTexts) {
  auto stats = std::make_shared<GameAudioStats>();
  {
    Options o;
    o.open = [](const platform::loopback::Target&, platform::loopback::Callback)
        -> std::expected<std::unique_ptr<platform::loopback::Capture>, std::string> {
      return std::unexpected(std::string("pa_context_connect: Connection refused"));
    };
    auto [sender, receiver] = packets();
    auto r = start(LoopbackTarget::process(1), into(std::move(sender)), stats, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "pa_context_connect: Connection refused");
  }
  {
    // A device that never answers: start gives up, the thread ends once it does.
    std::promise<void> answer, ended;
    auto answered = answer.get_future().share();
    auto thread_done = ended.get_future();
    struct Ends final : platform::loopback::Capture {
      explicit Ends(std::promise<void>* p) : p(p) {}
      ~Ends() override { p->set_value(); }
      std::promise<void>* p;
    };
    Options o;
    // A short wait keeps the test quick; the error text names five seconds whatever is set here.
    o.ready_wait = 50ms;
    o.open = [&](const platform::loopback::Target&, platform::loopback::Callback)
        -> std::expected<std::unique_ptr<platform::loopback::Capture>, std::string> {
      answered.wait();
      return std::make_unique<Ends>(&ended);
    };
    auto [sender, receiver] = packets();
    auto r = start(LoopbackTarget::process(1), into(std::move(sender)), stats, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "game audio: the device did not answer within five seconds");
    // The device answers after start has already returned its error. The late thread uses locals
    // of this block by reference, so the wait below also keeps them alive until the capture has
    // been destroyed.
    answer.set_value();
    EXPECT_EQ(thread_done.wait_for(10s), std::future_status::ready)
        << "the stop flag was set: the late thread ends by itself";
  }
}

}  // namespace
}  // namespace zarnu::stream::game_audio
