// Collects the depacketized payloads of one video frame and hands on whole frames only:
// after a gap or a frame whose end was lost, only from the next keyframe on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <peerlink/proto/shared_bytes.hpp>

#include "viewer/media/conn_stats.hpp"

namespace zarnu::viewer::media {

// The largest frame handed on; a larger one is broken.
inline constexpr std::size_t MAX_FRAME_SIZE = 8 * 1024 * 1024;

// One whole video frame for the decode thread.
struct AssembledFrame {
  Instant arrival;  // when its last packet reached the assembler
  // H.264: an Annex-B access unit, every NAL unit behind 00 00 00 01. AV1: the OBUs of
  // one temporal unit, each with its size field, a temporal delimiter first.
  peerlink::proto::SharedBytes data;
  std::uint32_t rtp_time = 0;  // 90 kHz
  bool av1 = false;
  bool keyframe = false;
  std::uint64_t reader = 0;  // the number of the reader that assembled it
};

// H.264: an IDR slice among the NAL units. AV1: a frame or frame header OBU that starts a
// key frame (show_existing_frame 0, frame_type KEY_FRAME), found walking sized OBUs.
bool is_keyframe(std::span<const std::uint8_t> data, bool av1);

enum class KeyframeWait : std::uint8_t { First, AfterLoss, None };

class FrameAssembler {
 public:
  struct Nothing {
    bool operator==(const Nothing&) const = default;
  };
  struct Restarted {
    bool operator==(const Restarted&) const = default;
  };
  using Result = std::variant<AssembledFrame, Nothing, Restarted>;

  explicit FrameAssembler(std::size_t max_frame = MAX_FRAME_SIZE) : max_frame_(max_frame) {}

  // A gap in the sequence numbers, a new timestamp before the marker, or a frame growing past
  // the size limit restarts: the frame is broken and the wait for a keyframe begins again.
  Result push(std::uint16_t sequence, std::uint32_t timestamp, bool marker, bool av1,
              std::span<const std::uint8_t> payload, Instant arrival);
  // A packet that carries nothing (padding only): its sequence number counts, as a gap
  // before it does, and nothing else of it; the frame around it goes on.
  Result skip(std::uint16_t sequence);

  std::uint64_t dropped() const { return dropped_; }
  KeyframeWait keyframe_wait() const { return wait_; }
  bool waiting_for_keyframe() const { return wait_ != KeyframeWait::None; }

 private:
  // The frame is broken and the wait for a keyframe begins again.
  void restart();

  std::size_t max_frame_;
  std::optional<std::uint32_t> timestamp_;
  std::vector<std::uint8_t> buffer_;
  bool oversized_ = false;  // the frame passed the limit: its payloads are not kept
  std::uint64_t dropped_ = 0;
  std::optional<std::uint16_t> expected_;
  bool broken_ = false;
  KeyframeWait wait_ = KeyframeWait::First;
};

}  // namespace zarnu::viewer::media
