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

std::optional<Instant> heard_at(const Output& output) {
  const auto reading = output.out.clock ? output.out.clock->load() : std::nullopt;
  if (!reading) return std::nullopt;
  const std::uint16_t channels = std::max<std::uint16_t>(output.out.channels, 1);
  const double frames_ahead =
      static_cast<double>(output.written) - static_cast<double>(reading->read / channels);
  return reading->heard + std::chrono::duration_cast<media::Duration>(
                              std::chrono::duration<double>(frames_ahead / RATE));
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
    const std::uint32_t delay = c_.delay_ms();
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
    const media::Duration ahead = lead(delay);
    const Instant write_at = due.time_since_epoch() < ahead ? due : due - ahead;
    if (c_.seams.now() < write_at) c_.seams.sleep_until(write_at);

    fit_channels(std::span<const float>(pcm_).first(*decoded * 2), output_->out.channels, fitted_);
    auto& ring = output_->out.ring;
    // Frames still waiting from before a stall (of this thread or of the device) would
    // make every later frame trail its picture: the frame goes instead, as on a full ring.
    const std::size_t channels = std::max<std::uint16_t>(output_->out.channels, 1);
    const std::optional<Instant> heard = heard_at(*output_);
    const bool standing =
        heard && *heard > due + MAX_HEARD_LATE && ring.fill() > FRAME_TICKS * channels;
    if (ring.room() < fitted_.size() || ring.fill() > MAX_BACKLOG_FRAMES * channels || standing) {
      c_.counters->overruns.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (c_.seams.written) c_.seams.written(Written{arrival, due, delay, heard});
    ring.push(fitted_);
    output_->written += *decoded;
    c_.counters->played.fetch_add(1, std::memory_order_relaxed);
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
  SoundSchedule schedule_;
  std::optional<Output> output_;
  bool failed_ = false;
  Instant last_summary_ = c_.seams.now();
};

}  // namespace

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
