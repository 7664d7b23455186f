/*
 * Carries one friend's received audio from the RTP track to the ring that the audio side reads.
 * `remote_track_reader` awaits track events and passes the packets to `ReceivePath::handle`, which
 * numbers the frame from its timestamp, counts gaps in the sequence numbers and pushes the
 * payload, with any redundant copies still needed ahead of it. The ring's producer comes through a
 * shared slot and may be replaced during the life of the track.
 */
#include "voice/media/receive.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <type_traits>
#include <variant>

#include <peerlink/media_stream/track_remote/track_remote.hpp>

#include "audio/pipeline_stats.hpp"
#include "log/log.hpp"

namespace zarnu::voice::media {
namespace {

// Joins the lambdas into one visitor. A track event type without an overload fails to compile, so
// a new one cannot go unnoticed.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

constexpr std::string_view TARGET = "zarnu_client::voice::engine";
constexpr int64_t SAMPLES_PER_FRAME = 480;
constexpr uint64_t MAX_RED_SPAN = 7;

// Frames a RED block's offset stands for, rounded to the nearest.
uint32_t offset_frames(uint32_t offset) {
  // Offsets count samples, 480 to a frame: 239 gives 0, 240 gives 1 and 960 gives 2.
  return (offset + 240) / 480;
}

}  // namespace

// A skipped packet is not lost at once but waits in `missing_` until it is more than `WINDOW`
// behind. If 13 follows 10, then 11 and 12 wait; when 11 arrives, it is removed and counted as
// late.
LossTracker::Result LossTracker::observe(uint16_t seq) {
  Result r;
  if (!last_) {
    last_ = seq;
    return r;
  }
  // The 16-bit difference handles the wrap: from 65535 to 1 it is 2, so one packet, number 0, was
  // skipped. Values above 32768 mean an older packet.
  const auto d = static_cast<uint16_t>(seq - *last_);
  if (d == 0) return r;
  if (d <= 32768) {
    const uint32_t skipped = d - 1u;
    // Caps the list and the loop after a large jump; the skipped packets beyond the window count
    // as lost immediately.
    const uint32_t queued = std::min<uint32_t>(skipped, WINDOW);
    r.lost += skipped - queued;
    for (uint32_t i = queued; i >= 1; --i) missing_.push_back(static_cast<uint16_t>(seq - i));
    last_ = seq;
    std::erase_if(missing_, [&](uint16_t m) {
      const bool gone = static_cast<uint16_t>(seq - m) > WINDOW;
      if (gone) ++r.lost;
      return gone;
    });
    return r;
  }
  // An older packet that is not waiting is a repeat or was already counted as lost, so it changes
  // nothing.
  const auto it = std::ranges::find(missing_, seq);
  if (it != missing_.end()) {
    missing_.erase(it);
    ++r.late;
  }
  return r;
}

void LossTracker::clear() {
  last_.reset();
  missing_.clear();
}

// Rounds the distance from the base to whole frames. With base 1000 at frame 5, timestamp 1960
// gives frame 7 and 520 gives frame 4.
uint16_t FrameClock::frame(uint32_t timestamp) {
  if (!base_) {
    base_ = timestamp;
    return frame_at_base_;
  }
  const auto delta = static_cast<int32_t>(timestamp - *base_);
  const int64_t magnitude = (std::abs(int64_t{delta}) + SAMPLES_PER_FRAME / 2) / SAMPLES_PER_FRAME;
  const int64_t frames = delta < 0 ? -magnitude : magnitude;
  const auto frame = static_cast<uint16_t>(frame_at_base_ + frames);
  // The base moves forward only, so a late packet cannot pull it back, and the signed difference
  // stays small across the timestamp's wrap.
  if (delta >= 0) {
    base_ = timestamp;
    frame_at_base_ = frame;
  }
  return frame;
}

ReceivePath::ReceivePath(std::shared_ptr<RingSlot> slot,
                         std::shared_ptr<ReaderCounters> counters)
    : slot_(std::move(slot)), counters_(std::move(counters)) {}

void ReceivePath::handle(uint8_t payload_type, uint16_t seq, uint32_t timestamp,
                         std::span<const uint8_t> payload) {
  using audio::pipeline::bump;
  // The clock and the loss count run before the producer check, so they stay in step with the
  // stream even while packets are dropped for want of a ring.
  const uint16_t frame = clock_.frame(timestamp);
  const auto loss = loss_.observe(seq);
  if (loss.lost) bump(counters_->lost, loss.lost);
  if (loss.late) bump(counters_->late, loss.late);

  if (auto news = slot_->take_if_new(seen_generation_)) producer_ = std::move(*news);
  if (!producer_) {
    bump(counters_->dropped);
    return;
  }

  if (payload_type != red::RED_PAYLOAD_TYPE) {
    counters_->red_depth.store(0, std::memory_order_relaxed);
    deliver(payload, frame);
    return;
  }
  const auto decoded = red::decode(payload);
  if (!decoded) return;
  uint32_t span = 0;
  for (const red::RedBlock& b : decoded->redundant())
    span = std::max(span, offset_frames(b.offset));
  // Counts the primary too: a span of 2 frames gives depth 3, and no redundancy gives 0. The cap
  // makes 8 the highest value.
  const uint64_t depth = span == 0 ? 0 : std::min<uint64_t>(span, MAX_RED_SPAN) + 1;
  audio::pipeline::atomic_max(counters_->red_depth, depth);
  for (const red::RedBlock& b : decoded->redundant()) {
    const auto copy_frame = static_cast<uint16_t>(frame - offset_frames(b.offset));
    if (seen_.contains(copy_frame)) continue;
    if (b.payload.size() > audio::packet::PACKET_CAPACITY) {
      bump(counters_->dropped);
      continue;
    }
    // Recorded before the push, so later packets carrying the same frame skip it even if this push
    // fails.
    seen_.record(copy_frame);
    if (push(b.payload, copy_frame)) bump(counters_->red_used);
  }
  deliver(decoded->primary().payload, frame);
}

void ReceivePath::deliver(std::span<const uint8_t> payload, uint16_t frame) {
  using audio::pipeline::bump;
  // Cut short, the frame would reach the decoder as garbage.
  if (payload.size() > audio::packet::PACKET_CAPACITY) {
    bump(counters_->dropped);
    return;
  }
  // Unlike a redundant copy, a primary is pushed even when its frame was already seen.
  if (!seen_.contains(frame)) seen_.record(frame);
  bump(push(payload, frame) ? counters_->pushed : counters_->dropped);
}

// Needs a producer; `handle` returns early without one.
bool ReceivePath::push(std::span<const uint8_t> payload, uint16_t frame) {
  return producer_->push(audio::packet::Packet::create(frame, payload));
}

boost::asio::awaitable<void> remote_track_reader(
    uint64_t friend_id, uint64_t link_generation,
    std::shared_ptr<peerlink::media_stream::track_remote::TrackRemote> track,
    std::shared_ptr<RingSlot> slot, std::shared_ptr<ReaderCounters> counters,
    std::function<void(uint64_t, uint64_t)> first_audio) {
  namespace ev = peerlink::media_stream::track_remote::track_event;
  log::info(TARGET, "remote audio track started", {{"user", friend_id}});
  ReceivePath path(std::move(slot), std::move(counters));
  bool first = true;
  // One overload per track event; false: the reading ends.
  const auto read_on = Overloaded{
      [&](const ev::OnRtpPacket& rtp) {
        // Reported once per track, at its first packet and before that packet is handled.
        if (first) {
          first = false;
          if (first_audio) first_audio(friend_id, link_generation);
        }
        const auto& h = rtp.packet.header;
        path.handle(h.payload_type, h.sequence_number, h.timestamp, rtp.packet.payload.span());
        return true;
      },
      [](const ev::OnEnded&) { return false; },
      // Passed over.
      [](const ev::OnOpen&) { return true; },
      [](const ev::OnError&) { return true; },
      [](const ev::OnEnding&) { return true; },
      [](const ev::OnMute&) { return true; },
      [](const ev::OnUnmute&) { return true; },
      [](const ev::OnRtcpPacket&) { return true; },
  };
  for (;;) {
    auto event = co_await track->read();
    // A failed read ends the loop just as `OnEnded` does, while an `OnError` event lets it go on.
    if (!event || !std::visit(read_on, *event)) break;
  }
  log::info(TARGET, "remote audio track ended", {{"user", friend_id}});
  path.release();
}

}  // namespace zarnu::voice::media
