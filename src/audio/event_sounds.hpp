#pragma once

// Synthesised event sounds: each cue is one to three sine notes with a soft attack and a
// quadratic fade, added to the playback mix sample by sample. One cue sounds at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zarnu::audio::pipeline {

// The index is what the play command carries.
enum class Cue : uint8_t {
  Joined,
  Left,
  FriendJoined,
  FriendLeft,
  Muted,
  Unmuted,
  Deafened,
  Undeafened,
  FriendLive,
  PttOn,
  PttOff,
  Message,
  Disconnected,
  Reconnected,
  LinkUp,
  LinkLost,
};

inline constexpr std::size_t CUE_COUNT = 16;
inline constexpr std::size_t MAX_CUE_NOTES = 3;

struct CueNote {
  float frequency = 0.0f;  // Hz
  uint32_t start = 0;      // ms from the cue's start
  uint32_t length = 0;     // ms
};

struct CueSound {
  std::array<CueNote, MAX_CUE_NOTES> notes{};
  std::size_t count = 0;
  float gain = 1.0f;

  // The latest note end, in ms.
  uint32_t length_ms() const;
};

const CueSound& cue_sound(Cue cue);

// Whether a cue still plays while the pipeline is deafened.
bool plays_while_deafened(Cue cue);

class CuePlayer {
 public:
  // Starts a cue from its beginning, replacing one still playing.
  void start(Cue cue);
  // The play command: refused while deafened unless the cue is one that plays then;
  // a refused cue leaves a playing one alone. Reports whether it started.
  bool play(Cue cue, bool deafened);
  // The volume command: clamped to [0, 1], 0 for a value that is not finite.
  void set_volume(float volume);
  // Adds the playing cue to one frame.
  void render(std::span<float> frame);

  bool playing() const { return position_ < end_; }
  uint32_t position() const { return position_; }
  uint32_t end() const { return end_; }
  float volume() const { return volume_; }

 private:
  std::array<CueNote, MAX_CUE_NOTES> notes_{};
  std::size_t count_ = 0;
  float gain_ = 1.0f;
  uint32_t position_ = 0;
  uint32_t end_ = 0;
  float volume_ = 1.0f;
};

}  // namespace zarnu::audio::pipeline
