/*
 * Runs the audio loop of a call or a monitor. Each pass applies one waiting command, or else takes
 * a 10 ms frame from the source, or parks when there is neither. A frame goes through the friends'
 * mix, the microphone chain with its echo reference, and the outgoing packet ring; then the mix is
 * written to the device ring, through a resampler if there is one. With drift control on, the
 * resampling ratio is steered to keep that ring near a target fill. The loop's thread owns the
 * `Pipeline`; other threads reach it through commands, rings and atomic counters.
 */
#include "audio/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "audio/dynamics_level.hpp"
#include "audio/priority.hpp"
#include "audio/realtime.hpp"
#include "log/log.hpp"

namespace zarnu::audio::pipeline {
namespace {

constexpr std::string_view DEVICE_TARGET = "zarnu_client::audio::device";
// About two seconds of ticks, in which output is held back near the target fill and tick gaps stay
// out of the statistics.
constexpr uint64_t PRIMING_TICKS = 200;
constexpr double HOLD_BAND_S = 0.004;
constexpr double HOLD_RETURN_S = 0.001;
// Ticks per window of the worst tick gap. The target fill follows the worse of this window
// and the last, so a late tick holds it raised for 30 to 60 s: one move, where windows of
// 5 s brought it down and up again with every hiccup and the delay wandered with it.
constexpr uint32_t GAP_WINDOW_TICKS = 3000;

// Joins lambdas into one visitor, so `std::visit` picks the branch by type; a generic `auto&`
// lambda takes the alternatives no other lambda names.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Samples in 10 ms, rounded down: 480 at 48000, 441 at 44100.
uint32_t frame_of(uint32_t rate) {
  return rate / 100;
}

// Fill of the output ring plus what the device has asked for and not played yet.
double estimated_fill(const Pipeline& p, Clock::time_point now) {
  double f = static_cast<double>(p.output.fill());
  // Zero means that no output callback has been noted yet, so the ring's fill stands alone.
  const uint64_t n = p.stats->last_output_callback_frames.load(std::memory_order_relaxed);
  if (n != 0) {
    const auto at =
        p.stats->base +
        std::chrono::nanoseconds(p.stats->last_output_callback_ns.load(std::memory_order_relaxed));
    double d = std::chrono::duration<double>(now - at).count();
    // A callback stamped after `now` was read counts as just begun.
    if (d < 0) d = 0;
    const double period = static_cast<double>(n) / static_cast<double>(std::max(p.output_rate, 1u));
    // The last request is taken to play out evenly over its own length. With 480 frames at 48000
    // the period is 10 ms; 4 ms after the callback 0.6 of it remains, which adds 288 frames.
    f += std::clamp(1.0 - d / period, 0.0, 1.0) * static_cast<double>(n);
  }
  return f;
}

// A short push means the ring was full: the rest of the piece is lost, and one overrun is counted
// however many samples it was.
void write_piece(Pipeline& p, std::span<const float> piece) {
  if (p.output.push(piece) < piece.size()) bump(p.stats->overruns);
}

void write_output(Pipeline& p, Clock::time_point now) {
  const double fill = static_cast<double>(p.output.fill());
  const uint32_t o = frame_of(p.output_rate);
  if (p.drift.on && p.ticks < PRIMING_TICKS) {
    // At 48000 this is 1440 + 480 = 1920 frames. Skipping above it lets playback begin close to
    // the 30 ms target, and such frames are not counted as dropped.
    const double threshold = static_cast<double>(p.output_rate * 30 / 1000 + o);
    if (estimated_fill(p, now) > threshold) return;
  }
  // Checks the ring's own fill, without the device's share, and drops the whole frame.
  if (fill > static_cast<double>(fill_limit(p))) {
    bump(p.stats->output_frames_dropped);
    return;
  }
  if (!p.output_resampler) {
    write_piece(p, p.out_frame);
    return;
  }
  resample::Resampler& r = *p.output_resampler;
  // A failed conversion costs this tick's output but does not stop the pipeline, unlike a failure
  // of the input resampler.
  if (!r.process(p.out_frame)) return;
  std::span<float> piece(p.scratch.data(), o);
  if (p.drift.on) {
    // A steered ratio yields a varying number of samples per tick, so everything is drained, the
    // last piece often short. Samples left in the resampler would be delay that the measured fill
    // does not show.
    while (r.queued_output() > 0) {
      const std::size_t n = r.read_up_to(o, piece);
      write_piece(p, piece.first(n));
    }
  } else {
    // At a fixed ratio whole frames alone are written; a remainder waits in the resampler for the
    // next tick.
    while (r.queued_output() >= o) {
      r.read_exact(o, piece);
      write_piece(p, piece);
    }
  }
}

void drift_law(Pipeline& p, Clock::time_point now) {
  DriftState& d = p.drift;
  const double rate = static_cast<double>(std::max(p.output_rate, 1u));
  const double f = estimated_fill(p, now);
  if (!d.on) {
    // Without drift control the fill is just reported, and for real devices only.
    if (!std::holds_alternative<source::Device>(p.source)) return;
    d.smoothed_fill += (f - d.smoothed_fill) * 0.01;
    p.stats->drift_ppm.store(0.0f, std::memory_order_relaxed);
    p.stats->output_fill_ms.store(static_cast<float>(d.smoothed_fill / rate * 1000.0),
                                  std::memory_order_relaxed);
    return;
  }
  // Each tick moves the average by 1% of the difference, a time constant of about one second, so
  // single callbacks hardly sway the law.
  d.smoothed_fill += (f - d.smoothed_fill) * 0.01;
  // The error in seconds, positive when the ring is too full.
  const double e = (d.smoothed_fill - d.target_fill) / d.output_rate;
  // Within 4 ms of the target the ratio holds at exactly 1, so that devices on one clock
  // play the voices unwarped at a delay that holds still; once outside, the law steers
  // the fill back to within 1 ms.
  if (std::fabs(e) <= (d.steering ? HOLD_RETURN_S : HOLD_BAND_S)) {
    d.steering = false;
    // Cleared so that an old correction does not carry over into the next time the law steers.
    d.integral = 0.0;
    d.trim = 1.0;
  } else {
    d.steering = true;
    d.integral = std::clamp(d.integral + e * 0.01, -0.05, 0.05);
    // With e = 0.005 s and an empty integral, 0.4 * e is 0.002, which the clamp cuts to 0.001: the
    // trim becomes 0.999 and the reported drift -1000 ppm. The voices are never stretched by more
    // than 0.1%.
    const double a = std::clamp(0.4 * e + 0.04 * d.integral, -0.001, 0.001);
    d.trim = 1.0 - a;
  }
  // The trim already lies between 0.999 and 1.001, so this wider clamp does not change it.
  if (p.output_resampler) p.output_resampler->set_ratio(std::clamp(d.trim, 1.0 / 1.01, 1.01));
  p.stats->drift_ppm.store(static_cast<float>((d.trim - 1.0) * 1'000'000.0),
                           std::memory_order_relaxed);
  p.stats->output_fill_ms.store(static_cast<float>(d.smoothed_fill / d.output_rate * 1000.0),
                                std::memory_order_relaxed);
}

void note_gap(Pipeline& p, Clock::time_point now) {
  // The first tick has no earlier one to measure from.
  if (!p.previous_tick) return;
  const auto gap = static_cast<uint64_t>(std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(now - *p.previous_tick).count()));
  // Gaps during priming are left out of the statistics, yet they still count for the target fill
  // below.
  if (p.ticks >= PRIMING_TICKS) {
    if (gap > 30'000) bump(p.stats->tick_gaps_over_30ms);
    atomic_max(p.stats->tick_gap_max_us, gap);
  }
  DriftState& d = p.drift;
  if (!d.on) return;
  d.window_max_us = std::max(d.window_max_us, gap);
  if (++d.gap_count >= GAP_WINDOW_TICKS) {
    d.last_window_max_us = d.window_max_us;
    d.window_max_us = 0;
    d.gap_count = 0;
  }
  // Taking the worse of two windows keeps a peak in force when a window has just been reset.
  const double worst_ms =
      static_cast<double>(std::max(d.window_max_us, d.last_window_max_us)) / 1000.0;
  // The usual 10 ms gap adds nothing. A worst gap of 25 ms adds 15 ms, so at 48000 the target goes
  // from 1440 to 2160 frames; the raise stops at 30 ms, which caps the target at 60 ms.
  d.target_fill =
      d.base_target_fill + d.output_rate * std::clamp(worst_ms - 10.0, 0.0, 30.0) / 1000.0;
}

// The source's next frame, or false when none is ready. Clears `running` when the input
// resampler fails.
bool next_frame(Pipeline& p) {
  Frame& f = p.mic_frame;
  return std::visit(
      Overloaded{[&](source::Device& d) {
                   if (!d.resampler) {
                     // A frame is taken whole or not at all, so a partly filled ring keeps its
                     // samples for a later pass.
                     if (d.ring.available() < FRAME_SAMPLES) return false;
                     // `popped` counts the samples taken from the microphone ring; `far_reference`
                     // uses it as the frame's position.
                     d.popped += d.ring.pop(f);
                     return true;
                   }
                   // An earlier input may have left a whole frame in the resampler, so that is
                   // used up before the ring is touched.
                   if (d.resampler->read_exact(FRAME_SAMPLES, f)) return true;
                   const uint32_t m = frame_of(p.mic_rate);
                   if (d.ring.available() < m) return false;
                   std::span<float> in(p.scratch.data(), m);
                   d.popped += d.ring.pop(in);
                   if (!d.resampler->process(in)) {
                     log::error(DEVICE_TARGET, "audio pipeline failed; stopping",
                                {{"error", "input resampler failed"}});
                     p.stats->device_failed.store(true, std::memory_order_relaxed);
                     // `run_pass` looks at this flag after a false result, and so ends instead of
                     // parking.
                     p.running->store(false);
                     return false;
                   }
                   // Can still be false while the resampler has gathered less than a frame; the
                   // next pass then feeds it more.
                   return d.resampler->read_exact(FRAME_SAMPLES, f);
                 },
                 [&](auto& other) {
                   // These sources have no device clock, so the room in the output ring paces
                   // them. At 48000 without drift control the limit is 7200, and frames are made
                   // while the fill is at most 6720.
                   if (p.output.fill() + frame_of(p.output_rate) > fill_limit(p)) return false;
                   using T = std::decay_t<decltype(other)>;
                   if constexpr (std::is_same_v<T, source::Tone>) {
                     constexpr float two_pi = 2.0f * std::numbers::pi_v<float>;
                     for (float& x : f) {
                       x = std::sin(other.phase) * 0.25f;
                       other.phase += two_pi * other.frequency / 48000.0f;
                       // Wrapping keeps the phase small, where a float still resolves the steps
                       // finely.
                       if (other.phase > two_pi) other.phase -= two_pi;
                     }
                   } else if constexpr (std::is_same_v<T, source::Talker>) {
                     harness::synthetic_talker(other.talker, f);
                   } else if constexpr (std::is_same_v<T, source::Recorded>) {
                     // An empty recording plays silence; without this check the modulo below would
                     // divide by zero.
                     if (!other.recording || other.recording->empty()) {
                       f.fill(0.0f);
                     } else {
                       const auto& rec = *other.recording;
                       for (float& x : f) {
                         x = rec[other.position];
                         other.position = (other.position + 1) % rec.size();
                       }
                     }
                   } else if constexpr (std::is_same_v<T, source::Echo>) {
                     // Reads the delay line without moving `position`. `echo_after_tick` then
                     // overwrites the same slots with this tick's output, so sound returns one
                     // ring length later.
                     for (std::size_t i = 0; i < FRAME_SAMPLES; ++i)
                       f[i] =
                           other.ring.empty()
                               ? 0.0f
                               : other.ring[(other.position + i) % other.ring.size()] * other.gain;
                   } else {
                     f.fill(0.0f);
                   }
                   return true;
                 }},
      p.source);
}

// What the speaker played while this tick's microphone frame was recorded, once the
// devices' timing lines the two up; until then (and without devices) the output frame.
std::span<const float, FRAME_SAMPLES> far_reference(Pipeline& p) {
  if (!p.played) return p.out_frame;
  // A canceller that removes the echo shows the alignment fits.
  if (p.played->update(p.chain->canceller.removes_echo())) {
    // A move the sample counts do not tell exactly: the canceller's fit is shown again.
    if (p.played->last_alignment() != played::Alignment::MicrophoneLost)
      p.chain->canceller.reference_moved();
    log::info(DEVICE_TARGET, "echo reference lined up with the microphone",
              {{"offset_ms", static_cast<double>(*p.played->offset()) / 48.0},
               {"cause", played::alignment_name(p.played->last_alignment())}});
  }
  const auto* d = std::get_if<source::Device>(&p.source);
  // The position counts straight from the ring, so it matches a 48 kHz frame only when there is no
  // input resampler. The last test keeps the subtraction below from going under zero.
  if (!d || d->resampler || d->popped < FRAME_SAMPLES) return p.out_frame;
  if (!p.played->frame_for(d->popped - FRAME_SAMPLES, p.played_frame)) return p.out_frame;
  return p.played_frame;
}

std::expected<void, opus::OpusError> process_frame(Pipeline& p) {
  const auto start = p.clock->now();
  // The mix comes first because the reference may be this very frame, and the reference must be
  // set before the microphone is processed against it.
  mix_friends(p.mix, p.out_frame);
  set_reference(*p.chain, far_reference(p));
  auto packet = process_microphone(*p.chain, p.mic_frame);
  if (!packet) return std::unexpected(packet.error());
  // No packet is a normal result, not an error: there is then nothing to send for this tick.
  if (*packet && p.outgoing) {
    // The push does not wait. When all 64 slots are taken the new packet is dropped and counted,
    // and the sender is woken all the same so that it can drain the ring.
    if (p.outgoing->push(packet::Packet::create((*packet)->seq, (*packet)->bytes)))
      bump(p.stats->packets_queued);
    else
      bump(p.stats->packets_dropped);
    if (p.send_wake) p.send_wake->wake();
  }
  const auto us = static_cast<uint64_t>(std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(p.clock->now() - start).count()));
  atomic_max(p.stats->tick_max_us, us);
  // Over 10 ms, the work took longer than the audio it handled.
  if (us > 10'000) bump(p.stats->slow_frames);
  bump(p.stats->frames_processed);
  return {};
}

// Must run after the mix is made and before `write_output`, since it stores the frame and may then
// silence it.
void echo_after_tick(Pipeline& p) {
  auto* echo = std::get_if<source::Echo>(&p.source);
  if (!echo || echo->ring.empty()) return;
  for (std::size_t i = 0; i < FRAME_SAMPLES; ++i)
    echo->ring[(echo->position + i) % echo->ring.size()] = p.out_frame[i];
  echo->position = (echo->position + FRAME_SAMPLES) % echo->ring.size();
  // Muted only after the copy; the other way round, the delay line would fill with silence.
  if (echo->mute) p.out_frame.fill(0.0f);
}

void add_friend(Pipeline& p, command::AddFriend& c) {
  // A command without its ring or its counters is ignored.
  if (!c.ring || !c.stats) return;
  auto voice = FriendVoice::create(c.id, std::move(*c.ring), p.jitter_mode, c.stats);
  if (!voice) {
    log::error(DEVICE_TARGET, "could not create decoder for peer",
               {{"error", opus::library_text(voice.error())}, {"key", c.id}});
    // The friend is left out of the mix and the pipeline goes on.
    return;
  }
  voice->warm_up();
  add_friend_to_mix(p.mix, std::move(*voice), c.remembered_gain);
}

}  // namespace

DriftState DriftState::setup(bool on, uint32_t output_rate) {
  DriftState d;
  d.on = on;
  if (!on) return d;
  const uint32_t rate = std::max(output_rate, 1u);
  d.output_rate = static_cast<double>(rate);
  const double fill = static_cast<double>(rate * 30 / 1000);
  // 30 ms of audio, 1440 frames at 48000. The average starts on the target, so the law begins with
  // no error instead of climbing from an empty ring.
  d.base_target_fill = d.target_fill = d.smoothed_fill = fill;
  return d;
}

// The most the output ring may hold before frames are dropped. At 48000 that is 4320 + 1440 = 5760
// frames (120 ms) with drift control and 15 * 480 = 7200 (150 ms) without.
uint32_t fill_limit(const Pipeline& p) {
  if (p.drift.on) return p.output_rate * 90 / 1000 + p.output_rate * 30 / 1000;
  return 15 * frame_of(p.output_rate);
}

// Runs on the loop's thread between frames, so a change never lands in the middle of one and needs
// no lock. Commands for an unknown friend do nothing.
void apply_command(Pipeline& p, PipelineCommand command) {
  MicrophoneChain& chain = *p.chain;
  PlaybackMix& mix = p.mix;
  std::visit(Overloaded{
                 [&](command::AddFriend& c) { add_friend(p, c); },
                 [&](command::RemoveFriend& c) { remove_friend(mix, c.id); },
                 [&](command::FriendVolume& c) {
                   if (FriendVoice* f = find_friend(mix, c.id))
                     f->volume = std::isnan(c.volume) ? 0.0f : std::clamp(c.volume, 0.0f, 4.0f);
                 },
                 [&](command::Silenced& c) { chain.silenced = c.on; },
                 [&](command::Deafened& c) { mix.deafened = c.on; },
                 [&](command::InputGain& c) {
                   // NaN is tested first because `std::clamp` would let it through, and it would
                   // then spread into the samples; it becomes silence instead.
                   chain.gain = std::isnan(c.gain) ? 0.0f : std::clamp(c.gain, 0.0f, 4.0f);
                 },
                 [&](command::OutputGain& c) {
                   mix.output_gain = std::isnan(c.gain) ? 0.0f : std::clamp(c.gain, 0.0f, 16.0f);
                 },
                 [&](command::Denoise& c) { chain.denoise = c.on; },
                 [&](command::Normalize& c) { set_normalize(mix, c.on); },
                 [&](command::Tuning& c) { set_mix_tuning(mix, c.tuning); },
                 [&](command::Vad& c) {
                   chain.vad = c.vad;
                   // The count gathered under the old setting does not carry into the new one.
                   chain.hold = 0;
                 },
                 [&](command::AutoGain& c) { chain.auto_gain = c.on; },
                 [&](command::Compressor& c) { set_compressor(chain, c.mode); },
                 [&](command::LossProtection& c) { set_loss_protection(chain, c.percent); },
                 [&](command::Bitrate& c) {
                   // Limited before the cast, as a larger unsigned value would come out negative.
                   set_bitrate(chain, static_cast<int32_t>(
                                          std::min<uint32_t>(c.bits_per_second, INT32_MAX)));
                 },
                 [&](command::LevelerAll& c) { set_leveler_all(mix, c.mode); },
                 [&](command::LevelerFriend& c) {
                   if (FriendVoice* f = find_friend(mix, c.id)) {
                     f->own_mode = c.mode;
                     f->set_effective_mode();
                   }
                 },
                 [&](command::EchoGuard& c) { set_echo_guard(chain, c.on); },
                 [&](command::JitterMode& c) {
                   jitter::JitterMode m = c.mode;
                   if (m.kind == jitter::JitterMode::Kind::Fixed)
                     m.frames = std::clamp<uint32_t>(m.frames, 1, jitter::JitterBuffer::MAX_FIXED);
                   // Kept for friends added later, besides being set on those already in the mix.
                   // A fixed depth has been brought into 1 to `MAX_FIXED` by now.
                   p.jitter_mode = m;
                   for (FriendVoice& f : mix.friends) f.jitter.set_mode(m);
                 },
                 [&](command::TestTone&) {
                   mix.tone_frames = TEST_TONE_FRAMES;
                   // A second command during the tone starts it over from the beginning.
                   mix.tone_position = 0;
                 },
                 [&](command::PlayCue& c) {
                   // The index is checked before the cast; one out of range is ignored.
                   if (c.cue < CUE_COUNT) mix.cues.play(static_cast<Cue>(c.cue), mix.deafened);
                 },
                 [&](command::CueVolume& c) { mix.cues.set_volume(c.volume); },
                 [&](command::VoiceNoteTap& c) { chain.voice_note_tap = std::move(c.tap); },
                 [&](command::DebugFrameTap& c) {
                   // Dropping the old tap first means that a command without a tap turns it off.
                   chain.debug_tap.reset();
                   if (c.tap) chain.debug_tap.emplace(std::move(*c.tap));
                 },
                 [&](command::MessagePlayback& c) { mix.message = std::move(c.ring); },
             },
             command);
}

// Commands go before audio, one per pass, so those already queued are all applied before the next
// frame is taken.
Pass run_pass(Pipeline& p) {
  if (!p.running->load()) return Pass::Ended;
  if (auto c = p.commands.try_recv()) {
    apply_command(p, std::move(*c));
    return Pass::Command;
  }
  if (!next_frame(p)) {
    if (!p.running->load()) return Pass::Ended;
    p.clock->park(PARK);
    // The flag is read again because it may have been cleared during the park, as happens when a
    // call is torn down.
    return p.running->load() ? Pass::Parked : Pass::Ended;
  }
  // One reading serves the gap, the output and the drift law, so all three judge the tick by the
  // same instant.
  const auto now = p.clock->now();
  note_gap(p, now);
  {
    // Covers the frame's work only; commands and parking stay outside it.
    RealtimeSection realtime;
    auto ok = process_frame(p);
    echo_after_tick(p);
    if (!ok) {
      log::error(DEVICE_TARGET, "audio pipeline failed; stopping",
                 {{"error", ok.error().message()}});
      // Set before `running` is cleared, so the counters tell a failure from an ordinary stop.
      p.stats->device_failed.store(true, std::memory_order_relaxed);
      p.running->store(false);
      return Pass::Ended;
    }
    write_output(p, now);
    // Comes after the write so that the fill includes this frame; the new ratio takes effect with
    // the next one.
    drift_law(p, now);
  }
  ++p.ticks;
  p.previous_tick = now;
  return p.running->load() ? Pass::Tick : Pass::Ended;
}

void run(Pipeline& p) {
  while (run_pass(p) != Pass::Ended) {
  }
}

// The clock is borrowed and must outlive the pipeline.
std::expected<std::unique_ptr<Pipeline>, device::AudioError> build_pipeline(PipelineParts parts,
                                                                            PipelineClock* clock) {
  auto chain = build_microphone_chain(parts.settings, parts.stats);
  if (!chain) return std::unexpected(device::AudioError::from_opus(chain.error()));
  auto p = std::make_unique<Pipeline>(Pipeline{
      .jitter_mode = parts.settings.jitter_mode,
      .drift = parts.drift,
      .commands = std::move(parts.commands),
      .chain = std::move(*chain),
      .mix = {},
      .outgoing = std::move(parts.outgoing),
      .send_wake = std::move(parts.send_wake),
      .output_resampler = std::move(parts.output_resampler),
      .source = std::move(parts.source),
      .running = std::move(parts.running),
      .stats = parts.stats,
      .output = std::move(parts.output),
      .mic_rate = parts.mic_rate,
      .output_rate = parts.output_rate,
      .clock = clock,
      .played = std::move(parts.played),
      .ticks = 0,
      .previous_tick = std::nullopt,
      .mic_frame = {},
      .out_frame = {},
      .played_frame = {},
      .scratch = {},
  });
  PlaybackMix& mix = p->mix;
  mix.stats = parts.stats;
  mix.normalize = parts.settings.normalize;
  mix.global_mode = parts.settings.leveling;
  set_mix_tuning(mix, parts.settings.tuning);
  // Sized once for the largest frame of any rate in use, with double room, so that the loop can
  // take its pieces from it without allocating.
  p->scratch.assign(
      2 * std::max<std::size_t>({FRAME_SAMPLES, frame_of(p->mic_rate), frame_of(p->output_rate)}),
      0.0f);

  // The loopback uses the same kind of ring as a call, so a monitor runs through the encoder, the
  // jitter buffer and the mix as a friend's voice does.
  if (!p->outgoing) {
    // A monitor: its own packets come back to it as friend 0.
    auto [producer, consumer] = packet::PacketRing::create();
    p->outgoing.emplace(std::move(producer));
    auto loopback = FriendVoice::create(0, std::move(consumer), p->jitter_mode,
                                        std::make_shared<FriendStats>());
    if (!loopback)
      return std::unexpected(
          device::AudioError::from_opus(opus::OpusError::library(loopback.error())));
    add_friend_to_mix(mix, std::move(*loopback), std::nullopt);
  }

  warm_up_chain(*p->chain);
  for (FriendVoice& f : mix.friends) f.warm_up();
  return p;
}

// The reply is sent once, after building: an error ends the thread at once, and success means that
// the loop is about to start. Later failures show in `device_failed` instead.
void pipeline_thread(PipelineParts parts, std::promise<StartReply> reply, WakeHandle own_wake) {
  auto guard = priority::join_pro_audio();
  // Declared before the pipeline so that it is destroyed after it.
  RealClock clock(std::move(own_wake));
  auto built = build_pipeline(std::move(parts), &clock);
  if (!built) {
    reply.set_value(std::unexpected(built.error()));
    return;
  }
  reply.set_value(Started{guard ? 1u : 0u, guard ? guard->index() : 0u});
  run(**built);
}

// The caller can push at once, before the loop has applied the command; up to 64 packets wait in
// the ring meanwhile.
packet::PacketProducer PipelineHandle::add_friend(uint64_t id, std::shared_ptr<FriendStats> stats,
                                                  std::optional<float> remembered_gain) {
  auto [producer, consumer] = packet::PacketRing::create();
  send(command::AddFriend{remembered_gain,
                          std::make_shared<packet::PacketConsumer>(std::move(consumer)),
                          std::move(stats), id});
  // The move is required: a structured binding is not moved implicitly on return, and the producer
  // cannot be copied.
  return std::move(producer);
}

void PipelineHandle::set_voice_note_tap(std::shared_ptr<SampleProducer> tap) const {
  send(command::VoiceNoteTap{std::move(tap)});
}
void PipelineHandle::set_debug_tap(std::optional<DebugFrameProducer> tap) {
  // No tap is sent as a null pointer, which removes the current one.
  send(command::DebugFrameTap{tap ? std::make_shared<DebugFrameProducer>(std::move(*tap))
                                  : nullptr});
}
void PipelineHandle::set_message_playback(std::shared_ptr<SampleConsumer> ring) const {
  send(command::MessagePlayback{std::move(ring)});
}

}  // namespace zarnu::audio::pipeline
