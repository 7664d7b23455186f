// The viewer's connection and decode thread in this process against the test sender over
// the loopback network, with ffmpeg as the oracle: every picture the viewer decodes is
// ffmpeg's decode of the frame sent, byte for byte, through scripted loss and reordering;
// a frame whose end is lost for good costs a keyframe request and nothing else.
#include <gtest/gtest.h>

#include <mutex>

#include "viewer/app/media_wiring.hpp"
#include "viewer/conn/conn.hpp"
#include "viewer/decode/decode.hpp"
#include "viewer/decode/rgba.hpp"
#include "viewer/media/playout.hpp"
#include "viewer_e2e/harness.hpp"

namespace zarnu::viewer::e2e {
namespace {

// The viewer's media path: its connection, the frame channel and the decode thread, with
// every picture kept as the decode thread publishes it.
class ViewerSide {
 public:
  // Starts the decode thread before any connection exists. A failed spawn is only recorded, since
  // gtest's fatal assertions cannot be used in a constructor; thread_ then stays empty.
  explicit ViewerSide(Loop& loop) : loop_(loop) {
    // Stored before the spawn, so the thread does not start on the setting's initial value.
    delay_->delay_ms.store(150);
    decode::DecodeContext context;
    context.frames = channel_;
    context.notes = [this](decode::DecoderNote note) {
      // Other notes carry no new picture. Reading the slot at each picture note is what turns its
      // single current picture into a full list.
      if (!std::holds_alternative<decode::DecoderNote::Picture>(note.value)) return;
      std::lock_guard lock(mutex_);
      pictures_.push_back(slot_->get());
    };
    context.slot = slot_;
    context.delay = delay_;
    context.counters = std::make_shared<decode::DecoderCounters>();
    // The clock, delay and size readers as the viewer's entry hands them to the thread.
    context.seams = app::decode_seams();
    auto spawned = decode::DecodeThread::spawn(std::move(context));
    EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error());
    if (spawned) thread_.emplace(std::move(*spawned));
  }
  ~ViewerSide() {
    // The order matters: the connection that feeds the channel closes first, then the channel,
    // then the thread goes. The thread's note callback uses mutex_ and pictures_, which are
    // declared after thread_ and would be destroyed before it if this were left to the member
    // order.
    if (handle_) loop_.wait(conn::close(*handle_));
    channel_->close();
    thread_.reset();
  }

  // Answers the sender's offer and trickles candidates both ways until both are connected.
  bool connect(TestSender& sender) {
    conn::Sinks sinks{.frames =
                          [this](media::AssembledFrame frame) {
                            {
                              // The time is noted before the frame is handed on, so it is already
                              // listed when the frame's picture arrives. The lock ends before
                              // send, because the picture note takes the same mutex.
                              std::lock_guard lock(mutex_);
                              frame_times_.push_back(frame.rtp_time);
                            }
                            return channel_->send(app::input_frame(frame));
                          },
                      .sound = [](conn::SoundPacket) { return true; },
                      .events =
                          [this](conn::ConnEvent event) {
                            std::lock_guard lock(mutex_);
                            events_.push_back(std::move(event));
                          }};
    conn::Setup setup = conn::default_setup(loop_.runtime());
    setup.av1 = true;
    auto answered = loop_.wait(conn::run(sender.offer(), host::IceWire{}, sinks, setup));
    EXPECT_TRUE(answered) << (answered ? "" : answered.error());
    if (!answered) return false;
    // Kept before the answer is applied, so the destructor closes the connection even if a later
    // step fails.
    handle_ = answered->handle;
    auto applied = loop_.wait_on_runtime(sender.apply_answer(answered->sdp));
    EXPECT_TRUE(applied) << (applied ? "" : applied.error());
    // Lives outside the polled lambda: events_ only grows, and this index makes each of the
    // viewer's candidates go to the sender once.
    std::size_t from_viewer = 0;
    return eventually([&] {
      for (auto& text : sender.take_candidates())
        (void)loop_.wait(conn::add_candidate(*handle_, text));
      std::vector<std::string> mine;
      {
        // Candidates are copied out under the lock and sent after it. Waiting on the runtime with
        // mutex_ held could deadlock with a callback there that wants to append an event.
        std::lock_guard lock(mutex_);
        for (; from_viewer < events_.size(); ++from_viewer)
          if (auto* c = std::get_if<conn::conn_event::Candidate>(&events_[from_viewer].value))
            mine.push_back(c->text);
      }
      for (auto& text : mine) (void)loop_.wait_on_runtime(sender.add_candidate(text));
      return sender.connected();
    });
  }

  // Needs the handle that connect stores once the offer is answered; before that the optional is
  // empty.
  const media::ConnStats& stats() const { return *handle_->pli->stats(); }
  // The counts on both sides, for a failure's message.
  std::string describe(const TestSender& sender) {
    // Must be called without mutex_ held, as pictures() locks it again below.
    const Counts c = sender.counts();
    const auto& s = stats();
    return "sender: packets " + std::to_string(c.packets) + " dropped " +
           std::to_string(c.dropped) + " held " + std::to_string(c.held) + " lost " +
           std::to_string(c.lost_for_good) + " resent " + std::to_string(c.resent) + " nacks " +
           std::to_string(c.nacks) + " plis " + std::to_string(c.plis) + "; viewer: received " +
           std::to_string(s.packets_received) + " recovered " +
           std::to_string(s.packets_recovered) + " lost " + std::to_string(s.packets_lost) +
           " late " + std::to_string(s.packets_late) + " assembled " +
           std::to_string(s.frames_assembled) + " dropped " + std::to_string(s.frames_dropped) +
           " pictures " + std::to_string(pictures().size());
  }
  // Copies the list under the lock so the caller can walk it while more pictures arrive; the
  // pixels themselves stay shared.
  std::vector<std::shared_ptr<const DecodedFrame>> pictures() {
    std::lock_guard lock(mutex_);
    return pictures_;
  }
  std::vector<std::uint32_t> frame_times() {
    std::lock_guard lock(mutex_);
    return frame_times_;
  }

 private:
  Loop& loop_;
  std::shared_ptr<decode::FrameChannel> channel_ =
      std::make_shared<decode::FrameChannel>(decode::FRAME_CHANNEL_SIZE);
  std::shared_ptr<decode::LatestPicture> slot_ = std::make_shared<decode::LatestPicture>();
  std::shared_ptr<decode::DelaySetting> delay_ = std::make_shared<decode::DelaySetting>();
  std::optional<decode::DecodeThread> thread_;
  std::optional<conn::ConnectionHandle> handle_;
  // Guards the three lists below, which callbacks fill while the test reads them.
  std::mutex mutex_;
  std::vector<conn::ConnEvent> events_;
  std::vector<std::uint32_t> frame_times_;
  std::vector<std::shared_ptr<const DecodedFrame>> pictures_;
};

// ffmpeg's picture of unit `unit` in the viewer's pixel form: RGBA by the reference
// conversion for H.264 (OpenH264's path), NV12 planes as they are for AV1 (dav1d's).
void expect_ffmpegs_picture(const Stream& stream, std::size_t unit, const DecodedFrame& picture) {
  // A fatal failure returns from this helper only; the caller's loop goes on to the next picture.
  ASSERT_EQ(picture.width, std::uint32_t(stream.width));
  ASSERT_EQ(picture.height, std::uint32_t(stream.height));
  const std::size_t w = std::size_t(stream.width), h = std::size_t(stream.height);
  const std::size_t bytes = picture_bytes(stream.width, stream.height);
  // Decoded pictures lie back to back: at 320×240 each takes 115,200 bytes, so unit 2 starts at
  // byte 230,400.
  ASSERT_LE((unit + 1) * bytes, stream.decoded.size());
  const std::uint8_t* y = stream.decoded.data() + unit * bytes;
  if (stream.av1) {
    const auto& nv12 = std::get<Nv12>(picture.pixels);
    EXPECT_TRUE(std::equal(nv12.y.begin(), nv12.y.end(), y, y + w * h)) << "unit " << unit;
    // std::equal has already compared lengths for luma; for 1921×1081 the chroma is 2·961·541 =
    // 1,039,802 bytes.
    EXPECT_EQ(nv12.uv.size(), bytes - w * h);
    EXPECT_TRUE(std::equal(nv12.uv.begin(), nv12.uv.end(), y + w * h, y + bytes))
        << "unit " << unit;
  } else {
    // These offsets hold for even sides, as in the H.264 streams here: at 320×240 U starts at
    // 76,800, V at 96,000, and a chroma row is 160 bytes.
    const decode::I420View view{y,     y + w * h,        y + w * h + w * h / 4, w,
                                w / 2, std::uint32_t(w), std::uint32_t(h)};
    // The conversion accepts only a buffer of exactly four bytes a pixel.
    std::vector<std::uint8_t> expected(w * h * 4);
    ASSERT_TRUE(decode::i420_to_rgba(view, expected));
    EXPECT_TRUE(std::get<Rgba>(picture.pixels).data == expected) << "unit " << unit;
  }
}

struct OracleCase {
  const char* name;
  bool av1;
  int width, height, frames, gop;
  Script script;
};

TEST(ViewerOracle, EveryPictureIsFfmpegsDecodeThroughLossAndReordering) {
  const OracleCase cases[] = {
      {"H.264 at 5 % loss with a burst and reordering", false, 320, 240, 60, 30,
       Script{.loss = 0.05, .seed = 3, .drop = {30, 31, 32, 33}, .hold = {8, 25, 50}}},
      {"AV1 at an odd size", true, 1921, 1081, 8, 4, Script{.loss = 0.05, .seed = 5, .hold = {20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx::TempDir dir;
    auto stream = make_stream(dir, c.av1, c.width, c.height, c.frames, c.gop);
    // Skipping returns from the whole test, so later cases do not run either.
    if (!stream) GTEST_SKIP() << "ffmpeg without its encoders";
    ASSERT_TRUE(stream->keyframes.front());
    Loop loop;
    auto sender = make_sender(loop, c.script);
    ASSERT_TRUE(sender);
    // Declared after the loop and the sender, so it is destroyed before them; its destructor still
    // waits on the loop.
    ViewerSide viewer(loop);
    ASSERT_TRUE(viewer.connect(*sender));

    constexpr std::uint32_t FIRST = 90'000;
    const auto started = Clock::now();
    // Keyframe requests are not acted on here, so the stream goes out once, straight through, and
    // the n-th frame carries the time FIRST + 1500·n.
    const Sent sent = stream_units(*sender, *stream, stream->units.size(), FIRST, false);
    ASSERT_TRUE(eventually([&] { return viewer.pictures().size() >= sent.units.size(); }, 20s))
        << viewer.describe(*sender);
    // Includes the wait for the last picture. It bounds the keyframe requests below: 2.4 seconds
    // would allow 1 + 2 = 3.
    const auto streamed = Clock::now() - started;

    const auto times = viewer.frame_times();
    const auto pictures = viewer.pictures();
    // Equal counts let the i-th picture be paired with the i-th frame time.
    ASSERT_EQ(times.size(), sent.units.size());
    ASSERT_EQ(pictures.size(), times.size());
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      // A time of 93,000 gives frame 2. A time before FIRST would wrap to a huge unsigned number
      // and fail the next check.
      const std::size_t n = (times[i] - FIRST) / 1500;
      ASSERT_LT(n, sent.units.size());
      expect_ffmpegs_picture(*stream, sent.units[n], *pictures[i]);
    }

    const Counts counts = sender->counts();
    const auto& stats = viewer.stats();
    // Proves that the script really disturbed the stream; without drops, the matching pictures
    // would say nothing about recovery.
    EXPECT_GT(counts.dropped, 0u);
    EXPECT_GE(counts.resent, counts.dropped);
    EXPECT_EQ(counts.held, c.script.hold.size());
    EXPECT_GT(stats.packets_recovered.load(), 0u);
    EXPECT_EQ(stats.packets_lost.load(), 0u);
    EXPECT_EQ(stats.frames_dropped.load(), 0u);
    // Only the first picture was asked for.
    EXPECT_LE(counts.plis, 1 + std::chrono::duration_cast<std::chrono::seconds>(streamed).count());
    loop.wait_on_runtime(sender->close());
  }
}

TEST(ViewerOracle, AFrameWhoseEndIsLostCostsAKeyframeRequestAndPlaysOnFromTheKeyframe) {
  fx::TempDir dir;
  auto stream = make_stream(dir, false, 320, 240, 120, 30);
  if (!stream) GTEST_SKIP() << "ffmpeg without libx264";
  Loop loop;
  auto sender = make_sender(loop, Script{.lose_end = {20}});
  ASSERT_TRUE(sender);
  ViewerSide viewer(loop);
  ASSERT_TRUE(viewer.connect(*sender));

  constexpr std::uint32_t FIRST = 90'000;
  // 150 frames from a stream of 120 wrap round to its start. Requests are honoured, so a request
  // seen after unit 22 makes unit 30 the next one sent, while the RTP time still moves on by 1500.
  const Sent sent = stream_units(*sender, *stream, 150, FIRST, true);
  ASSERT_TRUE(eventually(
      [&] {
        // The number of frames that survive is not known beforehand, so the wait ends when the
        // last frame sent has arrived and every arrived frame has its picture.
        const auto times = viewer.frame_times();
        return !times.empty() && times.back() == sent.next_time - 1500 &&
               viewer.pictures().size() == times.size();
      },
      20s))
      << viewer.describe(*sender);

  const Counts counts = sender->counts();
  const auto& stats = viewer.stats();
  EXPECT_GE(counts.lost_for_good, 1u);
  EXPECT_GE(counts.plis, 1u);
  EXPECT_GE(stats.frames_dropped.load(), 1u);
  // The damaged frame never reaches the decoder, so fewer frames are assembled than were sent.
  EXPECT_LT(stats.frames_assembled.load(), sent.units.size());
  EXPECT_FALSE(stats.waiting_for_keyframe.load());
  // What is shown, before the loss and from the keyframe on, is still ffmpeg's.
  const auto times = viewer.frame_times();
  const auto pictures = viewer.pictures();
  ASSERT_EQ(pictures.size(), times.size());
  // The time gives the position in sending order, and sent.units turns it into the stream's unit;
  // the two differ once a keyframe request has skipped units.
  for (std::size_t i = 0; i < pictures.size(); ++i)
    expect_ffmpegs_picture(*stream, sent.units[(times[i] - FIRST) / 1500], *pictures[i]);
  loop.wait_on_runtime(sender->close());
}

}  // namespace
}  // namespace zarnu::viewer::e2e
