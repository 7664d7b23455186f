/*
 * Opens the default output device and feeds it from a ring, while telling the writer when its
 * samples will be heard. Opening runs on the audio owner thread: stereo is tried first, then the
 * device's own channel count, and the started stream stays held there under a key. From then on
 * the device callback takes samples from the ring, applies the gain and publishes its position
 * through a clock that takes no lock. The callback shares only atomics and the ring with other
 * threads.
 */
#include "viewer/sound/output.hpp"

#include <algorithm>
#include <utility>

namespace zarnu::viewer::sound {

namespace {

using platform::audio::Direction;
using platform::audio::SampleFormat;
using platform::audio::StreamConfig;

// The writing end stays beside the stream until the stream has started; a failure before that
// drops both.
struct Built {
  std::unique_ptr<platform::audio::Stream> stream;
  audio::SampleProducer ring;
};

// One try at `channels`: its ring holds 0.5 s and starts with 20 ms of silence.
std::expected<Built, std::string> build(platform::audio::Host& host,
                                        const platform::audio::Endpoint& device,
                                        std::uint16_t channels,
                                        const std::shared_ptr<PlaybackRecord>& playback,
                                        const std::shared_ptr<SoundCounters>& counters,
                                        const std::shared_ptr<OutputClock>& clock) {
  // Sizes are in samples, not frames: stereo gives 24000 * 2 = 48000 for the ring and 960 * 2 =
  // 1920 for the silence.
  auto [producer, consumer] = audio::make_ring<float>(RING_FRAMES * channels);
  const std::vector<float> silence(PREFILL_FRAMES * channels, 0.0f);
  // Pushed before the stream exists, so the first callback finds it. It counts in the read
  // position: in stereo the first real sample is number 1920.
  producer.push(silence);
  // Shared with the callback, which keeps the ring's reading end and the records alive as long as
  // the callback itself exists.
  auto feed = std::make_shared<OutputFeed>(
      OutputFeed{std::move(consumer), playback, counters, clock, 0, channels});
  const StreamConfig config{RATE, channels, SampleFormat::F32, DEVICE_BUFFER_FRAMES};
  auto stream = host.build_output(
      device, config,
      [feed](void* data, std::size_t samples, const platform::audio::CallbackTiming& timing) {
        fill_output(*feed, std::span<float>(static_cast<float*>(data), samples), timing);
      },
      [counters](const platform::audio::StreamError&) { on_output_error(*counters); });
  if (!stream) return std::unexpected(stream.error());
  return Built{std::move(*stream), std::move(producer)};
}

}  // namespace

// The version goes odd, the fields change, then it goes even, for example 4, 5, 6. The release
// fence keeps a new field from being seen with the old version. This works for one writer only:
// two at once could leave the version even over mixed fields.
void OutputClock::store(const Reading& reading) {
  const std::uint32_t v = version_.load(std::memory_order_relaxed);
  version_.store(v + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  read_.store(reading.read, std::memory_order_relaxed);
  heard_.store(reading.heard.time_since_epoch().count(), std::memory_order_relaxed);
  next_read_.store(reading.next_read, std::memory_order_relaxed);
  next_heard_.store(reading.next_heard.time_since_epoch().count(), std::memory_order_relaxed);
  version_.store(v + 2, std::memory_order_release);
}

std::optional<OutputClock::Reading> OutputClock::load() const {
  // The tries are bounded so that a reader never spins on the writer; a store under way uses up a
  // try. Absent therefore means either that nothing was stored yet or that no steady reading was
  // caught this time.
  for (int tries = 0; tries < 4; ++tries) {
    const std::uint32_t before = version_.load(std::memory_order_acquire);
    if (before == 0) return std::nullopt;
    if (before % 2 != 0) continue;
    const std::uint64_t read = read_.load(std::memory_order_relaxed);
    const Instant::rep heard = heard_.load(std::memory_order_relaxed);
    const std::uint64_t next_read = next_read_.load(std::memory_order_relaxed);
    const Instant::rep next_heard = next_heard_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    // An unchanged version proves that the four fields belong to one store; the acquire fence
    // keeps their loads from moving past this check.
    if (version_.load(std::memory_order_relaxed) == before)
      return Reading{read, Instant(Instant::duration(heard)), next_read,
                     Instant(Instant::duration(next_heard))};
  }
  return std::nullopt;
}

void fit_channels(std::span<const float> stereo, std::uint16_t channels, std::vector<float>& out) {
  // An odd sample at the end has no partner and is dropped.
  const std::size_t frames = stereo.size() / 2;
  if (channels == 0 || channels == 2) {
    out.assign(stereo.begin(), stereo.begin() + static_cast<std::ptrdiff_t>(frames * 2));
    return;
  }
  // Zeros first, so that channels beyond the first two stay silent.
  out.assign(frames * channels, 0.0f);
  for (std::size_t f = 0; f < frames; ++f) {
    const float left = stereo[2 * f];
    const float right = stereo[2 * f + 1];
    if (channels == 1) {
      // The mean, not the sum: two full-scale sides of 1.0 give 1.0 and cannot exceed the range.
      out[f] = (left + right) * 0.5f;
    } else {
      out[f * channels] = left;
      out[f * channels + 1] = right;
    }
  }
}

void fill_output(OutputFeed& feed, std::span<float> out,
                 const platform::audio::CallbackTiming& timing) {
  // Read once, so one buffer has one gain. Muting only zeroes the gain: the ring still drains and
  // the position moves on, so sound resumes in time with the picture's clock.
  const float gain = feed.playback->muted.load(std::memory_order_relaxed)
                         ? 0.0f
                         : feed.playback->volume.load(std::memory_order_relaxed);
  // Kept from before the pop, because the buffer's first sample is the one heard at
  // first_sample_at.
  const std::uint64_t before = feed.read;
  const std::size_t got = feed.ring.pop(out);
  feed.read += got;
  if (timing.first_sample_at && feed.clock) {
    // The silence after a short read plays too: the ring's next sample follows the buffer.
    const double frames = static_cast<double>(out.size()) / std::max<std::uint16_t>(feed.channels, 1);
    // A stereo buffer of 1920 samples is 960 frames, so the next one is heard 20 ms later.
    const Instant next = *timing.first_sample_at +
                         std::chrono::duration_cast<Instant::duration>(
                             std::chrono::duration<double>(frames / RATE));
    feed.clock->store({before, *timing.first_sample_at, feed.read, next});
  }
  // The gain can lift samples out of range: 0.8 at volume 2 is 1.6 and is cut to 1.
  for (std::size_t i = 0; i < got; ++i) out[i] = std::clamp(out[i] * gain, -1.0f, 1.0f);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(got), out.end(), 0.0f);
  if (got < out.size() && feed.counters->played.load(std::memory_order_relaxed) > 0)
    feed.counters->underruns.fetch_add(1, std::memory_order_relaxed);
}

void on_output_error(SoundCounters& counters) {
  counters.output_errors.fetch_add(1, std::memory_order_relaxed);
}

std::expected<OpenedOutput, std::string> open_output(platform::audio::Host& host,
                                                     std::shared_ptr<PlaybackRecord> playback,
                                                     std::shared_ptr<SoundCounters> counters) {
  auto device = host.default_endpoint(Direction::Output);
  if (!device || !*device) return std::unexpected(std::string("no output device"));
  auto config = host.default_config(Direction::Output, **device);
  if (!config) return std::unexpected("output config: " + config.error());

  auto clock = std::make_shared<OutputClock>();
  std::uint16_t channels = 2;
  // Any failure of the stereo try leads to the second one, not just a refused channel count. Each
  // try makes its own ring, since the size depends on the channels; the clock is shared by both.
  auto built = build(host, **device, channels, playback, counters, clock);
  if (!built) {
    // A device without channels would get a ring without room.
    if (config->channels == 0)
      return std::unexpected(std::string("could not open the output: the device has no channels"));
    channels = config->channels;
    built = build(host, **device, channels, playback, counters, clock);
    if (!built) return std::unexpected("could not open the output: " + built.error());
  }
  // Started before it is held, so a stream that fails to start is never registered with the owner.
  if (auto started = built->stream->start(); !started)
    return std::unexpected("output play: " + started.error());
  const std::uint64_t key =
      audio::owner::hold(std::shared_ptr<platform::audio::Stream>(std::move(built->stream)));
  return OpenedOutput{std::move(built->ring), key, channels, std::move(clock)};
}

std::expected<GameSoundOutput, std::string> open_game_sound(
    std::shared_ptr<PlaybackRecord> playback, std::shared_ptr<SoundCounters> counters) {
  // The closure moves its captures out when it runs, so it can serve one call only.
  auto opened = audio::owner::run_open_game_sound<OpenedOutput>(
      [playback = std::move(playback),
       counters = std::move(counters)](platform::audio::Host& host) mutable {
        return open_output(host, std::move(playback), std::move(counters));
      });
  if (!opened) return std::unexpected(opened.error());
  // The bare key is wrapped at once, so the held stream has an owner on this side.
  return GameSoundOutput{std::move(opened->ring), audio::owner::HeldStream(opened->key),
                         opened->channels, std::move(opened->clock)};
}

}  // namespace zarnu::viewer::sound
