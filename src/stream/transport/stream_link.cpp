/*
 * Turns an encoded frame into RTP packets and passes them to the pacer as one batch. The payload
 * type is settled first, then the payloads are cut and their wire cost is summed; an admitted
 * batch gets sequence numbers and is queued. Dropped and stale frames are noted in a step cell
 * that the link shares with the pacer's callback. Sound skips the pacer and is written directly.
 */
#include "stream/transport/stream_link.hpp"

#include "log/log.hpp"
#include "switches/switches.hpp"

namespace zarnu::stream::transport {

namespace {

template <class T>
std::shared_ptr<std::atomic<T>> cell_or(std::shared_ptr<std::atomic<T>> cell, T value) {
  return cell ? std::move(cell) : std::make_shared<std::atomic<T>>(value);
}

}  // namespace

std::expected<std::shared_ptr<StreamLink>, std::string> StreamLink::create(StreamLinkParts parts) {
  // Filled before spawn_pacer copies the pointer, so that the pacer and the link share one
  // estimate cell.
  parts.estimate = cell_or(std::move(parts.estimate), 0.0);
  parts.loss = cell_or(std::move(parts.loss), 0.0F);
  parts.dead = cell_or(std::move(parts.dead), false);
  // Held by the callback below as well as by the link, so the callback needs no pointer to the
  // link, which does not exist yet.
  auto step = std::make_shared<StepCell>();
  if (!parts.no_spiral) parts.no_spiral = switches::no_spiral();
  // Frames dropped in the queue ask for a keyframe as a refused frame does.
  parts.pacer.on_stale = [step, clock = parts.pacer.clock, events = parts.events,
                          viewer = parts.viewer, no_spiral = *parts.no_spiral] {
    // The pointer was copied before spawn_pacer ran, so it is null here when the caller gave no
    // clock.
    const Instant now = clock ? clock->now() : std::chrono::steady_clock::now();
    step->note_keyframe_need(viewer, now, no_spiral);
    if (events) events(ViewerLinkEvent{viewer, link_event::KeyframeNeeded{}});
  };
  auto pacer =
      spawn_pacer(parts.viewer, std::move(parts.video), parts.estimate, std::move(parts.pacer));
  if (!pacer) return std::unexpected(std::move(pacer.error()));
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<StreamLink>(new StreamLink(parts, std::move(step), std::move(*pacer)));
}

StreamLink::StreamLink(StreamLinkParts& parts, std::shared_ptr<StepCell> step,
                       std::unique_ptr<Pacer> pacer)
    : dead_(std::move(parts.dead)),
      estimate_(std::move(parts.estimate)),
      loss_(std::move(parts.loss)),
      step_(std::move(step)),
      peer_(std::move(parts.peer)),
      viewer_(parts.viewer),
      video_ssrc_(parts.video_ssrc),
      sound_ssrc_(parts.sound_ssrc),
      sound_(std::move(parts.sound)),
      events_(std::move(parts.events)),
      no_spiral_(parts.no_spiral ? *parts.no_spiral : switches::no_spiral()),
      pacer_(std::move(pacer)) {}

std::expected<tx::VideoWrite, std::string> StreamLink::write_video(
    const encode::EncodedFrame& frame) {
  const bool h264 = frame.codec == encode::Codec::H264;
  // Read once, so that all packets of the frame carry the same type even if set_payload_types runs
  // meanwhile.
  const std::uint8_t payload_type =
      (h264 ? h264_payload_type_ : av1_payload_type_).load(std::memory_order_acquire);
  if (payload_type == 0) {
    log::trace(TARGET, "frame skipped: codec not taken",
               {{"viewer", viewer_.value}, {"codec", encode::codec_name(frame.codec)}});
    return tx::VideoWrite::NotTaken;
  }

  std::span<const std::uint8_t> data;
  if (frame.data) data = *frame.data;
  auto payloads = h264 ? h264_.payload(MTU, data) : av1_.payload(MTU, data);
  if (!payloads) return std::unexpected(std::move(payloads.error()));
  if (pacer_->failed()) return std::unexpected(std::string("the link failed"));
  // A unit of delimiters only: nothing to send.
  if (payloads->empty()) return tx::VideoWrite::NotTaken;

  // Payloads of 1188, 1188 and 500 bytes cost 1248 + 1248 + 560 = 3056.
  std::uint64_t cost = 0;
  for (const auto& payload : *payloads) cost += wire_cost(payload.size());

  switch (pacer_->admit(viewer_, cost, frame.keyframe)) {
    case Admission::Admitted: {
      if (frame.keyframe) {
        // Counted on admission; the packets still have to pass the pacer's queue.
        step_->on_keyframe_sent(pacer_->clock()->now());
      }
      Batch batch;
      batch.reserve(payloads->size());
      for (std::size_t i = 0; i < payloads->size(); ++i) {
        peerlink::proto::rtp::Packet packet;
        // With three payloads only i = 2 gets the marker, which tells the receiver that the frame
        // ends there.
        packet.header.marker = i + 1 == payloads->size();
        packet.header.payload_type = payload_type;
        // Wraps from 65535 to 0. Refused frames do not get here, so they leave no gap in the
        // numbers.
        packet.header.sequence_number = video_sequence_++;
        packet.header.timestamp = frame.rtp_timestamp;
        packet.header.ssrc = video_ssrc_;
        packet.payload = std::move((*payloads)[i]);
        batch.push_back(std::move(packet));
      }
      auto queued = pacer_->enqueue(std::move(batch), frame.keyframe);
      if (!queued) return std::unexpected(std::move(queued.error()));
      return tx::VideoWrite::Taken;
    }
    case Admission::Dropped:
      note_keyframe_need();
      if (events_) events_(ViewerLinkEvent{viewer_, link_event::KeyframeNeeded{}});
      return tx::VideoWrite::NotTaken;
    // The need was noted when the wait for a keyframe began; noting it again for each skipped
    // delta would fill the step window.
    case Admission::Skipped:
      return tx::VideoWrite::NotTaken;
  }
  return tx::VideoWrite::NotTaken;
}

std::expected<void, std::string> StreamLink::write_audio(
    const game_audio::GameAudioPacket& packet) {
  const std::uint8_t payload_type = opus_payload_type_.load(std::memory_order_acquire);
  if (payload_type == 0) return {};
  peerlink::proto::rtp::Packet rtp;
  rtp.header.payload_type = payload_type;
  rtp.header.sequence_number = sound_sequence_++;
  rtp.header.timestamp = packet.timestamp;
  rtp.header.ssrc = sound_ssrc_;
  if (packet.payload) rtp.payload = peerlink::proto::SharedBytes::copy_of(*packet.payload);
  if (!sound_) return std::unexpected(std::string("no sound track"));
  return sound_->write(std::move(rtp));
}

std::optional<bool> StreamLink::accepts_av1() const {
  // Pairs with the release store in mark_answered: with the types stored before that call, a true
  // here means they are visible.
  if (!answered_.load(std::memory_order_acquire)) return std::nullopt;
  return av1_payload_type_.load(std::memory_order_acquire) != 0;
}

void StreamLink::set_payload_types(PayloadTypes types) {
  // Three separate stores: a reader in between can see old and new types mixed.
  h264_payload_type_.store(types.h264, std::memory_order_release);
  av1_payload_type_.store(types.av1, std::memory_order_release);
  opus_payload_type_.store(types.opus, std::memory_order_release);
}

PayloadTypes StreamLink::payload_types() const {
  return {h264_payload_type_.load(std::memory_order_acquire),
          av1_payload_type_.load(std::memory_order_acquire),
          opus_payload_type_.load(std::memory_order_acquire)};
}

// Takes the same clock as on_keyframe_sent, because one `now` prunes both windows.
void StreamLink::note_keyframe_need() {
  step_->note_keyframe_need(viewer_, pacer_->clock()->now(), no_spiral_);
}

}  // namespace zarnu::stream::transport
