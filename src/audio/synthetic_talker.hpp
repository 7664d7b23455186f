#pragma once

// Speech-like test signal in place of a microphone: talk spurts and pauses, syllables with
// a level envelope and a gliding pitch, as a pure tone or as a buzzy voice. Deterministic:
// two talkers made alike produce the same samples. Also the slot for a loaded recording.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace zarnu::audio::harness {

enum class TalkerForm : uint8_t { Tone, Voice };

struct SyntheticTalker {
  static constexpr uint64_t SYLLABLE_SEED = 0x5eed7a1c;
  static constexpr uint64_t NOISE_SEED = 0xb5e55ed;

  uint64_t syllable_rng = SYLLABLE_SEED;
  uint64_t noise_rng = NOISE_SEED;
  float step = 0.0f;   // radians per sample
  float phase = 0.0f;  // 0 <= phase < 2 pi
  uint32_t segment_left = 0;
  uint32_t syllable_length = 1;
  uint32_t syllable_left = 0;
  float peak_db = -17.0f;
  float floor_db = -27.0f;
  float base_step = 0.0f;
  float target_step = 0.0f;
  float buzz = 0.0f;
  bool talking = false;
  bool voice = false;
  bool mute = false;  // made from a refused frequency

  // Refuses a negative or non-finite frequency.
  static std::optional<SyntheticTalker> make(float frequency, TalkerForm form);
  // As `make`; a refused frequency gives a talker that only produces silence.
  static SyntheticTalker create(float frequency, TalkerForm form);
};

// Fills the buffer with the talker's next samples (10 ms for 480).
void synthetic_talker(SyntheticTalker& state, std::span<float> buffer);

using Recording = std::shared_ptr<const std::vector<float>>;

// The process-wide recording of 48 kHz mono samples, or null while none is loaded.
Recording recording();
// Fills the slot once; later calls change nothing and report false.
bool load_recording(std::vector<float> samples);

}  // namespace zarnu::audio::harness
