#include "audio/synthetic_talker.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>

#include "audio/sample.hpp"

namespace zarnu::audio::harness {

namespace {

constexpr float TWO_PI = 2.0f * std::numbers::pi_v<float>;
constexpr float PI = std::numbers::pi_v<float>;
constexpr float RATE = 48000.0f;

uint64_t next(uint64_t& state) {
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  return state;
}

// Top 24 bits of the new state in [0, 1).
float uniform(uint64_t& state) {
  return static_cast<float>(next(state) >> 40) * 0x1p-24f;
}
// The same bits in [-1, 1).
float noise(uint64_t& state) {
  return static_cast<float>(next(state) >> 40) * 0x1p-23f - 1.0f;
}

uint32_t samples_of(float seconds) {
  return static_cast<uint32_t>(seconds * RATE);
}

std::atomic<Recording>& recording_slot() {
  static std::atomic<Recording> slot;
  return slot;
}

}  // namespace

std::optional<SyntheticTalker> SyntheticTalker::make(float frequency, TalkerForm form) {
  if (!std::isfinite(frequency) || frequency < 0.0f) return std::nullopt;
  return create(frequency, form);
}

SyntheticTalker SyntheticTalker::create(float frequency, TalkerForm form) {
  SyntheticTalker t;
  if (!std::isfinite(frequency) || frequency < 0.0f) {
    t.mute = true;
    frequency = 0.0f;
  }
  t.base_step = sanitize(frequency * TWO_PI / RATE);
  t.step = t.base_step;
  t.target_step = t.base_step;
  t.voice = form == TalkerForm::Voice;
  return t;
}

void synthetic_talker(SyntheticTalker& s, std::span<float> buffer) {
  if (s.mute) {
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    return;
  }
  for (float& out : buffer) {
    float level = 0.0f;
    bool sounding = true;
    if (s.segment_left > 0) {
      --s.segment_left;
      if (!s.talking) sounding = false;
    } else {
      s.talking = !s.talking;
      const float u = uniform(s.syllable_rng);
      s.syllable_left = 0;
      if (!s.talking) {
        s.segment_left = samples_of(u + 0.2f) - 1;  // this sample is the pause's first
        sounding = false;
      } else {
        s.segment_left = samples_of(u * 1.9f + 0.6f) - 1;
      }
    }

    if (sounding) {
      if (s.syllable_left == 0) {
        const float u1 = uniform(s.syllable_rng);
        const float u2 = uniform(s.syllable_rng);
        const float u3 = uniform(s.syllable_rng);
        const float u4 = uniform(s.syllable_rng);
        s.syllable_length = std::max<uint32_t>(samples_of(u1 * 0.15f + 0.1f), 1);
        s.syllable_left = s.syllable_length;
        s.peak_db = u2 * 8.0f - 21.0f;
        s.floor_db = s.peak_db - (u3 * 9.0f + 6.0f);
        s.target_step = (u4 * 0.3f + 0.85f) * s.base_step;
      }
      --s.syllable_left;
      const float r =
          1.0f - static_cast<float>(s.syllable_left) / static_cast<float>(s.syllable_length);
      const float envelope = r < 0.2f ? r / 0.2f : r < 0.67f ? 1.0f : (1.0f - r) / 0.33f;
      const float db = s.floor_db + (s.peak_db - s.floor_db) * envelope;
      level = std::exp(db / 20.0f * 2.3025851f);
    }

    if (s.voice) {
      s.step += (s.target_step - s.step) * 0.001f;
      const float n = noise(s.noise_rng);
      s.buzz = s.buzz * 0.55f + 0.45f * (n * 0.05f + (s.phase / PI - 1.0f));
      out = level * s.buzz * 1.25f;
    } else {
      out = level * std::sin(s.phase);
    }

    s.phase += s.step;
    if (s.phase >= TWO_PI) s.phase -= TWO_PI;
  }
}

Recording recording() {
  return recording_slot().load();
}

bool load_recording(std::vector<float> samples) {
  Recording expected;
  auto filled = std::make_shared<const std::vector<float>>(std::move(samples));
  return recording_slot().compare_exchange_strong(expected, std::move(filled));
}

}  // namespace zarnu::audio::harness
