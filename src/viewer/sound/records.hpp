// What the game-sound thread shares: the packets it is given, the playback record the window
// writes, and the counters it keeps for the window.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "viewer/media/conn_stats.hpp"

namespace zarnu::viewer::sound {

using Instant = media::Instant;

// One received game-sound packet.
struct SoundPacket {
  Instant arrival;
  std::vector<std::uint8_t> data;  // one Opus packet
  std::uint32_t rtp_time = 0;      // 48 kHz
  std::uint16_t sequence = 0;
  std::uint64_t reader = 0;  // the number of the reader that received it
  bool operator==(const SoundPacket&) const = default;
};

// Written by the window; read by the sound thread and the output callback.
struct PlaybackRecord {
  std::atomic<float> volume{0.8f};  // 0..2
  std::atomic<bool> muted{false};
};

enum class OutputState : std::uint8_t { None = 0, Open = 1, Failed = 2 };

// Kept by the sound thread and the output callback; read by the window.
struct SoundCounters {
  std::atomic<std::uint64_t> packets{0};
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint64_t> concealed{0};
  std::atomic<std::uint64_t> overruns{0};  // frames dropped: the ring was full
  std::atomic<std::uint64_t> underruns{0};
  std::atomic<std::uint64_t> played{0};  // frames written into the ring
  std::atomic<std::uint64_t> output_errors{0};
  // How long the output takes from taking a sample to playing it, in whole milliseconds
  // (0 until it has told): the picture is held at least this long.
  std::atomic<std::uint32_t> device_ms{0};
  // 0 none (or closed), 1 open, 2 no output device could be opened.
  std::atomic<std::uint8_t> output_state{0};
};

}  // namespace zarnu::viewer::sound
