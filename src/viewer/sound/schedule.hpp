// When each game-sound packet plays: the picture's playout delay on a clock of 48 ticks per
// millisecond, short gaps filled with concealed frames, late and repeated packets dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "viewer/media/playout.hpp"
#include "viewer/sound/records.hpp"

namespace zarnu::viewer::sound {

inline constexpr std::uint32_t FRAME_TICKS = 960;  // 20 ms at 48 kHz
inline constexpr int MAX_CONCEALED_GAP = 5;
// Further back than this, a sequence number starts a new run (a re-offer's new base).
inline constexpr int REANCHOR_BEHIND = 1000;
// A timestamp step this far from what the sequence numbers explain restarts the clock.
inline constexpr std::int32_t CLOCK_JUMP_TICKS = 48000;

struct SoundSchedule {
  bool seen = false;
  std::uint16_t next_sequence = 0;
  bool anchored = false;
  std::uint32_t last_rtp = 0;
  std::uint64_t reader = 0;
  media::PlayoutClock clock{media::SOUND_TICKS_PER_MS};
  std::optional<Instant> last_due;
  std::uint64_t late = 0;  // packets dropped as late or repeated
};

struct PlayItem {
  struct Packet {
    std::vector<std::uint8_t> payload;
    Instant due;
    bool operator==(const Packet&) const = default;
  };
  struct Conceal {
    Instant due;
    bool operator==(const Conceal&) const = default;
  };
  std::variant<Packet, Conceal> value;

  Instant due() const;
  bool operator==(const PlayItem&) const = default;
};

// The items one packet gives, in order, with the playout delay now in force. A packet of a
// newer reader, or one far behind the expected sequence number, starts a fresh schedule;
// one of an older reader is dropped as late.
std::vector<PlayItem> schedule(SoundSchedule& state, SoundPacket packet, media::Duration delay);

}  // namespace zarnu::viewer::sound
