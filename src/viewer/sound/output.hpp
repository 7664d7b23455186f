// The game sound's output: the default output device opened on the audio owner thread,
// stereo at 48 kHz (the device's own channel count when stereo is refused), fed from a
// lock-free ring the sound thread writes and the device callback drains.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <platform/audio.hpp>

#include "audio/owner.hpp"
#include "audio/sample_ring.hpp"
#include "viewer/sound/records.hpp"

namespace zarnu::viewer::sound {

inline constexpr std::uint32_t RATE = 48000;
inline constexpr std::size_t RING_FRAMES = 24000;   // 0.5 s
inline constexpr std::size_t PREFILL_FRAMES = 960;  // 20 ms of silence before the first frame
inline constexpr std::uint32_t DEVICE_BUFFER_FRAMES = 960;  // ask the server for about 20 ms

// Where the ring's read position meets the device, as of the device's last buffer: the
// steady-clock time at which the sample after `read` ring samples is heard (the buffer's
// first), and where the ring stands after the buffer with the time at which the device's
// next buffer begins to be heard. Written by the output callback.
class OutputClock {
 public:
  struct Reading {
    std::uint64_t read = 0;
    Instant heard;
    std::uint64_t next_read = 0;
    Instant next_heard;
  };
  void store(const Reading& reading);
  std::optional<Reading> load() const;

 private:
  std::atomic<std::uint32_t> version_{0};  // odd while a store is under way
  std::atomic<std::uint64_t> read_{0};
  std::atomic<Instant::rep> heard_{0};
  std::atomic<std::uint64_t> next_read_{0};
  std::atomic<Instant::rep> next_heard_{0};
};

// What the output callback works with; owned by the stream's callbacks.
struct OutputFeed {
  audio::SampleConsumer ring;
  std::shared_ptr<PlaybackRecord> playback;
  std::shared_ptr<SoundCounters> counters;
  std::shared_ptr<OutputClock> clock;
  std::uint64_t read = 0;  // ring samples taken so far
  std::uint16_t channels = 2;  // interleaved in the ring and in each buffer
};

struct GameSoundOutput {
  audio::SampleProducer ring;
  audio::owner::HeldStream held;
  std::uint16_t channels = 2;
  std::shared_ptr<OutputClock> clock;
};

// The stereo frames laid out for a device of `channels` channels (0 counts as stereo).
void fit_channels(std::span<const float> stereo, std::uint16_t channels, std::vector<float>& out);

// The device's data callback: the ring's samples times the gain (0 while muted), clamped to
// -1..1, silence for the rest; an underrun counts once the first frame was written.
void fill_output(OutputFeed& feed, std::span<float> out,
                 const platform::audio::CallbackTiming& timing);

// The device's error callback: counted; the stream runs on.
void on_output_error(SoundCounters& counters);

// What the owner hands back: the ring's writing end, the held stream's key and its shape.
struct OpenedOutput {
  audio::SampleProducer ring;
  std::uint64_t key = 0;
  std::uint16_t channels = 2;
  std::shared_ptr<OutputClock> clock;
};

// Owner thread only: opens and starts the default output and holds it. The error is one of
// "no output device", "output config: {}", "could not open the output: {}", "output play: {}".
std::expected<OpenedOutput, std::string> open_output(platform::audio::Host& host,
                                                     std::shared_ptr<PlaybackRecord> playback,
                                                     std::shared_ptr<SoundCounters> counters);

// `open_output` run on the audio owner thread, its key kept as a `HeldStream`.
std::expected<GameSoundOutput, std::string> open_game_sound(
    std::shared_ptr<PlaybackRecord> playback, std::shared_ptr<SoundCounters> counters);

}  // namespace zarnu::viewer::sound
