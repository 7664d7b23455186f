#pragma once

// The playback mix: every friend's jitter buffer and decoder, levelled and added, then the
// engine's own sounds (cue, voice message, test tone), the output gain and the limiter.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/dynamics_auto_gain.hpp"
#include "audio/dynamics_compressor.hpp"
#include "audio/dynamics_limiter.hpp"
#include "audio/dynamics_tuning.hpp"
#include "audio/event_sounds.hpp"
#include "audio/frame.hpp"
#include "audio/jitter.hpp"
#include "audio/opus.hpp"
#include "audio/packet_ring.hpp"
#include "audio/pipeline_stats.hpp"
#include "audio/sample_ring.hpp"

namespace zarnu::audio::pipeline {

inline constexpr std::size_t JITTER_CAPACITY = 64;
inline constexpr std::size_t FRIEND_ROOM = 16;
inline constexpr uint32_t TEST_TONE_FRAMES = 60;

class FriendVoice {
 public:
  static std::expected<FriendVoice, int32_t> create(uint64_t id, packet::PacketConsumer ring,
                                                    jitter::JitterMode mode,
                                                    std::shared_ptr<FriendStats> stats);
  // Ten encodes and up to fourteen decodes before the friend's first tick.
  void warm_up();

  uint64_t id;
  jitter::JitterBuffer jitter;
  dynamics::AutoGain auto_gain;
  dynamics::Leveler leveler;
  opus::Decoder decoder;
  std::shared_ptr<FriendStats> stats;
  packet::PacketConsumer ring;
  Frame frame{};
  float volume = 1.0f;
  bool normalize = true;
  dynamics::LevelingMode global_mode = dynamics::LevelingMode::Off;
  uint8_t own_mode = 255;  // 255: follow the global mode
  dynamics::LevelingMode effective_mode = dynamics::LevelingMode::Off;

  void set_effective_mode();
};

struct PlaybackMix {
  PlaybackMix();

  std::vector<FriendVoice> friends;
  dynamics::Tuning tuning{};
  bool normalize = true;
  dynamics::LevelingMode global_mode = dynamics::LevelingMode::Off;
  bool deafened = false;
  CuePlayer cues;
  // Shared with the engine, which hands it on to the next pipeline when the devices reopen.
  std::shared_ptr<SampleConsumer> message;
  uint32_t tone_frames = 0;
  uint32_t tone_position = 0;
  float output_gain = 1.0f;
  dynamics::Limiter limiter;
  std::shared_ptr<PipelineStats> stats;
  Frame message_buffer{};
};

void add_friend_to_mix(PlaybackMix& mix, FriendVoice voice, std::optional<float> remembered_gain);
void remove_friend(PlaybackMix& mix, uint64_t id);
FriendVoice* find_friend(PlaybackMix& mix, uint64_t id);
void set_mix_tuning(PlaybackMix& mix, const dynamics::Tuning& tuning);
void set_leveler_all(PlaybackMix& mix, dynamics::LevelingMode mode);
void set_normalize(PlaybackMix& mix, bool on);

// Fills the output frame. A packet the decoder rejects is concealed and counted, so the
// mix never fails.
void mix_friends(PlaybackMix& mix, std::span<float, FRAME_SAMPLES> out);

}  // namespace zarnu::audio::pipeline
