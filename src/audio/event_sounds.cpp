/*
 * Copies a cue's notes from a fixed table and adds them as sine waves to what the frame already
 * holds. start sets the position to 0 and works out the end in samples; render carries on from
 * that position over successive frames until it reaches the end. play puts the deafened check in
 * front of start, and a new volume takes effect at the next render call.
 */
#include "audio/event_sounds.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio/sample.hpp"

namespace zarnu::audio::pipeline {

namespace {

// Rows follow the order of Cue, whose value is the index. A note is frequency, start and length:
// the second note of Joined starts at 110 ms while the first runs to 140, so they overlap, and the
// cue lasts 300 ms.
constexpr std::array<CueSound, CUE_COUNT> CUES{{
    {{{{523.25f, 0, 140}, {783.99f, 110, 190}}}, 2, 1.0f},                     // Joined
    {{{{783.99f, 0, 140}, {523.25f, 110, 190}}}, 2, 1.0f},                     // Left
    {{{{659.25f, 0, 90}, {880.0f, 70, 150}}}, 2, 1.0f},                        // FriendJoined
    {{{{880.0f, 0, 90}, {659.25f, 70, 150}}}, 2, 1.0f},                        // FriendLeft
    {{{{392.0f, 0, 90}}}, 1, 1.0f},                                            // Muted
    {{{{587.33f, 0, 90}}}, 1, 1.0f},                                           // Unmuted
    {{{{587.33f, 0, 70}, {392.0f, 60, 110}}}, 2, 1.0f},                        // Deafened
    {{{{392.0f, 0, 70}, {587.33f, 60, 110}}}, 2, 1.0f},                        // Undeafened
    {{{{880.0f, 0, 70}, {1174.66f, 60, 140}}}, 2, 1.0f},                       // FriendLive
    {{{{1318.51f, 0, 30}}}, 1, 0.5f},                                          // PttOn
    {{{{987.77f, 0, 30}}}, 1, 0.5f},                                           // PttOff
    {{{{1318.51f, 0, 50}, {1046.5f, 40, 120}}}, 2, 0.7f},                      // Message
    {{{{659.25f, 0, 110}, {523.25f, 95, 110}, {392.0f, 190, 110}}}, 3, 1.0f},  // Disconnected
    {{{{392.0f, 0, 90}, {523.25f, 80, 90}, {659.25f, 160, 140}}}, 3, 1.0f},    // Reconnected
    {{{{783.99f, 0, 45}, {1174.66f, 35, 70}}}, 2, 0.5f},                       // LinkUp
    {{{{587.33f, 0, 50}, {392.0f, 40, 80}}}, 2, 0.5f},                         // LinkLost
}};

constexpr float CUE_LEVEL = 0.125f;
// Brings a note to full level in 4 ms, so it does not start with a click.
constexpr float ATTACK_PER_MS = 0.25f;

}  // namespace

uint32_t CueSound::length_ms() const {
  uint32_t length = 0;
  for (std::size_t i = 0; i < count; ++i)
    length = std::max(length, notes[i].start + notes[i].length);
  return length;
}

const CueSound& cue_sound(Cue cue) {
  // The remainder keeps a value outside the enumeration within the table.
  return CUES[static_cast<std::size_t>(cue) % CUE_COUNT];
}

bool plays_while_deafened(Cue cue) {
  switch (cue) {
    case Cue::Deafened:
    case Cue::Undeafened:
    case Cue::Message:
    case Cue::Disconnected:
    case Cue::Reconnected:
      return true;
    default:
      return false;
  }
}

void CuePlayer::start(Cue cue) {
  const CueSound& sound = cue_sound(cue);
  notes_ = sound.notes;
  count_ = sound.count;
  gain_ = sound.gain;
  position_ = 0;
  end_ = sound.length_ms() * SAMPLE_RATE / 1000;
}

bool CuePlayer::play(Cue cue, bool deafened) {
  if (deafened && !plays_while_deafened(cue)) return false;
  start(cue);
  return true;
}

void CuePlayer::set_volume(float volume) {
  volume_ = std::isfinite(volume) ? std::clamp(volume, 0.0f, 1.0f) : 0.0f;
}

void CuePlayer::render(std::span<float> frame) {
  if (position_ >= end_) return;
  if (volume_ <= 0.0f) {
    // Ends the cue instead of pausing it, so raising the volume later does not bring back the
    // rest.
    position_ = end_;
    return;
  }
  const float a = volume_ * gain_ * CUE_LEVEL;
  constexpr float TWO_PI = 2.0f * std::numbers::pi_v<float>;
  for (float& out : frame) {
    if (position_ >= end_) break;
    const float t = static_cast<float>(position_) * 1000.0f / static_cast<float>(SAMPLE_RATE);
    float s = 0.0f;
    for (std::size_t i = 0; i < count_; ++i) {
      const CueNote& note = notes_[i];
      // Time since this note's own start, so its sine begins at phase zero wherever the note lies
      // in the cue.
      const float e = t - static_cast<float>(note.start);
      const float l = static_cast<float>(note.length);
      if (e >= 0.0f && e < l) {
        // Squared below: halfway through a note 0.25 of the level is left, and it nears 0 at the
        // end.
        const float fade = 1.0f - e / l;
        s += std::sin(TWO_PI * note.frequency * e / 1000.0f) * std::min(e * ATTACK_PER_MS, 1.0f) *
             fade * fade;
      }
    }
    out += s * a;
    ++position_;
  }
}

}  // namespace zarnu::audio::pipeline
