// The game-sound thread "zarnu-game-snd": each packet decoded and written into the output
// ring shortly before it is due by the picture's playout delay, short gaps concealed.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "viewer/sound/output.hpp"
#include "viewer/sound/records.hpp"
#include "viewer/sound/schedule.hpp"

namespace zarnu::viewer::sound {

inline constexpr std::string_view TARGET = "zarnu_client::viewer::sound";
inline constexpr auto MAX_LEAD = std::chrono::milliseconds(20);
inline constexpr auto SUMMARY_EVERY = std::chrono::seconds(5);
// More than this waiting in the ring when a frame is to be written, beyond the device's
// lead, is stale sound.
inline constexpr std::size_t MAX_BACKLOG_FRAMES = 3 * FRAME_TICKS;
// A frame that would be heard later than this after its due instant, behind more than a
// frame of our own ring, goes: sound left standing in the ring (a device that started or
// caught up late) would otherwise trail the picture for good.
inline constexpr auto MAX_HEARD_LATE = std::chrono::milliseconds(10);
// A frame that would be heard more than this before its due instant (the device ran through
// the ring) gets silence ahead of it, at most two frames of it.
inline constexpr auto MAX_HEARD_EARLY = std::chrono::milliseconds(10);
inline constexpr std::size_t MAX_PADDING_FRAMES = 2 * FRAME_TICKS;
// The device's lead (how far ahead of now its next buffer is heard) is taken at its largest
// over the last one to two of these.
inline constexpr auto DEVICE_LEAD_WINDOW = std::chrono::seconds(1);
// A larger lead is taken as this much: the ring holds 0.5 s, and the picture is not held
// longer for it.
inline constexpr auto MAX_DEVICE_LEAD = std::chrono::milliseconds(400);

// How long before its due instant a frame is written at the least: the delay itself under
// 20 ms. A device that holds more than that is written ahead by what it holds.
media::Duration lead(std::uint32_t delay_ms);

// The largest device lead seen over the current window and the one before it.
class DeviceLead {
 public:
  void observe(media::Duration lead, Instant now);
  media::Duration value() const { return std::max(current_, previous_); }
  // In whole milliseconds, rounded up.
  std::uint32_t ms() const;

 private:
  std::optional<Instant> window_start_;
  media::Duration current_{};
  media::Duration previous_{};
};

// One frame written into the ring, for a benchmark's eye: when its first sample is heard,
// by the ring's content and the device's latency (none before the device has told).
struct Written {
  Instant arrival;
  Instant due;
  std::uint32_t delay_ms = 0;
  std::optional<Instant> heard;
};

struct Seams {
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(Instant)> sleep_until = [](Instant at) { std::this_thread::sleep_until(at); };
  // Opens the output on the audio owner thread.
  std::function<std::expected<GameSoundOutput, std::string>(std::shared_ptr<PlaybackRecord>,
                                                            std::shared_ptr<SoundCounters>)>
      open = open_game_sound;
  std::function<void(const Written&)> written;
};

struct Context {
  // The next packet; none once the channel has closed.
  std::function<std::optional<SoundPacket>()> receive;
  std::shared_ptr<PlaybackRecord> playback;
  // The playout delay in milliseconds now in force for the picture; held at least as long
  // as the device takes to play what it took.
  std::function<std::uint32_t()> delay_ms;
  std::shared_ptr<SoundCounters> counters;
  Seams seams;
};

// The thread's body; returns when the channel closes or no decoder can be made.
void run(Context context);

}  // namespace zarnu::viewer::sound
