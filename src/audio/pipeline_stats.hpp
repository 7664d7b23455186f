#pragma once

// The shared records of atomics through which the pipeline, the device callbacks and the
// mix publish counters and levels; readers take no lock.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zarnu::audio::pipeline {

inline void atomic_max(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(std::memory_order_relaxed);
  while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}
inline void atomic_max(std::atomic<uint32_t>& a, uint32_t v) {
  uint32_t cur = a.load(std::memory_order_relaxed);
  while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}
inline void bump(std::atomic<uint64_t>& a, uint64_t n = 1) {
  a.fetch_add(n, std::memory_order_relaxed);
}

struct PipelineStats {
  using Counter = std::atomic<uint64_t>;

  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  Counter last_output_callback_ns{0};
  Counter last_output_callback_frames{0};
  Counter frames_processed{0};
  Counter frames_not_sent{0};
  Counter note_samples_dropped{0};
  Counter output_underruns{0};
  Counter overruns{0};
  Counter slow_frames{0};
  Counter stream_errors{0};
  Counter mic_xruns{0};
  Counter output_xruns{0};
  Counter frames_concealed{0};
  Counter output_frames_dropped{0};
  Counter bytes_encoded{0};
  Counter packets_queued{0};
  Counter packets_dropped{0};
  Counter friends{0};
  Counter tick_max_us{0};
  Counter tick_gap_max_us{0};
  Counter mic_gap_window_us{0};
  Counter mic_gap_max_us{0};
  Counter tick_gaps_over_30ms{0};
  Counter silent_mic_frames{0};
  Counter clipped_samples{0};
  Counter mic_callbacks{0};
  Counter output_callbacks{0};
  Counter mic_callback_allocations{0};
  Counter output_callback_allocations{0};
  Counter debug_frames_dropped{0};
  Counter packets_rejected{0};  // friends' packets the decoder refused (concealed instead)
  std::atomic<float> mic_peak{0.0f};
  std::atomic<float> output_peak{0.0f};
  std::atomic<float> voice_probability{0.0f};
  std::atomic<float> mic_gain_db{0.0f};
  std::atomic<uint32_t> echo_delay_ms{0};
  std::atomic<float> erle_db{0.0f};
  std::atomic<float> echo_correlation{0.0f};
  std::atomic<float> echo_guard_db{0.0f};
  std::atomic<float> drift_ppm{0.0f};
  std::atomic<float> output_fill_ms{0.0f};
  std::atomic<bool> echo_path{false};
  std::atomic<bool> mic_hears_speakers{false};
  std::atomic<bool> device_failed{false};
};

// A friend's record: made by the voice engine, written by the mix.
struct FriendStats {
  using Counter = std::atomic<uint64_t>;
  Counter decoded{0};
  Counter concealed{0};
  Counter fec_rebuilt{0};
  Counter lost{0};
  Counter late{0};
  Counter duplicates{0};
  Counter resets{0};
  Counter floor{0};  // written by the voice engine
  Counter reanchors{0};
  Counter buffered{0};
  Counter target{0};
  Counter stretches{0};
  Counter skips{0};
  Counter rejected{0};  // packets the decoder refused
  std::atomic<float> peak{0.0f};
  std::atomic<float> gain_db{0.0f};
  std::atomic<uint32_t> leveler_reduction{0};
};

}  // namespace zarnu::audio::pipeline
