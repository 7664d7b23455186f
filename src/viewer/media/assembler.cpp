/*
 * Joins packet payloads into frames and decides which of them may be handed on. push() compares
 * the sequence number and timestamp with what it remembers, appends the payload, and at the marker
 * judges the finished frame. A loss goes through restart(), which sets both broken_ and the
 * keyframe wait: the damaged frame is dropped at its marker, and later ones until is_keyframe()
 * accepts one.
 */
#include "viewer/media/assembler.hpp"

#include "stream/rtp/annexb.hpp"

namespace zarnu::viewer::media {

namespace {

constexpr std::uint8_t OBU_HAS_SIZE = 0x02;
constexpr std::uint8_t OBU_EXTENSION = 0x04;
constexpr std::uint8_t OBU_FRAME_HEADER = 3;
constexpr std::uint8_t OBU_FRAME = 6;
constexpr std::size_t LEB128_MAX_BYTES = 8;

bool h264_keyframe(std::span<const std::uint8_t> data) {
  for (const auto nal : stream::rtp::split_annexb(data))
    if (!nal.empty() && (nal[0] & 0x1F) == stream::rtp::NAL_IDR) return true;
  return false;
}

bool av1_keyframe(std::span<const std::uint8_t> data) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::uint8_t header = data[pos];
    if (!(header & OBU_HAS_SIZE)) return false;
    pos += (header & OBU_EXTENSION) ? 2 : 1;
    if (pos >= data.size()) return false;
    std::uint64_t size = 0;
    bool done = false;
    for (std::size_t i = 0; i < LEB128_MAX_BYTES && pos < data.size(); ++i) {
      const std::uint8_t byte = data[pos++];
      size |= std::uint64_t{byte & 0x7Fu} << (7 * i);
      if (!(byte & 0x80)) {
        done = true;
        break;
      }
    }
    // This bound keeps the data[pos] read and the step over the payload inside the data.
    if (!done || size > data.size() - pos) return false;
    // A header byte of 0x32, for example, has its size bit set and gives type 6.
    const std::uint8_t type = (header >> 3) & 0x0F;
    // show_existing_frame 0 and frame_type KEY_FRAME: the first three bits are zero.
    if ((type == OBU_FRAME || type == OBU_FRAME_HEADER) && size != 0 && data[pos] < 32) return true;
    pos += static_cast<std::size_t>(size);
  }
  return false;
}

}  // namespace

bool is_keyframe(std::span<const std::uint8_t> data, bool av1) {
  return av1 ? av1_keyframe(data) : h264_keyframe(data);
}

FrameAssembler::Result FrameAssembler::push(std::uint16_t sequence, std::uint32_t timestamp,
                                            bool marker, bool av1,
                                            std::span<const std::uint8_t> payload,
                                            Instant arrival) {
  const bool gap = expected_ && *expected_ != sequence;
  // The cast wraps the counter: after 65535 the next expected number is 0.
  expected_ = static_cast<std::uint16_t>(sequence + 1);
  // An oversized frame leaves the buffer empty, so the flag has to show that a frame is still
  // open.
  const bool collecting = !buffer_.empty() || oversized_;
  bool restarted = gap || (timestamp_ && collecting && *timestamp_ != timestamp);
  if (restarted) restart();
  timestamp_ = timestamp;
  if (!oversized_) {
    if (buffer_.size() + payload.size() > max_frame_) {
      // Too large to hand on: broken like a loss, and nothing more of it is kept.
      restart();
      buffer_.shrink_to_fit();
      // Must follow restart(), which clears the flag.
      oversized_ = true;
      restarted = true;
    } else {
      buffer_.insert(buffer_.end(), payload.begin(), payload.end());
    }
  }
  if (!marker) {
    if (restarted) return Restarted{};
    return Nothing{};
  }

  std::vector<std::uint8_t> data = std::move(buffer_);
  // A moved-from vector has no guaranteed content, and the collecting test above relies on it
  // being empty.
  buffer_ = {};
  oversized_ = false;
  // The keyframe wait stays on here, so even a damaged keyframe does not end it.
  if (broken_) {
    broken_ = false;
    ++dropped_;
    if (restarted) return Restarted{};
    return Nothing{};
  }
  const bool keyframe = is_keyframe(data, av1);
  if (wait_ != KeyframeWait::None) {
    if (!keyframe) {
      ++dropped_;
      return Nothing{};
    }
    wait_ = KeyframeWait::None;
  }
  return AssembledFrame{.arrival = arrival,
                        .data = peerlink::proto::SharedBytes(std::move(data)),
                        .rtp_time = timestamp,
                        .av1 = av1,
                        .keyframe = keyframe};
}

FrameAssembler::Result FrameAssembler::skip(std::uint16_t sequence) {
  const bool gap = expected_ && *expected_ != sequence;
  expected_ = static_cast<std::uint16_t>(sequence + 1);
  if (!gap) return Nothing{};
  restart();
  return Restarted{};
}

void FrameAssembler::restart() {
  // dropped_ is left alone: push() counts the drop at the marker, so several losses before one
  // marker count once.
  buffer_.clear();
  oversized_ = false;
  broken_ = true;
  wait_ = KeyframeWait::AfterLoss;
}

}  // namespace zarnu::viewer::media
