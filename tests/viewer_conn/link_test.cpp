// The viewer's connection against the real stream sender's link (the engine's link builder,
// its StreamLink and pacer) on this machine: the answer, trickled candidates both ways, an
// H.264 stream made by ffmpeg, the keyframe requests, game sound, and a second offer.
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/proto/records.hpp"
#include "stream/engine/engine.hpp"
#include "stream/rtp/annexb.hpp"
#include "support/runtime_loop.hpp"
#include "viewer/conn/conn.hpp"
#include "viewer_decode/fixtures.hpp"

namespace zarnu::viewer::conn::link_tests {

namespace asio = ::boost::asio;
namespace fx = test_fixtures;
namespace se = stream::engine;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using stream::transport::ViewerState;

using test_support::eventually;

// The peer connections' runtime with its workers, and a plain executor of the window's
// kind that the viewer's operations are called from.
class Loop : public test_support::RuntimeLoop {
 public:
  Loop() : RuntimeLoop("viewer-conn-rt") {}
};

// The streamer's side: a real viewer link and what it reported.
struct Sender {
  // Guards the candidates, states and keyframe count, which the link's event callback fills while
  // the test thread reads them.
  std::mutex mutex;
  std::vector<std::string> candidates;
  std::vector<ViewerState> states;
  int keyframe_needs = 0;
  se::BuiltLink link;
  // Video time runs at 90 kHz, so the step of 3000 in write() is one frame at 30 per second. Sound
  // time runs at 48 kHz, where 960 is 20 ms.
  std::uint32_t timestamp = 90'000;
  std::uint32_t sound_time = 48'000;

  Loop& loop;

  // The event callback keeps a pointer to this object, so a Sender has to stay where it was built
  // until its link is closed. If building fails, link.connection stays empty; the tests check that
  // before going on, as a constructor cannot end the test itself.
  explicit Sender(Loop& loop) : loop(loop) {
    se::LinkRequest request;
    request.viewer = net::proto::UserId{7};
    request.bitrate = 4'000'000;
    request.events = [this](stream::transport::ViewerLinkEvent event) {
      std::lock_guard lock(mutex);
      namespace le = stream::transport::link_event;
      if (auto* c = std::get_if<le::Candidate>(&event.value)) candidates.push_back(c->text);
      if (auto* s = std::get_if<le::State>(&event.value)) states.push_back(s->state);
      if (std::holds_alternative<le::KeyframeNeeded>(event.value)) ++keyframe_needs;
      return true;
    };
    auto built = loop.wait_on_runtime(se::real_seams().build_link(std::move(request)));
    EXPECT_TRUE(built) << (built ? "" : built.error());
    if (built) link = std::move(*built);
  }
  ~Sender() {
    // Waits for the close to finish, so the members the event callback writes to are still there
    // while the link shuts down.
    if (link.connection) loop.wait_on_runtime(link.connection->close());
  }
  int needs() {
    std::lock_guard lock(mutex);
    return keyframe_needs;
  }
  // Searches everything reported so far, so a state counts even when the link has since moved on
  // to another.
  bool in(ViewerState state) {
    std::lock_guard lock(mutex);
    return std::ranges::find(states, state) != states.end();
  }
  // True when the link took the frame (its pacer may refuse one; a closed link fails).
  bool write(const Bytes& unit) {
    stream::encode::EncodedFrame frame;
    frame.data = std::make_shared<const Bytes>(unit);
    frame.rtp_timestamp = timestamp;
    frame.keyframe = stream::rtp::has_keyframe(unit);
    auto written = link.connection->fanout_link()->write_video(frame);
    if (!written || *written != stream::tx::VideoWrite::Taken) return false;
    // Only a taken frame moves the clock. A refused one can be tried again with the same
    // timestamp, and the frames that arrive are exactly 3000 apart.
    timestamp += 3000;
    return true;
  }
  // Unlike video, a refused sound packet fails the test, so the clock moves on without looking at
  // the result.
  void write_sound(const Bytes& payload) {
    stream::game_audio::GameAudioPacket packet{std::make_shared<const Bytes>(payload), sound_time};
    sound_time += 960;
    EXPECT_TRUE(link.connection->fanout_link()->write_audio(packet));
  }
};

// The viewer's sinks, recorded.
struct Viewer {
  std::mutex mutex;
  std::vector<media::AssembledFrame> frames;
  std::vector<SoundPacket> sounds;
  std::vector<ConnEvent> events;

  // The sinks write into this object through its address, so the connection must be closed before
  // the Viewer is destroyed.
  Sinks sinks() {
    return Sinks{.frames =
                     [this](media::AssembledFrame f) {
                       std::lock_guard lock(mutex);
                       frames.push_back(std::move(f));
                       return true;
                     },
                 .sound =
                     [this](SoundPacket p) {
                       std::lock_guard lock(mutex);
                       sounds.push_back(std::move(p));
                       return true;
                     },
                 .events =
                     [this](ConnEvent e) {
                       std::lock_guard lock(mutex);
                       events.push_back(std::move(e));
                     }};
  }
  template <class T>
  std::vector<T> of_kind() {
    // The matches are copied out under the lock so that callers can walk them freely. The mutex is
    // not recursive: do not call this, connected() or frame_count() while holding it.
    std::lock_guard lock(mutex);
    std::vector<T> out;
    for (const ConnEvent& e : events)
      if (auto* v = std::get_if<T>(&e.value)) out.push_back(*v);
    return out;
  }
  bool connected() {
    for (const auto& s : of_kind<conn_event::State>())
      if (s.state == STATE_CONNECTED) return true;
    return false;
  }
  std::size_t frame_count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
};

// Runs its action when the test leaves its scope, failed or not.
class Finally {
 public:
  explicit Finally(std::function<void()> action) : action_(std::move(action)) {}
  // Locals are destroyed in reverse order, so a Finally declared after the objects its action uses
  // runs while they still exist.
  ~Finally() { action_(); }

 private:
  std::function<void()> action_;
};

// Replaces the probed AV1 answer with the test's own, so results do not depend on what this
// machine can decode.
Setup setup_of(Loop& loop, bool av1) {
  Setup setup = default_setup(loop.runtime());
  setup.av1 = av1;
  return setup;
}

// Candidates both ways until both sides are connected.
bool connect(Loop& loop, Sender& sender, Viewer& viewer, const ConnectionHandle& handle) {
  // How many candidates of each side have already been passed on. With 3 passed and 5 known, the
  // next round sends only the fourth and fifth.
  std::size_t from_sender = 0, from_viewer = 0;
  return eventually([&] {
    std::vector<std::string> to_viewer, to_sender;
    {
      // The lock ends with this block, before the waits below. The sender's callback takes the
      // same mutex, so holding it while waiting on the runtime could stall both.
      std::lock_guard lock(sender.mutex);
      to_viewer.assign(sender.candidates.begin() + static_cast<std::ptrdiff_t>(from_sender),
                       sender.candidates.end());
      from_sender = sender.candidates.size();
    }
    const auto mine = viewer.of_kind<conn_event::Candidate>();
    for (std::size_t i = from_viewer; i < mine.size(); ++i) to_sender.push_back(mine[i].text);
    from_viewer = mine.size();
    // Results are ignored: if too few candidates are accepted, the link does not connect and the
    // caller sees false when the time is up.
    for (auto& text : to_viewer) (void)loop.wait(add_candidate(handle, text));
    for (auto& text : to_sender)
      (void)loop.wait_on_runtime(sender.link.connection->add_candidate(text));
    return viewer.connected() && sender.in(ViewerState::Connected);
  });
}

// The low five bits of an H.264 unit's first byte are its type. Delimiters and empty pieces are
// left out, so two access units compare by their content and not by how they are framed.
std::vector<Bytes> nal_units(std::span<const std::uint8_t> unit) {
  std::vector<Bytes> out;
  for (auto nal : stream::rtp::split_annexb(unit))
    if (!nal.empty() && (nal[0] & 0x1f) != stream::rtp::NAL_ACCESS_UNIT_DELIMITER)
      out.emplace_back(nal.begin(), nal.end());
  return out;
}

class ViewerConnLink : public ::testing::Test {
 protected:
  // 30 frames with one keyframe, the first; each access unit behind its delimiter.
  void SetUp() override {
    if (!fx::has_encoder("libx264")) GTEST_SKIP() << "ffmpeg with libx264 is not available";
    const std::string file = (dir_.path() / "x.h264").string();
    ASSERT_EQ(
        fx::shell(
            "ffmpeg -y -f lavfi -i testsrc=size=320x240:rate=30 -frames:v 30 -pix_fmt yuv420p -c:v "
            "libx264 -profile:v baseline -x264-params aud=1 -bsf:v h264_mp4toannexb "
            "-f h264 " +
            file),
        0);
    units_ = fx::h264_access_units(fx::read_bytes(file));
    ASSERT_EQ(units_.size(), 30u);
    // The tests rely on this: units_[0] is what they send when they want a keyframe, and the other
    // 29 cannot start a decoder.
    for (std::size_t i = 0; i < units_.size(); ++i) ASSERT_EQ(fx::h264_idr(units_[i]), i == 0);
  }

  fx::TempDir dir_;
  std::vector<Bytes> units_;
};

// The order is that of a real session: the viewer answers the offer, the sender applies the
// answer, and candidates are exchanged until both are connected. Only then can frames flow.
TEST_F(ViewerConnLink, AnswersTheStreamSenderAndAssemblesItsFramesAfterAKeyframe) {
  Loop loop;
  Sender sender(loop);
  ASSERT_TRUE(sender.link.connection);
  Viewer viewer;
  auto answered =
      loop.wait(run(sender.link.offer_sdp, host::IceWire{}, viewer.sinks(), setup_of(loop, true)));
  ASSERT_TRUE(answered) << answered.error();
  // Declared after the viewer and the sender, so the connection closes before either is destroyed,
  // also when an ASSERT leaves early.
  Finally closing([&] { loop.wait(close(answered->handle)); });
  auto applied = loop.wait_on_runtime(sender.link.connection->apply_answer(answered->sdp));
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_TRUE(applied->av1);
  ASSERT_TRUE(connect(loop, sender, viewer, answered->handle));

  // Each local candidate is the JSON text of an RTCIceCandidateInit.
  const auto candidates = viewer.of_kind<conn_event::Candidate>();
  ASSERT_FALSE(candidates.empty());
  for (const auto& c : candidates) {
    auto record = net::proto::RTCIceCandidateInit::deserialize(c.text);
    ASSERT_TRUE(record) << c.text;
    EXPECT_TRUE(record->candidate.starts_with("candidate:")) << c.text;
  }

  // Frames without their keyframe: nothing is handed on, and the viewer keeps asking for a
  // keyframe, no more than once a second.
  const auto asking_since = std::chrono::steady_clock::now();
  // The index runs through 1 to 29 and skips the keyframe at 0: i = 28 gives 29 and i = 29 gives
  // 1. With 33 ms between frames the loop gives up after about 13 seconds.
  for (std::size_t i = 1; sender.needs() < 2 && i < 400; ++i) {
    (void)sender.write(units_[1 + i % (units_.size() - 1)]);
    std::this_thread::sleep_for(33ms);
  }
  const int needs = sender.needs();
  const auto asked_for = std::chrono::steady_clock::now() - asking_since;
  ASSERT_GE(needs, 2);
  // One request at the start and one more for each full second: after 2.4 s at most 3. The count
  // is read before the clock, so a request arriving in between cannot break the bound.
  EXPECT_LE(needs, 1 + std::chrono::duration_cast<std::chrono::seconds>(asked_for).count());
  EXPECT_EQ(viewer.frame_count(), 0u);
  const auto& stats = *answered->handle.pli->stats();
  EXPECT_GE(stats.keyframe_requests.load(), 2u);
  EXPECT_TRUE(stats.waiting_for_keyframe.load());

  // The sender answers with the whole stream from its keyframe on.
  const std::uint32_t first_time = sender.timestamp;
  for (const Bytes& unit : units_) {
    // The pacer may refuse a frame, so each is offered until it is taken. Skipping one would break
    // the chain of frames and the comparison by index below.
    for (int tries = 0; !sender.write(unit) && tries < 100; ++tries)
      std::this_thread::sleep_for(33ms);
    std::this_thread::sleep_for(33ms);
  }
  ASSERT_TRUE(eventually([&] { return viewer.frame_count() >= units_.size(); }));
  EXPECT_EQ(viewer.of_kind<conn_event::VideoTrack>().size(), 1u);
  std::lock_guard lock(viewer.mutex);
  // The wait above accepts more frames than were sent; this demands the exact number, so none of
  // the earlier frames without a keyframe got through.
  ASSERT_EQ(viewer.frames.size(), units_.size());
  EXPECT_TRUE(viewer.frames[0].keyframe);
  const std::uint64_t reader = viewer.frames[0].reader;
  EXPECT_NE(reader, 0u);
  for (std::size_t i = 0; i < units_.size(); ++i) {
    const auto& frame = viewer.frames[i];
    EXPECT_EQ(nal_units(frame.data), nal_units(units_[i])) << "frame " << i;
    // The frame times continue from the value the sender had reached before its keyframe, so frame
    // 2 is expected at first_time + 6000.
    EXPECT_EQ(frame.rtp_time, first_time + 3000 * i) << "frame " << i;
    EXPECT_FALSE(frame.av1);
    EXPECT_EQ(frame.reader, reader);
  }
  // The frames sent before the keyframe are not counted as assembled either.
  EXPECT_EQ(stats.frames_assembled.load(), units_.size());
  EXPECT_FALSE(stats.waiting_for_keyframe.load());
}

TEST_F(ViewerConnLink, GameSoundArrivesWithItsOwnReaderNumber) {
  Loop loop;
  Sender sender(loop);
  ASSERT_TRUE(sender.link.connection);
  Viewer viewer;
  auto answered =
      loop.wait(run(sender.link.offer_sdp, host::IceWire{}, viewer.sinks(), setup_of(loop, false)));
  ASSERT_TRUE(answered) << answered.error();
  Finally closing([&] { loop.wait(close(answered->handle)); });
  ASSERT_TRUE(loop.wait_on_runtime(sender.link.connection->apply_answer(answered->sdp)));
  ASSERT_TRUE(connect(loop, sender, viewer, answered->handle));

  // Video goes along with the sound because the reader numbers of the two are compared below. One
  // keyframe getting through is enough, so a refused write does not matter.
  for (std::uint8_t i = 0; i < 5; ++i) {
    (void)sender.write(units_[0]);
    sender.write_sound(Bytes(40, i));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(viewer.mutex);
    return viewer.sounds.size() >= 5 && !viewer.frames.empty();
  }));
  std::lock_guard lock(viewer.mutex);
  for (std::size_t i = 0; i < 5; ++i) {
    // Each payload is filled with its own index, so a lost, repeated or reordered packet shows up
    // here.
    EXPECT_EQ(viewer.sounds[i].payload, peerlink::proto::SharedBytes(Bytes(40, std::uint8_t(i))));
    EXPECT_EQ(viewer.sounds[i].rtp_time, 48'000u + 960 * i);
  }
  EXPECT_NE(viewer.sounds[0].reader, 0u);
  // Sound and video of one connection are read by different readers, and their numbers must tell
  // them apart.
  EXPECT_NE(viewer.sounds[0].reader, viewer.frames[0].reader);

  // The stats line's route of a link on this machine.
  const auto shown = loop.wait(route(answered->handle, false));
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->starts_with("direct")) << *shown;
}

TEST_F(ViewerConnLink, ASecondOfferClosesTheFirstConnection) {
  Loop loop;
  Viewer viewer;
  // Separate from the first, so anything the old connection still delivers lands in viewer and
  // shows up in the counts at the end.
  Viewer again;  // the window's sinks for the second offer
  ConnectionSlot slot;
  Finally closing([&] { loop.wait(slot.close()); });

  Sender first(loop);
  ASSERT_TRUE(first.link.connection);
  auto answer = loop.wait(
      slot.answer(first.link.offer_sdp, host::IceWire{}, viewer.sinks(), setup_of(loop, true)));
  ASSERT_TRUE(answer) << answer.error();
  // Copied now, because after the second answer slot.current() names the new connection.
  const ConnectionHandle first_handle = *slot.current();
  ASSERT_TRUE(loop.wait_on_runtime(first.link.connection->apply_answer(*answer)));
  ASSERT_TRUE(connect(loop, first, viewer, first_handle));
  // Offers the keyframe again on each round, as a single write may be refused.
  ASSERT_TRUE(eventually([&] {
    (void)first.write(units_[0]);
    std::this_thread::sleep_for(20ms);
    return viewer.frame_count() > 0;
  }));
  std::uint64_t first_reader = 0;
  {
    std::lock_guard lock(viewer.mutex);
    first_reader = viewer.frames[0].reader;
  }

  Sender second(loop);
  ASSERT_TRUE(second.link.connection);
  answer = loop.wait(
      slot.answer(second.link.offer_sdp, host::IceWire{}, again.sinks(), setup_of(loop, true)));
  ASSERT_TRUE(answer) << answer.error();
  // Already set when the second answer is returned, so the two connections do not deliver side by
  // side after that.
  EXPECT_TRUE(first_handle.closed->load());
  // Taken after the first connection closed; the same counts at the end prove that its sinks
  // stayed silent while the first sender kept writing.
  const std::size_t first_frames = viewer.frame_count();
  const std::size_t first_events = viewer.of_kind<conn_event::State>().size();
  ASSERT_TRUE(loop.wait_on_runtime(second.link.connection->apply_answer(*answer)));
  ASSERT_TRUE(connect(loop, second, again, *slot.current()));

  // The streamer's first link learns of the close; the second one carries the stream.
  ASSERT_TRUE(eventually([&] {
    (void)first.write(units_[0]);
    (void)second.write(units_[0]);
    std::this_thread::sleep_for(20ms);
    return again.frame_count() >= 3 && first.in(ViewerState::Closed);
  }));
  EXPECT_EQ(viewer.frame_count(), first_frames);
  EXPECT_EQ(viewer.of_kind<conn_event::State>().size(), first_events);
  std::lock_guard lock(again.mutex);
  // A new connection gets a new reader number, which lets frames of the old stream be told from
  // those of the new one.
  EXPECT_NE(again.frames[0].reader, first_reader);
  EXPECT_TRUE(again.frames[0].keyframe);
}

TEST_F(ViewerConnLink, TheAnswerHasAv1OnlyWhenItDecodesAndTheFeedbackOfTheStream) {
  Loop loop;
  for (const bool av1 : {true, false}) {
    Sender sender(loop);
    ASSERT_TRUE(sender.link.connection);
    Viewer viewer;
    auto answered =
        loop.wait(run(sender.link.offer_sdp, host::IceWire{}, viewer.sinks(), setup_of(loop, av1)));
    ASSERT_TRUE(answered) << answered.error();
    const std::string& sdp = answered->sdp;
    EXPECT_NE(sdp.find("a=rtpmap:102 H264/90000"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=rtpmap:111 opus/48000/2"), std::string::npos) << sdp;
    // Comparing with av1 checks both rounds: the codec must be present in the first and absent in
    // the second.
    EXPECT_EQ(sdp.find("AV1/90000") != std::string::npos, av1) << sdp;
    EXPECT_NE(sdp.find("a=rtcp-fb:102 nack pli"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=rtcp-fb:111 transport-cc"), std::string::npos) << sdp;
    auto applied = loop.wait_on_runtime(sender.link.connection->apply_answer(sdp));
    ASSERT_TRUE(applied) << applied.error();
    // The sender has to read the same choice out of the answer, since that is how it learns
    // whether AV1 may be sent.
    EXPECT_EQ(applied->av1, av1);

    // A candidate text that is no JSON is refused with the reader's position.
    auto refused = loop.wait(add_candidate(answered->handle, "{\"candidate\":"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("line 1"), std::string::npos) << refused.error();
    loop.wait(close(answered->handle));
  }
}

TEST(ViewerConnRun, AnOfferThatDoesNotReadIsRefusedWithTheStackText) {
  Loop loop;
  Viewer viewer;
  auto answered =
      loop.wait(run("this is not SDP", host::IceWire{}, viewer.sinks(), setup_of(loop, false)));
  ASSERT_FALSE(answered);
  EXPECT_FALSE(answered.error().empty());
  // Leaves time for a late event to arrive; without the pause an empty list would prove little. A
  // refused offer returns no handle, so there is nothing to close.
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(viewer.mutex);
  EXPECT_TRUE(viewer.events.empty());
}

}  // namespace zarnu::viewer::conn::link_tests
