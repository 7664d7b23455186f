/*
 * Turns each microphone frame into an encoded voice packet, or into nothing when the send gate is
 * closed. The speaker output enters through set_reference and feeds the echo detector and the
 * canceller; process_microphone then runs the microphone frame through the stages in a fixed
 * order, all working in place on one work buffer. A MicrophoneChain holds all state between
 * frames, and measurements leave through the shared stats and the optional taps. Filtering and
 * measuring go on while nothing is sent, so the gate comes last, just before the encoder.
 */
#include "audio/microphone_chain.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "audio/dynamics_level.hpp"
#include "audio/echo_guard.hpp"
#include "log/log.hpp"

namespace zarnu::audio::pipeline {
namespace {

constexpr std::string_view TARGET = "zarnu_client::audio::pipeline";

float clamped_level_db(std::span<const float> x) {
  return dynamics::frame_level_db(x);
}

// Only the exact value "1" switches the suppressor off; an unset variable or any other text leaves
// it on.
bool residual_enabled_from_env() {
  const char* v = std::getenv("ZARNU_NO_RESIDUAL");
  return !(v && std::strcmp(v, "1") == 0);
}

// The loop is bounded by the output, so the input must hold at least 480 samples.
void fill_i16(std::span<const float> in, std::array<int16_t, 480>& out) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = to_record_i16(in[i]);
}

void sine_220(Frame& f) {
  for (std::size_t i = 0; i < f.size(); ++i)
    f[i] = 0.2f *
           std::sin(2.0f * std::numbers::pi_v<float> * 220.0f * static_cast<float>(i) / 48000.0f);
}

// The canceller's delay follows the echo lag when it leaves the canceller's reach. A
// canceller that removes 10 dB has the echo in reach whatever the lag reads (a periodic
// far end fools the level correlation), and a move would throw its filter away.
void follow_echo_lag(MicrophoneChain& c) {
  if (c.canceller.removes_echo()) return;
  const uint32_t lag = c.detector.canceller_lag();
  const uint32_t d = c.canceller.delay();
  // The delay stays put while the lag lies within d to d + 25. With d = 0, a lag of 40 moves it to
  // 30, leaving 10 below the lag; with d = 30, a lag of 12 moves it to 0. The subtraction cannot
  // wrap, since it is reached only from a lag of 26 up.
  if (lag >= d && lag + 5 <= d + 30) return;
  uint32_t next = lag + 5 < 31 ? 0 : lag - 10;
  next = std::min<uint32_t>(next, aec::EchoCanceller::MAX_DELAY);
  // At the MAX_DELAY cap the lag can stay out of range frame after frame; this check keeps the
  // same delay from being set again each time.
  if (next != d) c.canceller.set_delay(next);
}

}  // namespace

// Linear up to 0.5, then an exponential bend towards 1 that starts with slope 1, so the two parts
// join without a kink. A scaled value of 1.0 comes out as about 0.816, and the sign is kept.
float apply_mic_gain(float gain, float x) {
  const float y = gain * x;
  const float a = std::fabs(y);
  if (a <= 0.5f) return y;
  return std::copysign(0.5f + 0.5f * (1.0f - std::exp(-2.0f * (a - 0.5f))), y);
}

// The encoder is made first, so its failure returns before a chain exists. The stats pointer must
// not be null: process_microphone dereferences it without a check.
std::expected<std::unique_ptr<MicrophoneChain>, opus::OpusError> build_microphone_chain(
    const PipelineSettings& s, std::shared_ptr<PipelineStats> stats) {
  auto encoder = opus::Encoder::voice(static_cast<int32_t>(s.bitrate));
  if (!encoder) return std::unexpected(encoder.error());
  auto chain = std::unique_ptr<MicrophoneChain>(new MicrophoneChain{
      .canceller = {},
      .residual = {},
      .residual_enabled = residual_enabled_from_env(),
      .residual_active = false,
      .noise = {},
      .detector = echo::EchoPathDetector(s.assume_echo),
      .auto_gain_stage = {},
      .compressor = dynamics::Compressor(s.compressor),
      .limiter = dynamics::Limiter(MIC_LIMITER_CEILING_DB),
      .high_pass = {},
      .denoise = s.denoise,
      .auto_gain = s.auto_gain,
      .echo_guard = s.echo_guard,
      .echo_canceller = s.echo_canceller,
      .silenced = false,
      .vad = s.vad,
      .hold = 0,
      .gain = 1.0f,
      .guard_db = 0.0f,
      .hears_counter = 0,
      .hears_verdict = false,
      .encoder = std::move(*encoder),
      .packet = {},
      .packet_limit = opus::MAX_VOICE_PACKET,
      .seq = 0,
      .work = {},
      .before = {},
      .echo_estimate = {},
      .raw = {},
      .reference = {},
      .reference_db = -60.0f,
      .debug = {},
      .voice_note_tap = nullptr,
      .debug_tap = std::nullopt,
      .stats = std::move(stats),
  });
  return chain;
}

// The encoded tone is thrown away and errors are ignored. The encoder's state moves on, but seq
// does not, so the first real packet still has number 0.
void warm_up_chain(MicrophoneChain& c) {
  c.noise.warm_up();
  Frame tone;
  sine_220(tone);
  std::array<uint8_t, opus::MAX_VOICE_PACKET> scratch{};
  for (int i = 0; i < 20; ++i) (void)c.encoder.encode(tone, scratch);
}

// process_microphone uses the level and samples of the latest call; before the first one, the
// level stands at -60 dB.
void set_reference(MicrophoneChain& c, std::span<const float, FRAME_SAMPLES> output) {
  c.reference_db = clamped_level_db(output);
  c.detector.push_far(c.reference_db);
  std::copy(output.begin(), output.end(), c.reference.begin());
  c.canceller.push_far(output);
}

// The canceller's near-talk verdict can veto the detector only while cancelling is on, because
// otherwise the canceller is not processing microphone frames.
bool far_only(const MicrophoneChain& c) {
  const bool cancelling = c.echo_guard && c.echo_canceller;
  return c.detector.far_only() && !(cancelling && c.canceller.near_talk());
}

// Rewrites the frame in place and returns whether the canceller ran, which the later reduction and
// verdict steps need.
bool cancel_echo(MicrophoneChain& c, std::span<float, FRAME_SAMPLES> frame) {
  // 2. High-pass.
  c.high_pass.process(frame);

  // 3. Canceller and residual suppressor.
  std::copy(frame.begin(), frame.end(), c.before.begin());
  const bool cancelling = c.echo_guard && c.echo_canceller;
  if (cancelling) {
    c.canceller.process(frame);
    if (!c.residual_enabled) {
      if (c.residual_active) {
        c.residual.reset();
        c.residual_active = false;
      }
    } else {
      // Also while the canceller is young: the suppressor then holds the echo down by the
      // far end alone.
      const bool converged = c.canceller.converged();
      // residual_active remembers the last converged state, not whether the suppressor runs. A
      // change in either direction makes the suppressor relearn, once per change.
      if (converged != c.residual_active) {
        c.residual.relearn();
        c.residual_active = converged;
      }
      // What the canceller took away is its echo estimate: 0.30 before and 0.05 after gives 0.25.
      for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) c.echo_estimate[i] = c.before[i] - frame[i];
      const float share =
          c.canceller.proving() ? static_cast<float>(1.0 / c.canceller.fit_ratio()) : 0.0f;
      // The share is the inverse of the fit ratio, so a ratio of 4 gives 0.25; it is 0 while the
      // canceller is not proving.
      c.residual.push_far(c.canceller.far_frame(), share);
      c.residual.process(frame, c.echo_estimate, far_only(c), c.canceller.far_active());
    }
  }

  return cancelling;
}

// Runs after cancel_echo in the same frame, so a delay moved here first matters for the next
// frame.
bool track_echo_path(MicrophoneChain& c, float mic_db) {
  const bool echo_path = c.detector.update(mic_db);
  if (echo_path && c.echo_guard && c.echo_canceller) follow_echo_lag(c);
  return echo_path;
}

// An empty optional means the frame was gated, not that it failed. The returned bytes point into
// c.packet, so they must be used before the next call encodes over them.
std::expected<std::optional<MicPacket>, opus::OpusError> process_microphone(
    MicrophoneChain& c, std::span<const float, FRAME_SAMPLES> mic) {
  PipelineStats& st = *c.stats;
  const bool tapping = c.debug_tap.has_value();

  // 1. Raw checks.
  std::copy(mic.begin(), mic.end(), c.raw.begin());
  // raw keeps the cleaned but unprocessed input, which the detector and the debug record need
  // after work has been changed.
  sanitize(std::span<float>(c.raw));
  std::copy(c.raw.begin(), c.raw.end(), c.work.begin());
  bool all_zero = true;
  uint64_t clipped = 0;
  for (float x : c.raw) {
    if (x != 0.0f) all_zero = false;
    if (std::fabs(x) >= 0.999f) ++clipped;
  }
  if (all_zero) bump(st.silent_mic_frames);
  if (clipped) bump(st.clipped_samples, clipped);

  // 2, 3. High-pass, canceller and residual suppressor.
  const bool cancelling = cancel_echo(c, c.work);

  // 4, 5. Canceller output.
  const float out_db = clamped_level_db(c.work);
  // Captured now because the later stages overwrite work.
  if (tapping) fill_i16(c.work, c.debug.canceller_output);

  // 6. Noise filter.
  float p = 1.0f;
  // Without the noise filter p stays 1, so a voice gate with a threshold up to 1 lets every frame
  // through.
  if (c.denoise) p = denoise_frame(c.noise, c.work);

  // 7. Echo-path detector, on the raw microphone level: after the canceller the echo is
  // gone once the canceller works, and the detector would lose its lock.
  const float mic_db = clamped_level_db(c.raw);
  const bool echo_path = track_echo_path(c, mic_db);

  // 8. Auto gain.
  const float g = c.auto_gain_stage.fixed_step(c.work, c.denoise, p, c.echo_guard && echo_path);
  // The step above runs even with auto gain off; the switch only decides whether its gain is
  // applied.
  if (c.auto_gain && g != 1.0f)
    for (float& x : c.work) x *= g;

  // 9. Compressor.
  c.compressor.process(c.work);

  // 10.
  st.voice_probability.store(p, std::memory_order_relaxed);
  st.mic_gain_db.store(c.auto_gain ? c.auto_gain_stage.gain_db() : 0.0f, std::memory_order_relaxed);

  // 11. Microphone gain with soft clip.
  if (c.gain != 1.0f)
    for (float& x : c.work) x = apply_mic_gain(c.gain, x);

  // 12. Limiter.
  c.limiter.process(c.work);

  // 13. Echo guard.
  const bool ducking = c.echo_guard && far_only(c);
  echo::echo_guard_ramp(c.guard_db, c.work, ducking);

  // 14.
  const echo::Analysis& last = c.detector.last_analysis();
  st.echo_path.store(echo_path, std::memory_order_relaxed);
  st.echo_delay_ms.store(c.detector.echo_delay_ms(), std::memory_order_relaxed);
  st.echo_correlation.store(last.correlation, std::memory_order_relaxed);
  st.echo_guard_db.store(c.guard_db, std::memory_order_relaxed);

  // 15. Echo reduction.
  float reduction = 0.0f;
  if (cancelling && c.canceller.converged()) {
    const auto e = c.canceller.erle_stats();
    // Both energies must be positive before the ratio and logarithm are taken. A ratio of 100
    // reads as 20 dB, and an output louder than the microphone reads as 0.
    if (e.microphone > 0.0 && e.output > 0.0)
      reduction = static_cast<float>(std::max(0.0, 10.0 * std::log10(e.microphone / e.output)));
  }
  st.erle_db.store(reduction, std::memory_order_relaxed);

  // 16. Microphone-hears-speakers verdict.
  const bool far = c.canceller.far_active() || c.reference_db > -60.0f;
  const bool moving = last.spread >= 6.0f && last.changes >= 10;
  const bool evidence = echo_path || (moving && far && last.correlation >= 0.4f);
  // Evidence does not count while the canceller removes 10 dB or more. The counter stops at
  // VERDICT_ON, so a long run of evidence does not delay the way back.
  if (evidence && (!cancelling || reduction < 10.0f)) {
    if (c.hears_counter < VERDICT_ON) ++c.hears_counter;
  } else if (c.hears_counter > 0) {
    --c.hears_counter;
  }
  if (c.hears_counter >= VERDICT_ON) c.hears_verdict = true;
  // Between the two limits the verdict keeps its last value, so it does not flicker when evidence
  // comes and goes.
  if (c.hears_counter <= VERDICT_OFF) c.hears_verdict = false;
  st.mic_hears_speakers.store(c.hears_verdict, std::memory_order_relaxed);

  // 17. Debug record.
  if (tapping) {
    DebugFrame& d = c.debug;
    fill_i16(c.raw, d.microphone);
    fill_i16(c.reference, d.reference);
    d.r = last.correlation;
    d.erle_db = reduction;
    d.mic_db = mic_db;
    d.ref_db = c.reference_db;
    d.out_db = out_db;
    // Lag and delay are stored in one byte each, so larger values are capped at 255 instead of
    // wrapping.
    d.lag = static_cast<uint8_t>(std::min<uint32_t>(last.lag, 255));
    d.bulk = static_cast<uint8_t>(std::min<uint32_t>(c.canceller.delay(), 255));
    d.moving = moving;
    d.leaking = echo_path;
    d.ducking = ducking;
    d.cancelling = cancelling;
    d.far = far;
    d.muted = c.silenced;
    d.unremoved = c.hears_verdict;
    if (!c.debug_tap->push_one(d)) bump(st.debug_frames_dropped);
  }

  // 18.
  st.mic_peak.store(peak(c.work), std::memory_order_relaxed);

  // 19. Voice-note tap.
  if (c.voice_note_tap) {
    // The tap may accept only part of the frame; the remainder is counted as dropped and not
    // retried.
    const std::size_t n = c.voice_note_tap->push(std::span<const float>(c.work));
    if (n < FRAME_SAMPLES) bump(st.note_samples_dropped, FRAME_SAMPLES - n);
  }

  // 20. Sequence number.
  const uint16_t s = c.seq;
  // The number advances before the gate, so unsent frames leave gaps and it keeps counting
  // captured frames. It wraps from 65535 to 0.
  c.seq = static_cast<uint16_t>(c.seq + 1);

  // 21. Send gate.
  if (c.silenced) {
    bump(st.frames_not_sent);
    return std::nullopt;
  }
  if (c.vad.on) {
    // A voiced frame refills the hold, and each quieter one spends a step. With hold_frames = 3,
    // three quiet frames are still sent and the fourth is not.
    if (p >= c.vad.threshold) {
      c.hold = c.vad.hold_frames;
    } else if (c.hold == 0) {
      bump(st.frames_not_sent);
      return std::nullopt;
    } else {
      --c.hold;
    }
  }

  // 22. Encode.
  auto n = c.encoder.encode(
      std::span<const float>(c.work),
      std::span<uint8_t>(c.packet.data(), std::min(c.packet_limit, c.packet.size())));
  if (!n) return std::unexpected(n.error());
  if (*n > opus::MAX_VOICE_PACKET) return std::unexpected(opus::OpusError::packet_too_large());
  bump(st.bytes_encoded, *n);
  return MicPacket{s, std::span<const uint8_t>(c.packet.data(), *n)};
}

// A refusal is only logged; the caller gets no result and the chain carries on.
void set_bitrate(MicrophoneChain& c, int32_t bits_per_second) {
  if (auto r = c.encoder.set_bitrate(bits_per_second); !r)
    log::warn(TARGET, "could not set the encoder's bitrate",
              {{"error", r.error().message()}, {"bits_per_second", bits_per_second}});
}

void set_loss_protection(MicrophoneChain& c, uint8_t percent) {
  if (auto r = c.encoder.set_packet_loss(percent); !r)
    log::warn(TARGET, "could not set the encoder's loss protection",
              {{"error", r.error().message()}, {"perc", static_cast<unsigned>(percent)}});
}

void set_echo_guard(MicrophoneChain& c, bool on) {
  // Only the change from off to on resets the canceller, which processed no microphone frames in
  // between; repeating "on" keeps what it has learned.
  if (on && !c.echo_guard) c.canceller.reset();
  c.echo_guard = on;
}

void set_compressor(MicrophoneChain& c, dynamics::CompressorMode mode) {
  c.compressor.set_mode(mode);
}

}  // namespace zarnu::audio::pipeline
