#include "viewer/sound/sound.hpp"

#include <thread>
#include <vector>

#include "audio/opus.hpp"
#include "log/log.hpp"

namespace zarnu::viewer::sound {

namespace {

constexpr std::size_t FRAME_SAMPLES = FRAME_TICKS * 2;

// The sound thread's side of the output and what it has written.
struct Output {
  GameSoundOutput out;
  std::uint64_t written = PREFILL_FRAMES;  // frames pushed, the initial silence included
};

media::Duration from_seconds(double s) {
  return std::chrono::duration_cast<media::Duration>(std::chrono::duration<double>(s));
}

// When the next frame written would be heard: after what the ring holds, from where the
// device's next buffer begins (none before the device has told).
std::optional<Instant> heard_at(const Output& output,
                                const std::optional<OutputClock::Reading>& reading) {
  if (!reading) return std::nullopt;
  const std::uint16_t channels = std::max<std::uint16_t>(output.out.channels, 1);
  const double frames_ahead =
      static_cast<double>(output.written) - static_cast<double>(reading->next_read / channels);
  return reading->next_heard + from_seconds(frames_ahead / RATE);
}

std::optional<OutputClock::Reading> reading_of(const Output& output) {
  return output.out.clock ? output.out.clock->load() : std::nullopt;
}

class Player {
 public:
  Player(Context& context, audio::opus::Decoder decoder)
      : c_(context), decoder_(std::move(decoder)), pcm_(FRAME_SAMPLES) {}

  void take(SoundPacket packet) {
    auto& counters = *c_.counters;
    counters.packets.fetch_add(1, std::memory_order_relaxed);
    counters.bytes_received.fetch_add(packet.data.size(), std::memory_order_relaxed);
    if (!output_ && !failed_) open();
    // Sound cannot be heard sooner than the device plays what it takes.
    const std::uint32_t delay = std::max(c_.delay_ms(), device_lead_.ms());
    const Instant arrival = packet.arrival;
    for (const PlayItem& item :
         schedule(schedule_, std::move(packet), std::chrono::milliseconds(delay)))
      play(item, arrival, delay);
    summarise();
  }

  void finish() {
    c_.counters->output_state.store(static_cast<std::uint8_t>(OutputState::None));
    output_.reset();
  }

 private:
  void open() {
    auto opened = c_.seams.open(c_.playback, c_.counters);
    if (!opened) {
      log::warn(TARGET, "game audio: nothing to play through", {{"error", opened.error()}});
      c_.counters->output_state.store(static_cast<std::uint8_t>(OutputState::Failed));
      failed_ = true;
      return;
    }
    log::info(TARGET, "game audio output open", {{"channels", opened->channels}});
    c_.counters->output_state.store(static_cast<std::uint8_t>(OutputState::Open));
    output_.emplace(Output{std::move(*opened)});
  }

  void play(const PlayItem& item, Instant arrival, std::uint32_t delay) {
    const auto* packet = std::get_if<PlayItem::Packet>(&item.value);
    const std::span<const std::uint8_t> data =
        packet ? std::span<const std::uint8_t>(packet->payload) : std::span<const std::uint8_t>();
    auto decoded = decoder_.decode(data, pcm_);
    if (!decoded) return;
    if (!packet) c_.counters->concealed.fetch_add(1, std::memory_order_relaxed);
    if (!output_) return;

    const Instant due = item.due();
    // Written as far ahead of its due instant as the device holds (its buffer and its own
    // latency), at least the lead: the frame is taken when the device reaches its due
    // position and heard when its picture shows.
    observe_device();
    const media::Duration ahead = std::max(lead(delay), device_lead_.value());
    const Instant write_at = due.time_since_epoch() < ahead ? due : due - ahead;
    if (c_.seams.now() < write_at) c_.seams.sleep_until(write_at);

    fit_channels(std::span<const float>(pcm_).first(*decoded * 2), output_->out.channels, fitted_);
    auto& ring = output_->out.ring;
    // Frames still waiting from before a stall (of this thread or of the device) would
    // make every later frame trail its picture: the frame goes instead, as on a full ring.
    const std::size_t channels = std::max<std::uint16_t>(output_->out.channels, 1);
    const auto reading = observe_device();
    std::optional<Instant> heard = heard_at(*output_, reading);
    const bool standing =
        heard && *heard > due + MAX_HEARD_LATE && ring.fill() > FRAME_TICKS * channels;
    // A device that takes its buffers far ahead leaves up to its lead in the ring between them.
    const auto device_frames = static_cast<std::size_t>(
        std::chrono::duration<double>(device_lead_.value()).count() * RATE);
    const std::size_t backlog = (MAX_BACKLOG_FRAMES + device_frames) * channels;
    if (ring.room() < fitted_.size() || ring.fill() > backlog || standing) {
      c_.counters->overruns.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // The device ran through the ring and would play the frame early: silence first.
    if (heard && *heard + MAX_HEARD_EARLY < due && reading->next_heard >= c_.seams.now()) {
      const double early = std::chrono::duration<double>(due - *heard).count();
      std::size_t frames = std::min(static_cast<std::size_t>(early * RATE), MAX_PADDING_FRAMES);
      frames = std::min(frames, (ring.room() - fitted_.size()) / channels);
      silence_.assign(frames * channels, 0.0f);
      ring.push(silence_);
      output_->written += frames;
      *heard += from_seconds(static_cast<double>(frames) / RATE);
    }
    if (c_.seams.written) c_.seams.written(Written{arrival, due, delay, heard});
    ring.push(fitted_);
    output_->written += *decoded;
    c_.counters->played.fetch_add(1, std::memory_order_relaxed);
  }

  // The device's latest reading; its lead (how far ahead its next buffer is heard) noted.
  std::optional<OutputClock::Reading> observe_device() {
    if (!output_) return std::nullopt;
    auto reading = reading_of(*output_);
    if (!reading) return reading;
    const Instant now = c_.seams.now();
    if (reading->next_heard > now) device_lead_.observe(reading->next_heard - now, now);
    c_.counters->device_ms.store(device_lead_.ms(), std::memory_order_relaxed);
    return reading;
  }

  void summarise() {
    const Instant now = c_.seams.now();
    if (now - last_summary_ < SUMMARY_EVERY) return;
    last_summary_ = now;
    const auto& k = *c_.counters;
    const float gain =
        c_.playback->muted.load(std::memory_order_relaxed) ? 0.0f : c_.playback->volume.load();
    log::info(TARGET, "game sound",
              {{"packets", k.packets.load()},
               {"played", k.played.load()},
               {"concealed", k.concealed.load()},
               {"dropped", schedule_.late},
               {"underruns", k.underruns.load()},
               {"overrun", k.overruns.load()},
               {"output_errors", k.output_errors.load()},
               {"gain", gain}});
  }

  Context& c_;
  audio::opus::Decoder decoder_;
  std::vector<float> pcm_;
  std::vector<float> fitted_;
  std::vector<float> silence_;
  DeviceLead device_lead_;
  SoundSchedule schedule_;
  std::optional<Output> output_;
  bool failed_ = false;
  Instant last_summary_ = c_.seams.now();
};

}  // namespace

void DeviceLead::observe(media::Duration lead, Instant now) {
  if (!window_start_ || now - *window_start_ >= DEVICE_LEAD_WINDOW) {
    const bool next = window_start_ && now - *window_start_ < 2 * DEVICE_LEAD_WINDOW;
    previous_ = next ? current_ : media::Duration{};
    current_ = {};
    window_start_ = now;
  }
  current_ = std::max(current_, std::min<media::Duration>(lead, MAX_DEVICE_LEAD));
}

std::uint32_t DeviceLead::ms() const {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(value()).count();
  return ms > 0 ? static_cast<std::uint32_t>(ms) : 0;
}

media::Duration lead(std::uint32_t delay_ms) {
  const auto delay = std::chrono::milliseconds(delay_ms);
  return delay < MAX_LEAD ? media::Duration(delay) : media::Duration(MAX_LEAD);
}

void run(Context context) {
  auto decoder = audio::opus::Decoder::create(2);
  if (!decoder) {
    log::warn(TARGET, "game audio: no Opus decoder", {{"error", decoder.error().code}});
    return;
  }
  Player player(context, std::move(*decoder));
  while (auto packet = context.receive()) player.take(std::move(*packet));
  player.finish();
}

}  // namespace zarnu::viewer::sound
