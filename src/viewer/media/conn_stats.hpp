// The viewer connection's statistics record, shared by the video reader, the keyframe-request
// clock and the window: each field a separate atomic word, written and read relaxed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zarnu::viewer::media {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

struct ConnStats {
  std::atomic<std::uint64_t> packets_received{0};
  std::atomic<std::uint64_t> bytes_received{0};  // video payload bytes
  std::atomic<std::uint64_t> packets_expected{0};
  std::atomic<std::uint64_t> packets_recovered{0};
  std::atomic<std::uint64_t> packets_lost{0};
  std::atomic<std::uint64_t> packets_late{0};
  std::atomic<std::uint64_t> frames_assembled{0};
  std::atomic<std::uint64_t> frames_dropped{0};
  std::atomic<std::uint64_t> keyframe_requests{0};
  std::atomic<bool> waiting_for_keyframe{false};
};

// A fresh number for each media reader of the process (video and sound alike), from 1 on:
// what the reader hands on carries it, so the playout of a newer reader starts afresh.
std::uint64_t next_reader_number();

}  // namespace zarnu::viewer::media
