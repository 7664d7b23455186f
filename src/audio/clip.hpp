#pragma once

// Voice notes: the recorder thread that encodes the pipeline's voice-note tap into an Ogg
// Opus file, the player thread that feeds a message into the pipeline's playback ring, and
// a message's length and waveform. Play and waveform never go past two minutes or 12,000
// packets, whatever the file claims.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "audio/sample_ring.hpp"

namespace zarnu::audio::clip {

inline constexpr uint64_t MAX_SAMPLES = 5'760'000;  // 120 s at 48 kHz
inline constexpr std::size_t MAX_PACKETS = 12'000;
inline constexpr uint32_t MAX_DURATION_MS = 120'000;
inline constexpr std::size_t WAVEFORM_BARS = 96;
inline constexpr std::size_t TAP_SAMPLES = 96'000;
inline constexpr std::size_t PLAYBACK_SAMPLES = 24'000;

enum class Control : uint8_t { Record = 0, Finish = 1, Cancel = 2 };

struct Recorded {
  std::vector<uint8_t> file;
  uint32_t length_ms = 0;
  std::vector<uint8_t> waveform;
  bool limit_reached = false;
};
struct Cancelled {};
struct Failed {
  std::string text;
};
using Outcome = std::variant<Recorded, Cancelled, Failed>;

struct LevelReport {
  uint64_t generation = 0;
  float db = 0.0f;
};
struct DoneReport {
  uint64_t generation = 0;
  Outcome outcome;
};
struct EndedReport {
  uint64_t generation = 0;
  std::expected<void, std::string> result;
};
using Report = std::variant<LevelReport, DoneReport, EndedReport>;
// The voice engine's event queue; never blocks, drops reports once closed.
using ReportSender = std::function<void(Report)>;

uint8_t level_byte(float peak);
template <class T>
std::vector<T> reduce_to_bars(std::span<const T> values, std::size_t bars);
std::vector<uint8_t> waveform_peaks(std::span<const uint8_t> levels, std::size_t bars);

// Body of "zarnu-voice-note".
void record_voice_note(const ReportSender& send, SampleConsumer tap,
                       std::shared_ptr<std::atomic<uint8_t>> control, uint64_t generation);

// Body of "zarnu-voice-play".
void play_voice_note(const ReportSender& send, std::vector<uint8_t> message, SampleProducer ring,
                     std::shared_ptr<std::atomic<bool>> stop, uint64_t generation,
                     uint64_t from_ms);
std::expected<void, std::string> play_voice_message(std::span<const uint8_t> message,
                                                    SampleProducer& ring,
                                                    const std::atomic<bool>& stop,
                                                    uint64_t from_ms);

std::expected<uint32_t, std::string> voice_message_duration(std::span<const uint8_t> message);
std::expected<std::vector<uint8_t>, std::string> voice_message_waveform(
    std::span<const uint8_t> message);

}  // namespace zarnu::audio::clip
