/*
 * Tests StreamLink, which turns encoded frames into RTP packets for one viewer, and the track
 * writer under it. Video is split into payloads, offered to the pacer as a whole frame and written
 * later by the pacer's body; a refused or stale frame comes back as a KeyframeNeeded event. Sound
 * skips the pacer and is written within the call. Payload types must be set before frames are
 * sent, since a type of 0 means the viewer does not take that codec.
 */
#include "stream/transport/stream_link.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "peerlink/tests/test_support.hpp"
#include "tests/stream_transport/fakes.hpp"

namespace zarnu::stream::transport {
namespace {

using namespace std::chrono_literals;
using testing::HeldStarter;
using testing::RecordingOut;
using testing::StepClock;
using tx::VideoWrite;

// Shows up as "viewer=9" in the log lines checked at the end.
constexpr UserId LINK_VIEWER{9};
constexpr std::uint32_t VIDEO_SSRC = 0x11223344;
constexpr std::uint32_t SOUND_SSRC = 0x55667788;

// Builds one NAL unit behind a four-byte start code. The size includes the NAL header byte, so it
// has to be at least 1, or the resize cuts that header off again.
encode::EncodedFrame h264_frame(std::size_t nal_size, bool keyframe, std::uint32_t ts) {
  std::vector<std::uint8_t> data{0, 0, 0, 1};
  // The low five bits hold the NAL type: 0x65 is type 5, an IDR slice, and 0x41 is type 1, a slice
  // of a non-IDR picture.
  data.push_back(keyframe ? 0x65 : 0x41);
  data.resize(4 + nal_size, 0xAA);
  return {std::make_shared<const std::vector<std::uint8_t>>(std::move(data)), ts,
          encode::Codec::H264, keyframe};
}

// The size counts the bytes after the three set here, and the frame is marked as a delta.
encode::EncodedFrame av1_frame(std::size_t size, std::uint32_t ts) {
  // A temporal delimiter, then one frame OBU without a size field.
  std::vector<std::uint8_t> data{0x12, 0x00, 6 << 3};
  data.resize(3 + size, 0x5A);
  return {std::make_shared<const std::vector<std::uint8_t>>(std::move(data)), ts,
          encode::Codec::Av1, false};
}

struct LinkRig {
  explicit LinkRig(bool no_spiral = false) {
    StreamLinkParts parts;
    parts.viewer = LINK_VIEWER;
    parts.video_ssrc = VIDEO_SSRC;
    parts.sound_ssrc = SOUND_SSRC;
    parts.video = video;
    parts.sound = sound;
    // The lock is needed because this callback can be called from the pacer's worker as well as
    // from the test's thread.
    parts.events = [this](ViewerLinkEvent e) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
      return true;
    };
    parts.pacer.clock = clock;
    parts.pacer.no_pacing = [] { return false; };
    parts.pacer.no_loss_recovery = false;
    parts.pacer.start = held.starter();
    parts.no_spiral = no_spiral;
    auto made = StreamLink::create(std::move(parts));
    EXPECT_TRUE(made) << made.error();
    if (made) link = std::move(*made);
    // The order is H.264, AV1, Opus. This viewer takes no AV1 until a test sets another value.
    link->set_payload_types({102, 0, 111});
  }
  // Drops the link and lets its pacer write what was queued.
  std::vector<testing::Written> drain() {
    // Dropping the link drops its pacer and closes the queue, so the held body returns after the
    // last packet.
    link.reset();
    held.run();
    return video->written();
  }
  std::size_t keyframe_events() {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& e : events) {
      EXPECT_EQ(e.viewer, LINK_VIEWER);
      n += std::holds_alternative<link_event::KeyframeNeeded>(e.value);
    }
    return n;
  }

  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  std::shared_ptr<RecordingOut> video = std::make_shared<RecordingOut>(clock);
  std::shared_ptr<RecordingOut> sound = std::make_shared<RecordingOut>(clock);
  HeldStarter held;
  std::mutex mutex;
  std::vector<ViewerLinkEvent> events;
  // Declared last and so destroyed first, before the starter joins its threads and before the
  // event list goes away.
  std::shared_ptr<StreamLink> link;
};

// The steps share one link, and its pacer does not run before the drain, so later results depend
// on earlier frames. Frames the viewer cannot take, or that hold nothing to send, leave the queue
// and the keyframe wait untouched.
TEST(StreamLinkVideo, SaysWhetherEachFrameWasQueued) {
  LinkRig rig;
  struct Step {
    const char* name;
    encode::EncodedFrame frame;
    std::optional<VideoWrite> want;  // none: an error
    std::string error;
    std::size_t keyframe_events;
  };
  // Even the highest limit, 5,734,400, plus a reserve of about 316,000 for the first keyframe is
  // too small for the 6,000,000-byte delta with its packet overhead. That refusal asks for a
  // keyframe; the delta skipped after it does not ask again.
  const Step steps[] = {
      {"AV1 not taken by the viewer", av1_frame(100, 0), VideoWrite::NotTaken, "", 0},
      {"empty unit: the payloader's error",
       {std::make_shared<const std::vector<std::uint8_t>>(), 0, encode::Codec::H264, true},
       std::nullopt,
       "empty access unit",
       0},
      {"no data at all",
       {nullptr, 0, encode::Codec::H264, true},
       std::nullopt,
       "empty access unit",
       0},
      {"delimiters only: nothing to send",
       {std::make_shared<const std::vector<std::uint8_t>>(
            std::vector<std::uint8_t>{0, 0, 1, 0x09, 0x10}),
        0, encode::Codec::H264, false},
       VideoWrite::NotTaken,
       "",
       0},
      {"a keyframe into the empty queue", h264_frame(300'000, true, 0), VideoWrite::Taken, "", 0},
      {"a delta past the limit and the keyframe's reserve", h264_frame(6'000'000, false, 1),
       VideoWrite::NotTaken, "", 1},
      {"a delta while a keyframe is awaited", h264_frame(100, false, 2), VideoWrite::NotTaken, "",
       1},
      {"the next keyframe that fits", h264_frame(1000, true, 3), VideoWrite::Taken, "", 1},
      {"a delta behind it", h264_frame(100, false, 4), VideoWrite::Taken, "", 1},
  };
  for (const Step& s : steps) {
    auto written = rig.link->write_video(s.frame);
    if (s.want) {
      ASSERT_TRUE(written) << s.name << ": " << written.error();
      EXPECT_EQ(*written, *s.want) << s.name;
    } else {
      ASSERT_FALSE(written) << s.name;
      EXPECT_EQ(written.error(), s.error) << s.name;
    }
    EXPECT_EQ(rig.keyframe_events(), s.keyframe_events) << s.name;
  }
  // The refused delta and the skipped one both count as dropped, although they caused a single
  // keyframe request.
  EXPECT_EQ(rig.link->pacer().dropped(), 2u);
  // The refusal was noted as a keyframe need, the admitted keyframes as sent.
  EXPECT_EQ(rig.link->step().needs_in_window, 1u);
  EXPECT_EQ(rig.link->step().keyframes_in_window, 2u);
  rig.drain();
}

// With no_spiral set, the event still goes out, but the need is not entered in the window that
// step() reports.
TEST(StreamLinkVideo, WithoutTheSpiralARefusalStillAsksForAKeyframe) {
  LinkRig rig(true);
  ASSERT_EQ(rig.link->write_video(h264_frame(300'000, true, 0)), VideoWrite::Taken);
  ASSERT_EQ(rig.link->write_video(h264_frame(6'000'000, false, 1)), VideoWrite::NotTaken);
  EXPECT_EQ(rig.keyframe_events(), 1u);
  EXPECT_EQ(rig.link->step().needs_in_window, 0u);
  rig.drain();
}

TEST(StreamLinkVideo, AFrameThatWaitedTooLongInTheQueueAsksForAKeyframe) {
  // 250 kbit/s: the 20 KB keyframe takes about 700 ms, so the delta behind it goes stale.
  auto clock = std::make_shared<StepClock>();
  auto video = std::make_shared<RecordingOut>(clock);
  std::vector<ViewerLinkEvent> events;
  std::shared_ptr<PaceLoop> loop;
  StreamLinkParts parts;
  parts.viewer = LINK_VIEWER;
  parts.video = video;
  // No lock here: the test steps the loop itself, so events arrive on its own thread.
  parts.events = [&](ViewerLinkEvent e) {
    events.push_back(std::move(e));
    return true;
  };
  parts.estimate = std::make_shared<std::atomic<double>>(250'000.0);
  parts.pacer.clock = clock;
  parts.pacer.no_pacing = [] { return false; };
  parts.pacer.no_loss_recovery = false;
  parts.pacer.drive = [&](std::shared_ptr<PaceLoop> l) { loop = std::move(l); };
  parts.no_spiral = false;
  auto made = StreamLink::create(std::move(parts));
  ASSERT_TRUE(made) << made.error();
  auto link = *made;
  link->set_payload_types({102, 0, 0});

  ASSERT_EQ(link->write_video(h264_frame(20'000, true, 1)), VideoWrite::Taken);
  // Admitted at time zero because the bytes fit. Its fate is decided later, when its turn comes
  // after about 704 ms, beyond the half second a frame may wait.
  ASSERT_EQ(link->write_video(h264_frame(500, false, 2)), VideoWrite::Taken);
  while (auto wait = loop->step(clock->now())) clock->advance(*wait);
  // By now the loop has been stepped until it had nothing left, with the clock moved by the wait
  // it asked for.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<link_event::KeyframeNeeded>(events[0].value));
  EXPECT_EQ(link->step().needs_in_window, 1u) << "counted as a keyframe need";
  for (const auto& w : video->written()) EXPECT_EQ(w.packet.header.timestamp, 1u);
  EXPECT_EQ(link->write_video(h264_frame(500, false, 3)), VideoWrite::NotTaken)
      << "the next delta has no reference";
  EXPECT_EQ(link->write_video(h264_frame(2'000, true, 4)), VideoWrite::Taken);
  loop->finish();
}

// The 3000-byte NAL is sent as fragments: its header byte is replaced by two bytes in each packet,
// so 2999 bytes go out as 1186 + 1186 + 627, giving payloads of 1188, 1188 and 629. The 100-byte
// NAL fits in one packet unchanged.
TEST(StreamLinkVideo, BuildsOnePacketPerPayloadWithTheLinksNumbers) {
  LinkRig rig;
  rig.link->set_payload_types({102, 45, 111});
  ASSERT_EQ(rig.link->write_video(h264_frame(3000, true, 90'000)), VideoWrite::Taken);
  ASSERT_EQ(rig.link->write_video(h264_frame(100, false, 93'000)), VideoWrite::Taken);
  ASSERT_EQ(rig.link->write_video(av1_frame(2000, 96'000)), VideoWrite::Taken);
  const auto written = rig.drain();
  struct Want {
    std::uint8_t payload_type;
    std::uint32_t timestamp;
    bool marker;
    std::size_t payload;
  };
  // The AV1 rows add up the same way: three framing bytes per packet leave 1185 + 816 = 2001, the
  // frame OBU's header byte and its 2000 bytes. The temporal delimiter is not sent.
  const Want want[] = {
      {102, 90'000, false, 1188}, {102, 90'000, false, 1188}, {102, 90'000, true, 629},
      {102, 93'000, true, 100},   {45, 96'000, false, 1188},  {45, 96'000, true, 819},
  };
  ASSERT_EQ(written.size(), std::size(want));
  for (std::size_t i = 0; i < written.size(); ++i) {
    const auto& h = written[i].packet.header;
    EXPECT_EQ(h.version, 2);
    EXPECT_FALSE(h.padding);
    EXPECT_FALSE(h.extension);
    EXPECT_TRUE(h.csrc.empty());
    EXPECT_EQ(h.ssrc, VIDEO_SSRC);
    // One counter runs through all frames, also across the change of codec, so a receiver sees no
    // gap. The marker below is set on the last packet of a frame.
    EXPECT_EQ(h.sequence_number, i) << i;
    EXPECT_EQ(h.payload_type, want[i].payload_type) << i;
    EXPECT_EQ(h.timestamp, want[i].timestamp) << i;
    EXPECT_EQ(h.marker, want[i].marker) << i;
    EXPECT_EQ(written[i].packet.payload.size(), want[i].payload) << i;
    EXPECT_EQ(written[i].packet.padding_size, 0);
  }
}

// The keyframe makes five packets. The first write fails, and the other four are discarded without
// a call, so calls() stays at 1.
TEST(StreamLinkVideo, AFailedWriteFailsTheLink) {
  LinkRig rig;
  rig.video->fail_from(0, "driver ended");
  rig.held.start_threads();
  ASSERT_EQ(rig.link->write_video(h264_frame(5000, true, 0)), VideoWrite::Taken);
  // The write happens on the worker, so the failure can be seen by write_video only after the
  // queue has been emptied.
  testing::wait_until([&] { return rig.link->pacer().queued() == 0; });
  EXPECT_EQ(rig.link->write_video(h264_frame(100, false, 1)).error(), "the link failed");
  rig.link.reset();
  rig.held.join();
  EXPECT_EQ(rig.video->calls(), 1u);
}

// A pacer that is gone gives an error, unlike a refused frame, which is an ordinary NotTaken.
TEST(StreamLinkVideo, AGonePacerIsAnError) {
  LinkRig rig;
  rig.held.discard();
  EXPECT_EQ(rig.link->write_video(h264_frame(100, true, 0)).error(), "the pacer stopped");
}

TEST(StreamLinkAudio, WritesEachPacketToTheSoundTrackAtOnce) {
  LinkRig rig;
  auto packet = [](std::uint32_t ts) {
    return game_audio::GameAudioPacket{
        std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3}), ts};
  };
  rig.link->set_payload_types({102, 0, 0});
  // Success with nothing written: sound the viewer does not take is no failure. It uses no
  // sequence number either, as the first packet written below has number 0.
  ASSERT_TRUE(rig.link->write_audio(packet(0)));
  EXPECT_EQ(rig.sound->calls(), 0u) << "Opus not taken: nothing written";
  rig.link->set_payload_types({102, 0, 111});
  ASSERT_TRUE(rig.link->write_audio(packet(960)));
  ASSERT_TRUE(rig.link->write_audio(packet(1920)));
  // The pacer's body has not run at this point, so these packets can only have been written by the
  // calls themselves.
  const auto written = rig.sound->written();
  ASSERT_EQ(written.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& h = written[i].packet.header;
    EXPECT_EQ(h.version, 2);
    EXPECT_FALSE(h.marker);
    EXPECT_EQ(h.payload_type, 111);
    EXPECT_EQ(h.sequence_number, i);
    EXPECT_EQ(h.timestamp, 960 * (i + 1));
    EXPECT_EQ(h.ssrc, SOUND_SSRC);
    EXPECT_EQ(written[i].packet.payload, peerlink::proto::SharedBytes({1, 2, 3}));
  }
  // Two writes have been made, so index 2 is the next one. Its error reaches the caller directly,
  // with no queue in between.
  rig.sound->fail_from(2, "driver ended");
  EXPECT_EQ(rig.link->write_audio(packet(2880)).error(), "driver ended");
  EXPECT_TRUE(rig.video->written().empty());
  rig.drain();
}

// The answer has three states: empty before the viewer has answered, even with an AV1 type set,
// then true or false by whether that type is nonzero. Later changes of the types are followed.
TEST(StreamLink, AcceptsAv1OnlyOnceAnsweredWithItsPayloadType) {
  LinkRig rig;
  EXPECT_EQ(rig.link->accepts_av1(), std::nullopt);
  rig.link->set_payload_types({102, 45, 111});
  EXPECT_EQ(rig.link->accepts_av1(), std::nullopt);
  rig.link->mark_answered();
  EXPECT_EQ(rig.link->accepts_av1(), true);
  rig.link->set_payload_types({102, 0, 111});
  EXPECT_EQ(rig.link->accepts_av1(), false);
  EXPECT_EQ(rig.link->viewer(), LINK_VIEWER);
  rig.drain();
}

// A track with no connection bound to it accepts the packet and discards it, so a link can start
// writing before its viewer is connected.
TEST(TrackOut, AnUnboundTrackDropsThePacketWithoutFailing) {
  using peerlink::media_stream::track_local::static_rtp::TrackLocalStaticRTP;
  peerlink::media_stream::track_local::TrackRecord record;
  record.stream_id = "s";
  record.id = "video";
  auto out = track_out(TrackLocalStaticRTP::create(std::move(record)), LINK_VIEWER, "video");
  EXPECT_TRUE(out->write(testing::packet_of(10)));
  EXPECT_EQ(out->dropped(), 0u) << "no connection yet is not a drop";
}

// A driver queue of two: the packets beyond it are dropped without failing the link,
// counted, warned about once, and their count logged when the writer goes.
TEST(TrackOut, AFullDriverQueueCountsItsDropsAndSaysSoOnce) {
  namespace pm = peerlink::runtime::primitives;
  using peerlink::media_stream::track_local::static_rtp::TrackLocalStaticRTP;
  using peerlink::peer_connection::DriverMessage;
  testing::LogLines lines;
  auto rt = peerlink::runtime::testing::make_runtime();
  // The receiving end is kept but not read, so the queue stays full after two packets.
  auto [driver_tx, driver_rx] = pm::channel<DriverMessage>(2);
  peerlink::media_stream::track_local::TrackRecord record;
  record.stream_id = "s";
  record.id = "video";
  auto track = TrackLocalStaticRTP::create(std::move(record));
  peerlink::runtime::testing::run(*rt, [&]() -> boost::asio::awaitable<void> {
    auto [rtcp_tx, rtcp_rx] = pm::channel<peerlink::media_stream::track_local::RtcpBatch>(8);
    peerlink::media_stream::track_local::TrackBinding binding{{}, driver_tx, {0}};
    co_await track->bind(std::move(binding), std::move(rtcp_rx));
  });
  auto out = track_out(track, LINK_VIEWER, "video");
  // The loop number is used as the payload length, not as a sequence number. Two of the seven
  // packets fit, and the other five writes still report success.
  for (std::uint16_t seq = 0; seq < 7; ++seq) EXPECT_TRUE(out->write(testing::packet_of(seq)));
  EXPECT_EQ(out->dropped(), 5u);
  auto warned = lines.with("stream packets dropped: the driver queue is full");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("WARN"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("viewer=9 track=video"), std::string::npos) << warned[0];

  // The total is logged by the writer's destruction, so it has to go before the lines are
  // searched.
  out.reset();
  auto counted = lines.with("stream packets dropped at a full driver queue");
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_NE(counted[0].find("viewer=9 track=video dropped=5"), std::string::npos) << counted[0];
}

}  // namespace
}  // namespace zarnu::stream::transport
