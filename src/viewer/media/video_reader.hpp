// The video reader's per-packet step: reorder, depacketize, assemble, hand on whole frames,
// ask for keyframes, keep the statistics record. The connection runs the loop around it
// (the track's next item or the reorder deadline, whichever comes first).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <peerlink/proto/depacketizers.hpp>
#include <peerlink/proto/rtp.hpp>

#include "viewer/media/assembler.hpp"
#include "viewer/media/conn_stats.hpp"
#include "viewer/media/pli_clock.hpp"
#include "viewer/media/reorder.hpp"

namespace zarnu::viewer::media {

inline constexpr std::uint8_t AV1_PAYLOAD_TYPE = 45;
inline constexpr std::uint64_t VIDEO_PACKETS_EVERY = 300;

// The packet flow for the window, every 300 packets.
struct VideoPackets {
  std::uint64_t packets = 0;    // received
  std::uint64_t bytes = 0;      // payload bytes received
  std::uint64_t recovered = 0;  // the reorder buffer's recovered
  std::uint64_t gaps = 0;       // gaps given up (the reorder buffer's flushes)
  bool operator==(const VideoPackets&) const = default;
};

struct VideoReaderLinks {
  // Hands a frame to the decode thread; false when it is gone.
  std::function<bool(AssembledFrame)> send_frame;
  std::function<void(const VideoPackets&)> send_event;
  std::shared_ptr<PliClock> pli;
  std::shared_ptr<ConnStats> stats;
  std::shared_ptr<const std::atomic<std::uint64_t>> hold_ms;  // the reorder hold setting
};

class VideoReader {
 public:
  using Packet = peerlink::proto::rtp::Packet;

  // `number` from next_reader_number(): every frame carries it.
  VideoReader(std::uint64_t number, VideoReaderLinks links);

  // Once, when the reader starts: the first keyframe request.
  void start();
  // One packet of the track; false ends the reader (the decode thread is gone).
  bool on_packet(Packet packet, Instant now);
  // The reorder deadline was reached; false ends the reader.
  bool on_deadline(Instant now);
  // When to call on_deadline if no packet comes first.
  std::optional<Instant> deadline() const { return reorder_.deadline(); }
  // The released packets in order through the depacketizers and the assembler.
  bool depacketize(std::vector<Packet> packets, Instant now);

  std::uint64_t number() const { return number_; }
  const ReorderBuffer& reorder() const { return reorder_; }
  const FrameAssembler& assembler() const { return assembler_; }

 private:
  void copy_stats();

  std::uint64_t number_;
  VideoReaderLinks links_;
  ReorderBuffer reorder_;
  FrameAssembler assembler_;
  peerlink::proto::depacketizers::H264Depacketizer h264_;
  peerlink::proto::depacketizers::Av1Depacketizer av1_;
  std::uint64_t packets_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t frames_ = 0;
};

}  // namespace zarnu::viewer::media
