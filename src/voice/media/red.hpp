#pragma once

// Redundant audio (RFC 2198): earlier Opus frames carried beside the current one in one RTP
// packet, and the per-link rule that switches the copies on and off from the loss a friend
// reports on our voice.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zarnu::voice::media::red {

inline constexpr uint8_t RED_PAYLOAD_TYPE = 63;
inline constexpr std::size_t MAX_FRAME_BYTES = 512;
inline constexpr std::size_t MAX_COPIES = 2;
// Two copies and the primary at their largest, with two 4-byte headers and the 1-byte one.
inline constexpr std::size_t BUFFER_BYTES = (MAX_COPIES + 1) * MAX_FRAME_BYTES + MAX_COPIES * 4 + 1;
static_assert(BUFFER_BYTES == 1545);

inline constexpr uint32_t MAX_OFFSET = 16383;          // 14 bits
inline constexpr std::size_t MAX_BLOCK_LENGTH = 1023;  // 10 bits

struct RedBlock {
  std::span<const uint8_t> payload;
  uint32_t offset = 0;  // samples at 48 kHz before the primary; 0 for the primary
};

// Writes the RED payload into `out` (cleared first). Blocks go oldest first; one whose
// offset is outside 1..16383 or whose length does not fit 10 bits is left out.
void encode(uint8_t block_payload_type, std::span<const uint8_t> primary,
            std::span<const RedBlock> blocks, std::vector<uint8_t>& out);

// The kept redundant blocks (the newest two, oldest first), then the primary; borrowed
// from the decoded payload.
struct Decoded {
  std::array<RedBlock, MAX_COPIES + 1> blocks{};
  std::size_t count = 0;

  std::span<const RedBlock> all() const { return {blocks.data(), count}; }
  std::span<const RedBlock> redundant() const { return {blocks.data(), count - 1}; }
  const RedBlock& primary() const { return blocks[count - 1]; }
};

// None for an empty payload, a header that does not fit, no byte left for the primary's
// header, or a block running past the end.
std::optional<Decoded> decode(std::span<const uint8_t> payload);

// The last 64 frame numbers delivered to a friend's ring.
class SeenRing {
 public:
  bool contains(uint16_t frame) const;
  void record(uint16_t frame);
  void clear();

 private:
  struct Slot {
    bool used = false;
    uint16_t frame = 0;
  };
  std::array<Slot, 64> slots_{};
  std::size_t position_ = 0;
};

// A link's redundancy level (0 or 2 copies) and its run of quiet ticks.
struct LinkRed {
  uint8_t level = 0;
  uint32_t quiet_ticks = 0;
};

// One tick of the switching rule for a link with RED negotiated and a receiver report:
// the new level when it changed. `loss` is the friend's loss of our voice, 0..1.
std::optional<uint8_t> decide(LinkRed& link, double loss);

// The tick's switch with its effect: on a change the shared cell gets the level (0 while the
// uplink economy holds every cell at 0) and the change is logged. True when it changed.
bool switch_link(LinkRed& link, double loss, bool economy_on, std::atomic<uint8_t>& cell,
                 uint64_t user);

}  // namespace zarnu::voice::media::red
