#pragma once

// Per-friend jitter buffer: files received voice frames by extended sequence number and
// answers once per 10 ms tick with what to play. In automatic mode it picks its depth
// from the spread of recent arrival times and corrects the real depth by inserting or
// dropping single frames, preferably while the friend is quiet.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/packet.hpp"

namespace zarnu::audio::jitter {

struct JitterMode {
  enum class Kind : uint8_t { Auto, Fixed };
  Kind kind = Kind::Auto;
  uint32_t frames = 0;  // target depth of `Fixed`

  static constexpr JitterMode automatic() { return {Kind::Auto, 0}; }
  static constexpr JitterMode fixed(uint32_t frames) { return {Kind::Fixed, frames}; }
  bool operator==(const JitterMode&) const = default;
};

// The answer of one pop. `bytes` (for `Packet` and `Fec`) points into the buffer and stays
// valid until the next operation on it.
struct JitterPop {
  enum class Kind : uint8_t { Wait, Packet, Conceal, Fec };
  Kind kind = Kind::Wait;
  std::span<const uint8_t> bytes;
};

// Counters over the buffer's whole life.
struct JitterCounters {
  uint64_t played = 0;
  uint64_t missing = 0;
  uint64_t lost = 0;
  uint64_t late = 0;
  uint64_t duplicates = 0;
  uint64_t resets = 0;
  uint64_t reanchors = 0;
  uint64_t stretches = 0;
  uint64_t skips = 0;
};

class JitterBuffer {
 public:
  static constexpr uint32_t MAX_FIXED = 20;
  static constexpr uint32_t MAX_AUTO = 25;
  static constexpr uint32_t MAX_FLOOR = 12;
  static constexpr std::size_t HISTORY = 256;

  // Aborts with "target must fit in capacity" when capacity < 2 or the starting target
  // is not below the capacity.
  static JitterBuffer create(JitterMode mode, std::size_t capacity);

  void push(uint16_t seq, std::span<const uint8_t> bytes);
  JitterPop pop();
  void set_mode(JitterMode mode);
  void set_floor(uint32_t frames);
  // Set by the owner after every pop: true while the friend plays nothing audible.
  void set_quiet(bool quiet) { quiet_ = quiet; }

  JitterMode mode() const { return mode_; }
  uint32_t target() const { return target_; }
  uint32_t wanted() const { return wanted_; }
  uint32_t floor() const { return floor_; }
  std::size_t capacity() const { return capacity_; }
  uint64_t buffered() const { return buffered_; }
  uint64_t loss_run() const { return loss_run_; }
  uint64_t ticks() const { return ticks_; }
  bool playing() const { return playing_; }
  // The measured rate at which the sender's frames outrun the ticks (0..0.02).
  double surplus() const { return surplus_; }
  const JitterCounters& counters() const { return counters_; }

 private:
  struct Slot {
    std::array<uint8_t, packet::PACKET_CAPACITY> data{};
    int64_t seq = 0;
    uint16_t len = 0;
    bool present = false;
  };

  JitterBuffer(JitterMode mode, std::size_t capacity, uint32_t target);

  Slot& slot_of(int64_t s);
  bool holds(int64_t s);
  void clear_to(int64_t new_head);
  void record_arrival(int64_t s);
  void recompute_wanted();
  void adapt_target(uint64_t t);
  uint32_t auto_limit() const;
  void track_surplus(uint64_t t);
  // Ticks between drops and how long a drop waits for a quiet frame, from the surplus.
  uint64_t drop_spacing(int64_t excess) const;
  uint64_t drop_patience(int64_t excess) const;

  JitterMode mode_;
  uint32_t target_;
  std::size_t capacity_;
  std::vector<Slot> slots_;

  bool seq_known_ = false;
  uint16_t last_raw_seq_ = 0;
  int64_t last_seq_ = 0;

  bool anchored_ = false;
  int64_t head_ = 0;
  bool playing_ = false;
  uint64_t ticks_ = 0;

  std::array<int64_t, HISTORY> history_{};
  std::size_t history_count_ = 0;
  std::size_t history_pos_ = 0;
  int64_t min_offset_ = 0;
  int64_t max_offset_ = 0;
  // The third earliest offset once six are known, else the earliest: the link's pace.
  int64_t low_offset_ = 0;
  bool dirty_ = false;
  uint32_t wanted_ = 2;

  uint32_t window_arrivals_ = 0;
  uint32_t late_now_ = 0;
  uint32_t late_before_ = 0;

  uint32_t late_streak_ = 0;
  int64_t late_streak_seq_ = 0;
  int64_t late_streak_lag_ = 0;

  std::optional<uint64_t> last_change_;
  std::optional<uint64_t> last_late_;
  std::optional<uint64_t> last_needed_;  // last tick the arrivals asked for the target or more
  std::optional<uint64_t> over_since_;
  uint64_t last_adjust_ = 0;
  uint32_t empty_pops_ = 0;

  uint32_t floor_ = 0;
  bool quiet_ = false;

  // Sender surplus: the fastest arrival offset of each window of SURPLUS_WINDOW ticks;
  // a falling offset means the sender's clock runs ahead of ours.
  int64_t window_min_ = 0;
  bool window_seen_ = false;
  std::optional<int64_t> previous_window_min_;
  uint64_t window_start_ = 0;
  double surplus_ = 0.0;  // frames per tick the sender sends beyond one

  JitterCounters counters_;
  uint64_t loss_run_ = 0;
  uint64_t buffered_ = 0;
};

}  // namespace zarnu::audio::jitter
