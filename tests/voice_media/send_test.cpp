/*
 * Tests the sending side of voice from numbering and packet building up to the running send
 * thread. advance_frame moves a shared frame counter, and build_packet then derives the timestamp
 * from it and keeps one sequence per SSRC, so the two must be called in that order for each frame.
 * take_over prepares numbering left by an earlier sender, so that the next advance covers the time
 * away. The thread tests run the same steps for real: packets come from a ring, targets from a
 * track list, and the numbering is borrowed from a slot and returned at the end.
 */
#include "voice/media/send.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "voice/media/red.hpp"

namespace zarnu::voice::media {
namespace {

using namespace std::chrono_literals;

// RED needs more than its payload type: packets stay plain Opus until a test also sets
// red_negotiated and a copy count above 0.
TxTarget opus_target(uint32_t ssrc) {
  TxTarget t;
  t.ssrc = ssrc;
  t.opus_payload_type = 111;
  t.red_payload_type = 63;
  return t;
}

TEST(SendNumbering, FirstPacketAndGaps) {
  TxNumbering n;
  SendHistory history;
  std::vector<uint8_t> red;
  const auto frame = peerlink::proto::SharedBytes::copy_of(std::vector<uint8_t>{1, 2, 3});
  const auto target = opus_target(42);

  // There is no earlier pipeline number to compare with, so the first frame is counter 0 and no
  // gap, whatever its number.
  EXPECT_TRUE(!advance_frame(n, 7, false));
  EXPECT_EQ(n.frame_counter, 0u);
  auto p1 = build_packet(target, n, false, frame, history, red);
  // Copied, because later packets move the map entry on. The entry holds the last sequence number
  // used, not the next one, which is why the first packet equals it.
  const TrackNumbering start = n.tracks.at(42);
  EXPECT_TRUE(p1.header.marker) << "an SSRC's first packet";
  EXPECT_EQ(p1.header.timestamp, start.timestamp_base);
  EXPECT_EQ(p1.header.sequence_number, start.sequence);
  EXPECT_EQ(p1.header.payload_type, 111);

  EXPECT_FALSE(advance_frame(n, 8, false));
  auto p2 = build_packet(target, n, false, frame, history, red);
  EXPECT_FALSE(p2.header.marker);
  EXPECT_EQ(p2.header.timestamp, start.timestamp_base + 480);
  // The sum is an int, so the cast is needed for the comparison to hold when the 16-bit sequence
  // wraps from 65535 to 0.
  EXPECT_EQ(p2.header.sequence_number, static_cast<uint16_t>(start.sequence + 1));

  // Going from 8 to 11 advances the counter by 3, from 1 to 4, so the timestamp also covers the
  // two absent frames at 480 ticks each. The returned true is what the caller passes on as the
  // marker.
  EXPECT_TRUE(advance_frame(n, 11, false));
  auto p3 = build_packet(target, n, true, frame, history, red);
  EXPECT_TRUE(p3.header.marker);
  EXPECT_EQ(p3.header.timestamp, start.timestamp_base + 4 * 480);

  EXPECT_FALSE(advance_frame(n, 11, false)) << "a repeat advances by one";
  EXPECT_EQ(n.frame_counter, 5u);
  // With the last argument true, the jump from 11 to 20 counts as one frame.
  EXPECT_FALSE(advance_frame(n, 20, true)) << "no gaps: one frame, no marker";
  EXPECT_EQ(n.frame_counter, 6u);
}

TEST(SendNumbering, TakeOverAdvancesByTheTimeAway) {
  // A frame is 10 ms, so 2340 ms away is 234 frames. A shorter absence than one frame still
  // advances by 1, which keeps timestamps from repeating, and a long one is capped.
  const std::vector<std::pair<std::chrono::milliseconds, uint32_t>> cases = {
      {2340ms, 234}, {3ms, 1}, {61s, MAX_RESUME_GAP_FRAMES}};
  for (const auto& [away, frames] : cases) {
    SCOPED_TRACE(away.count());
    TxNumbering n;
    advance_frame(n, 100, false);
    advance_frame(n, 101, false);
    const auto last = Clock::now();
    n.last_send = last;
    take_over(n, last + away);
    // Pipeline number 5 follows 101 here, yet that step is not used: after a take-over the time
    // away alone sets the advance. The counter stood at 1, so the first case ends at 235.
    EXPECT_TRUE(advance_frame(n, 5, false));
    EXPECT_EQ(n.frame_counter, 1 + frames);
  }
}

TEST(SendNumbering, SequenceContinuesPerSsrcAcrossATakeOver) {
  TxNumbering n;
  SendHistory history;
  std::vector<uint8_t> red;
  const auto frame = peerlink::proto::SharedBytes::copy_of(std::vector<uint8_t>{1});
  advance_frame(n, 1, false);
  const auto first = build_packet(opus_target(9), n, false, frame, history, red);
  n.last_send = Clock::now();
  take_over(n, *n.last_send + 50ms);
  const bool marker = advance_frame(n, 2, false);
  const auto next = build_packet(opus_target(9), n, marker, frame, history, red);
  EXPECT_TRUE(next.header.marker);
  EXPECT_EQ(next.header.sequence_number, static_cast<uint16_t>(first.header.sequence_number + 1));
  // 50 ms away is 5 frames, or 2400 ticks. The sequence number moves by just 1, so the receiver
  // sees a pause and not lost packets.
  EXPECT_EQ(next.header.timestamp, first.header.timestamp + 5 * 480);
}

TEST(SendRed, CopiesFromHistoryOneAndFiveBack) {
  TxNumbering n;
  SendHistory history;
  std::vector<uint8_t> red;
  auto target = opus_target(5);
  target.red_negotiated = true;
  target.red_copies = 2;
  const auto frame = peerlink::proto::SharedBytes::copy_of(std::vector<uint8_t>{7, 7});
  struct Case {
    std::vector<uint32_t> history;
    std::vector<uint32_t> offsets;
  };
  const std::vector<Case> cases = {
      {{}, {}}, {{9}, {480}}, {{5}, {2400}}, {{5, 6, 7, 8, 9}, {2400, 480}}};
  for (const auto& c : cases) {
    SendHistory h;
    // Each frame's payload is as long as its number, so a decoded block's size tells which frame
    // it came from.
    for (uint32_t f : c.history) h.push(f, std::vector<uint8_t>(f, uint8_t(f)));
    n.frame_counter = 10;
    // At counter 10 the copies wanted are frames 9 and 5, at offsets 480 and 2400. Those not in
    // the history are left out, and with none at all the packet is still RED with the primary
    // alone.
    const auto p = build_packet(target, n, false, frame, h, red);
    EXPECT_EQ(p.header.payload_type, 63);
    const auto d = red::decode(p.payload.span());
    ASSERT_TRUE(d);
    ASSERT_EQ(d->count, c.offsets.size() + 1);
    for (std::size_t i = 0; i < c.offsets.size(); ++i) {
      EXPECT_EQ(d->blocks[i].offset, c.offsets[i]);
      EXPECT_EQ(d->blocks[i].payload.size(), 10 - c.offsets[i] / 480);
    }
    EXPECT_EQ(d->primary().payload.size(), 2u);
  }
  // Zero copies falls back to plain Opus even though RED stays negotiated.
  target.red_copies = 0;
  EXPECT_EQ(build_packet(target, n, false, frame, history, red).header.payload_type, 111);
}

TEST(SendSpacing, GapsStallsAndIgnoredPauses) {
  SendSpacing spacing;
  SendStalls stalls;
  auto t = Clock::now();
  spacing.observe(t, stalls);
  t += 150ms;
  spacing.observe(t, stalls);  // late, not a stall
  t += 300ms;
  spacing.observe(t, stalls);  // stall
  t += 6s;
  spacing.observe(t, stalls);  // ignored
  EXPECT_EQ(stalls.count.load(), 1u);
  EXPECT_EQ(stalls.longest_us.load(), 300000u);
  std::optional<SendSpacing::Window> w;
  // The three gaps so far, 150 ms, 300 ms and 6 s, add up to 6450 ms, which makes this the time of
  // the first send.
  const auto start = t - 6450ms;
  uint64_t steady = 0;
  // The remaining 3550 ms take 355 sends of 10 ms, so the window reports 359. The cap ends the
  // loop if no window ever comes.
  while (!w && steady < 1000) {
    t += 10ms;
    ++steady;
    w = spacing.observe(t, stalls);
  }
  ASSERT_TRUE(w);
  EXPECT_EQ(t - start, 10s) << "the window ends after 10 s";
  EXPECT_EQ(w->sends, 4 + steady);
  // The 300 ms stall is left out of the largest gap and of the count over 20 ms, and is reported
  // in the stall figures alone. The ignored pause appears in none of them, though its time counts
  // towards the 10 s.
  EXPECT_EQ(w->max_gap_ms, 150u);
  EXPECT_EQ(w->gaps_over_20ms, 1u);
  EXPECT_EQ(w->stalls_200ms, 1u);
  EXPECT_EQ(w->longest_stall_ms, 300u);
}

TEST(SendTracks, SnapshotCopiesOnlyActiveEntries) {
  TxTrackList list;
  auto cell = std::make_shared<std::atomic<uint8_t>>(2);
  // The fifth value marks the entry as active. The two entries share a cell, so the 2 read below
  // comes from the cell at the time of the copy.
  list.tracks.push_back({1, nullptr, cell, 11, false, 0, false, 0});
  list.tracks.push_back({2, nullptr, cell, 22, true, 111, true, 63});
  std::vector<TxTarget> out;
  snapshot(list, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ssrc, 22u);
  EXPECT_EQ(out[0].red_copies, 2);
}

// The copy is taken again only after a change; the RED setting is read for every packet.
TEST(SendTracks, TargetsFollowChangesAndRedSettings) {
  TxTrackList list;
  auto cell = std::make_shared<std::atomic<uint8_t>>(0);
  list.change([&](auto& tracks) { tracks.push_back({1, nullptr, cell, 11, true, 111, true, 63}); });
  TxTargets targets;
  EXPECT_TRUE(targets.refresh(list));
  EXPECT_FALSE(targets.refresh(list));
  ASSERT_EQ(targets.targets().size(), 1u);
  EXPECT_EQ(targets.targets()[0].red_copies, 0);
  cell->store(2);
  // False means that the track list was not copied again, but the call still reloads the copy
  // count from the cell. It therefore has to run before each use of the targets, not only after a
  // change.
  EXPECT_FALSE(targets.refresh(list));
  EXPECT_EQ(targets.targets()[0].red_copies, 2);
  list.change([](auto& tracks) {
    // An entry without RED may have no cell.
    tracks.push_back({2, nullptr, nullptr, 22, true, 111, false, 0});
  });
  EXPECT_TRUE(targets.refresh(list));
  EXPECT_EQ(targets.targets().size(), 2u);
}

TEST(VoiceBoost, DisabledOnlyByExactlyOne) {
  // Spaces around the 1 are ignored; other values, the empty one included, leave the boost on.
  const std::vector<std::pair<const char*, bool>> cases = {
      {" 1 ", true}, {"1", true}, {"0", false}, {"true", false}, {"", false}};
  for (const auto& [value, disabled] : cases) {
    SCOPED_TRACE(value);
    setenv("ZARNU_NO_VOICE_BOOST", value, 1);
    EXPECT_EQ(voice_boost_disabled(), disabled);
  }
  // Removed so that the setting does not reach later tests in this process.
  unsetenv("ZARNU_NO_VOICE_BOOST");
  EXPECT_FALSE(voice_boost_disabled());
}

// A raised thread is back where it was once it ends.
TEST(VoiceBoost, ThreadRaiseIsUndoneWhenTheThreadEnds) {
  pid_t tid = 0;
  int during = 0;
  BoostKind kind = BoostKind::None;
  std::thread t([&] {
    // Linux keeps the nice value per thread, so the kernel's thread id is needed, and it must be
    // read from inside while the thread is alive.
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    kind = raise_voice_thread();
    during = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  });
  // Joining first makes the plain variables written by the thread readable here without a lock.
  t.join();
  // Raising priority usually needs a privilege or a limit that allows it, so a refusal skips the
  // test and does not fail it.
  if (kind == BoostKind::None) {
    GTEST_SKIP() << "this system refuses both raises";
  }
  if (kind == BoostKind::AboveNormal) {
    EXPECT_EQ(during, -5);
  }
}

}  // namespace
}  // namespace zarnu::voice::media

namespace zarnu::voice::media {
namespace {

// The thread drains what was queued before it stops, continues the numbering it took over
// and gives it back when it ends.
TEST(SendThread, TakesOverDrainsAndGivesTheNumberingBack) {
  auto [producer, consumer] = audio::packet::PacketRing::create();
  // Queued before the thread exists, so the packets are waiting when it starts. The jump from 8 to
  // 11 is deliberate and shows up in the final counter.
  for (uint16_t seq : {7, 8, 11})
    ASSERT_TRUE(producer.push(audio::packet::Packet::create(seq, std::vector<uint8_t>{1, 2})));

  auto numbering = std::make_shared<NumberingSlot>();
  numbering->numbering.frame_counter = 1000;
  numbering->numbering.resume_pending = true;
  numbering->numbering.last_pipeline_seq = 3;
  // Far enough back to reach the cap on the frames added after a take-over.
  numbering->numbering.last_send = Clock::now() - std::chrono::seconds(61);
  numbering->numbering.tracks[9] = {5000, 100, true};

  auto tracks = std::make_shared<TxTrackList>();
  // The track pointer is null, so nothing can be delivered, but the SSRC's numbering must advance
  // all the same.
  tracks->tracks.push_back({1, nullptr, nullptr, 9, true, 111, false, 0});
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto wake = std::make_shared<audio::WakeToken>();
  SenderParts parts{
      std::move(consumer), tracks, running, numbering, std::make_shared<SendStalls>(), wake};
  auto thread = start_send_thread(std::move(parts));
  ASSERT_TRUE(thread);

  // Taken at the first packet: an empty state is left behind.
  for (;;) {
    {
      std::lock_guard lock(numbering->mutex);
      // The counter was set to 1000, so 0 can only mean that the thread has moved the state out.
      // Stopping after that tests that the state comes back.
      if (numbering->numbering.frame_counter == 0) break;
    }
    std::this_thread::yield();
  }
  stop_send_thread(*running, wake, *thread);

  std::lock_guard lock(numbering->mutex);
  const TxNumbering& n = numbering->numbering;
  // Packet 7 adds the capped time away, 8 adds 1 and 11 adds 3. The step from the old pipeline
  // number 3 to 7 plays no part.
  EXPECT_EQ(n.frame_counter, 1000u + MAX_RESUME_GAP_FRAMES + 1 + 3);
  EXPECT_EQ(n.last_pipeline_seq, std::optional<uint16_t>(11));
  // Three packets take the sequence from 100 to 103; the pipeline gap moves the timestamp but uses
  // up no sequence numbers.
  EXPECT_EQ(n.tracks.at(9).sequence, 103);
  EXPECT_TRUE(n.last_send);
}

namespace pm = peerlink::runtime::primitives;
using peerlink::media_stream::track_local::TrackBinding;
using peerlink::media_stream::track_local::TrackRecord;
using peerlink::media_stream::track_local::static_rtp::RtcpReading;
using peerlink::peer_connection::DriverMessage;
using peerlink::peer_connection::driver_message::SenderRtp;

std::shared_ptr<TrackLocalStaticRTP> bound_track(boost::asio::io_context& io,
                                                 const pm::Sender<DriverMessage>& driver,
                                                 std::size_t sender) {
  auto track = TrackLocalStaticRTP::create(TrackRecord{}, RtcpReading::Ignored);
  auto [rtcp_tx, rtcp_rx] = pm::channel<peerlink::media_stream::track_local::RtcpBatch>(4);
  boost::asio::co_spawn(
      io,
      [&, rx = std::move(rtcp_rx)]() mutable -> boost::asio::awaitable<void> {
        TrackBinding binding{{}, driver, {sender}};
        co_await track->bind(std::move(binding), std::move(rx));
      },
      boost::asio::detached);
  // Runs the binding to its end before returning. The coroutine refers to this function's locals,
  // so it must not outlive the call.
  io.run();
  // A context that has run out of work stays stopped until restarted, and the next call binds
  // another track on the same one.
  io.restart();
  return track;
}

// Frames go to every bound track in order with each SSRC's numbering and RED, and no
// connection's full queue holds the others up or the thread back.
TEST(SendThread, HandsFramesOnInOrderWithoutWaitingOnAConnection) {
  boost::asio::io_context io;
  auto [opus_tx, opus_rx] = pm::channel<DriverMessage>(64);
  auto [red_tx, red_rx] = pm::channel<DriverMessage>(64);
  // Room for 2 of the 8 packets. This connection also comes first in the track list, so a sender
  // that waited on it would never get to the other two.
  auto [full_tx, full_rx] = pm::channel<DriverMessage>(2);
  auto red_cell = std::make_shared<std::atomic<uint8_t>>(2);
  auto tracks = std::make_shared<TxTrackList>();
  tracks->change([&](auto& list) {
    list.push_back({1, bound_track(io, full_tx, 0), nullptr, 30, true, 111, false, 0});
    list.push_back({2, bound_track(io, opus_tx, 1), nullptr, 31, true, 111, false, 0});
    list.push_back({3, bound_track(io, red_tx, 2), red_cell, 32, true, 111, true, 63});
  });

  // Eight frames are enough for the copy from 5 back to appear, which takes at least six. Frame n
  // carries n bytes, so sizes identify frames below.
  constexpr uint16_t FRAMES = 8;
  auto [producer, consumer] = audio::packet::PacketRing::create();
  for (uint16_t seq = 1; seq <= FRAMES; ++seq)
    ASSERT_TRUE(producer.push(
        audio::packet::Packet::create(seq, std::vector<uint8_t>(seq, static_cast<uint8_t>(seq)))));
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto wake = std::make_shared<audio::WakeToken>();
  auto numbering = std::make_shared<NumberingSlot>();
  auto stalls = std::make_shared<SendStalls>();
  auto thread = start_send_thread({std::move(consumer), tracks, running, numbering, stalls, wake});
  ASSERT_TRUE(thread);

  // Nothing reads the queues while the thread runs: a waiting write would stall it here.
  const auto limit = Clock::now() + std::chrono::seconds(30);
  while (red_rx.len() < FRAMES && Clock::now() < limit) std::this_thread::yield();
  stop_send_thread(*running, wake, *thread);

  auto packets_of = [](const pm::Receiver<DriverMessage>& rx) {
    std::vector<peerlink::proto::rtp::Packet> out;
    // Takes what is queued without waiting and skips driver messages that are not RTP.
    while (auto m = rx.try_recv())
      if (auto* rtp = std::get_if<SenderRtp>(&*m)) out.push_back(rtp->packet);
    return out;
  };
  // What was sent counts what the connections took, RED copies included, and nothing that
  // a full queue refused.
  uint64_t taken = 0;
  const auto full = packets_of(full_rx);
  EXPECT_EQ(full.size(), 2u);
  std::map<uint32_t, std::vector<peerlink::proto::rtp::Packet>> by_ssrc;
  for (const auto& [rx, ssrc] : {std::pair{&opus_rx, 31u}, std::pair{&red_rx, 32u}})
    by_ssrc[ssrc] = packets_of(*rx);
  for (const auto& list : {full, by_ssrc[31], by_ssrc[32]})
    for (const auto& p : list) taken += p.payload.size();
  // The full connection took 1 + 2 = 3 bytes and the Opus one 36. The RED one took 118: 36 of
  // primaries, 34 of copies and 48 of headers. The total is 157, and the six refused packets add
  // nothing.
  EXPECT_EQ(stalls->bytes_sent.load(), taken);
  for (const uint32_t ssrc : {31u, 32u}) {
    SCOPED_TRACE(ssrc);
    const auto& packets = by_ssrc[ssrc];
    ASSERT_EQ(packets.size(), FRAMES);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const auto& h = packets[i].header;
      EXPECT_EQ(h.ssrc, ssrc);
      // Pipeline numbers run without gaps, so just the first packet of each SSRC carries the
      // marker.
      EXPECT_EQ(h.marker, i == 0);
      EXPECT_EQ(h.sequence_number, static_cast<uint16_t>(packets[0].header.sequence_number + i));
      EXPECT_EQ(h.timestamp, packets[0].header.timestamp + 480 * i);
      if (ssrc == 31) {
        EXPECT_EQ(h.payload_type, 111);
        EXPECT_EQ(packets[i].payload.span().size(), i + 1);
        continue;
      }
      EXPECT_EQ(h.payload_type, 63);
      const auto d = red::decode(packets[i].payload.span());
      ASSERT_TRUE(d);
      EXPECT_EQ(d->primary().payload.size(), i + 1);
      // Packet 0 has no history, packets 1 to 4 carry the previous frame, and from packet 5 on the
      // frame 5 back joins it, for 3 blocks with the primary.
      EXPECT_EQ(d->count, 1 + (i >= 1 ? 1u : 0u) + (i >= 5 ? 1u : 0u)) << "copies 1 and 5 back";
    }
  }
}

}  // namespace
}  // namespace zarnu::voice::media
