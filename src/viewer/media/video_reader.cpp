/*
 * Drives one track's packets through the reorder buffer, the depacketizer for their payload type
 * and the assembler, then passes finished frames on. Packets and deadlines enter by different
 * methods but share the same path, so released packets are treated alike. Any break in the stream
 * ends in a keyframe request, and the request clock thins out bursts of them. The pli, stats,
 * hold_ms and send_frame links must be set; only send_event may be empty.
 */
#include "viewer/media/video_reader.hpp"

#include "log/log.hpp"

namespace zarnu::viewer::media {

namespace {
constexpr const char* TARGET = "zarnu_client::viewer::connection";
}

VideoReader::VideoReader(std::uint64_t number, VideoReaderLinks links)
    : number_(number), links_(std::move(links)) {}

void VideoReader::start() {
  links_.pli->request();
}

bool VideoReader::on_packet(Packet packet, Instant now) {
  ++packets_;
  bytes_ += packet.payload.size();
  // Read again for each packet, so a changed setting takes effect without a new reader. It also
  // moves the deadline of packets already waiting, since that is worked out from their arrival.
  const auto hold = std::chrono::milliseconds(links_.hold_ms->load(std::memory_order_relaxed));
  if (hold != reorder_.hold()) reorder_.set_hold(hold);
  // Taken before the move: the packet and its number are arguments of one call, whose evaluation
  // order is not fixed.
  const std::uint16_t sequence = packet.header.sequence_number;
  if (!depacketize(reorder_.push(sequence, std::move(packet), now), now)) return false;
  copy_stats();
  if (packets_ % VIDEO_PACKETS_EVERY == 0 && links_.send_event) {
    links_.send_event(VideoPackets{.packets = packets_,
                                   .bytes = bytes_,
                                   .recovered = reorder_.recovered(),
                                   .gaps = reorder_.flushes()});
  }
  return true;
}

bool VideoReader::on_deadline(Instant now) {
  const bool go_on = depacketize(reorder_.pop_expired(now), now);
  copy_stats();
  return go_on;
}

bool VideoReader::depacketize(std::vector<Packet> packets, Instant now) {
  for (Packet& packet : packets) {
    if (packet.payload.empty()) {
      // Padding only (a sender's probe): it counts for the sequence and is skipped.
      if (std::holds_alternative<FrameAssembler::Restarted>(
              assembler_.skip(packet.header.sequence_number)))
        links_.pli->request();
      continue;
    }
    const bool av1 = packet.header.payload_type == AV1_PAYLOAD_TYPE;
    auto bytes = av1 ? av1_.depacketize(packet.payload, packet.header.timestamp)
                     : h264_.depacketize(packet.payload);
    // A payload that cannot be unpacked never reaches the assembler; the packets after it are
    // still tried.
    if (!bytes) {
      log::trace(TARGET, "depacketize failed", {{"error", bytes.error()}});
      links_.pli->request();
      continue;
    }
    auto result = assembler_.push(packet.header.sequence_number, packet.header.timestamp,
                                  packet.header.marker, av1, *bytes, now);
    if (auto* frame = std::get_if<AssembledFrame>(&result)) {
      ++frames_;
      frame->reader = number_;
      // The remaining released packets are dropped here, as nobody is left to take their frames.
      if (!links_.send_frame(std::move(*frame))) return false;
    } else if (std::holds_alternative<FrameAssembler::Restarted>(result)) {
      links_.pli->request();
    } else if (packet.header.marker && assembler_.waiting_for_keyframe()) {
      // Asked at the marker, the last packet of a picture, so a long picture that cannot be used
      // asks once and not for each of its packets.
      links_.pli->request();
    }
  }
  return true;
}

void VideoReader::copy_stats() {
  // Running totals overwrite the record instead of adding to it. Relaxed stores keep each number
  // whole, but a reader of the record may see new and old numbers side by side.
  ConnStats& s = *links_.stats;
  constexpr auto relaxed = std::memory_order_relaxed;
  s.packets_received.store(packets_, relaxed);
  s.bytes_received.store(bytes_, relaxed);
  s.packets_expected.store(reorder_.expected(), relaxed);
  s.packets_recovered.store(reorder_.recovered(), relaxed);
  s.packets_lost.store(reorder_.lost(), relaxed);
  s.packets_late.store(reorder_.late(), relaxed);
  s.frames_assembled.store(frames_, relaxed);
  s.frames_dropped.store(assembler_.dropped(), relaxed);
  s.waiting_for_keyframe.store(assembler_.waiting_for_keyframe(), relaxed);
}

}  // namespace zarnu::viewer::media
