#include "voice/upkeep/health.hpp"

#include <mutex>

#include "log/log.hpp"
#include "stream/capture/foreground.hpp"
#include "switches/switches.hpp"
#include "text/unicode.hpp"

namespace zarnu::voice::upkeep::health {

namespace {

std::uint64_t growth(const AudioStats& now, const AudioStats& then, std::size_t figure) {
  const auto a = now.figures[figure], b = then.figures[figure];
  return a >= b ? a - b : 0;
}

constexpr auto SILENCE_HINT = std::chrono::seconds(4);
constexpr auto CLIP_WINDOW = std::chrono::seconds(10);
constexpr auto CLIP_HOLD = std::chrono::seconds(60);
constexpr auto STARVE_WINDOW = std::chrono::seconds(60);
constexpr std::uint64_t STARVE_MISSES = 4;
constexpr std::uint64_t LONG_GAP_JUMP = 300;
constexpr std::uint32_t SHORT_SILENCES_GATED = 3;

}  // namespace

Verdict monitor(HealthState& s, const AudioStats& snap, Instant now, bool muted, bool mic_checks,
                const std::function<std::string()>& foreground) {
  Verdict v;
  if (!s.previous || snap.figures[AudioStats::TICKS] < s.previous->figures[AudioStats::TICKS]) {
    const bool shown = s.hint.has_value();
    s = HealthState{};
    s.previous = snap;
    s.previous_at = now;
    s.clip_window_start = s.starve_window_start = now;
    s.clip_window_stats = s.starve_window_stats = snap;
    if (shown) v.hint_changed = true;
    return v;
  }
  const AudioStats prev = *s.previous;
  s.previous = snap;
  s.previous_at = now;

  // Silence.
  if (!mic_checks) {
    s.silence_start.reset();
  } else if (const auto frames = growth(snap, prev, AudioStats::TICKS); frames > 0) {
    if (growth(snap, prev, SILENT_FRAMES) >= frames) {
      if (!s.silence_start) s.silence_start = now;
    } else if (s.silence_start) {
      const bool short_one = now - *s.silence_start < SILENCE_HINT;
      s.silence_start.reset();
      if (short_one && ++s.short_silences >= SHORT_SILENCES_GATED && !s.gated) {
        s.gated = true;
        v.gated_note = true;
      }
    }
  }
  const bool silent =
      !muted && !s.gated && s.silence_start && now - *s.silence_start >= SILENCE_HINT;

  // Clipping, judged over windows of 10 s or more.
  if (now - s.clip_window_start >= CLIP_WINDOW) {
    const auto frames = growth(snap, s.clip_window_stats, AudioStats::TICKS);
    if (mic_checks && !muted && frames > 0) {
      const auto clipped = growth(snap, s.clip_window_stats, CLIPPED_SAMPLES);
      // More than 1 % of the window's samples.
      if (clipped * 100 > frames * SAMPLES_PER_FRAME) s.clipping_until = now + CLIP_HOLD;
    }
    s.clip_window_start = now;
    s.clip_window_stats = snap;
  }
  const bool clipping = !muted && s.clipping_until && now < *s.clipping_until;

  // Starvation, judged per minute.
  if (now - s.starve_window_start >= STARVE_WINDOW) {
    const auto late = growth(snap, s.starve_window_stats, AudioStats::LATE_FRAMES);
    auto gaps = growth(snap, s.starve_window_stats, LONG_GAPS);
    if (gaps > LONG_GAP_JUMP) gaps = 0;  // a jump, not a starving pipeline
    if (late + gaps < STARVE_MISSES) {
      s.starving_minutes = 0;
      s.starving_app.reset();
    } else {
      ++s.starving_minutes;
      std::string app = foreground ? foreground() : std::string("?");
      if (s.starving_minutes >= 2) s.starving_app = app;
      v.starving = StarvingMinute{std::move(app), late, gaps};
    }
    s.starve_window_start = now;
    s.starve_window_stats = snap;
  }

  const bool echo = mic_checks && !muted && snap.mic_hears_speakers;

  std::optional<Hint> hint;
  if (silent)
    hint = Hint{HintKind::SilentMicrophone, std::nullopt};
  else if (echo)
    hint = Hint{HintKind::MicrophoneHearsSpeakers, std::nullopt};
  else if (clipping)
    hint = Hint{HintKind::ClippingMicrophone, std::nullopt};
  else if (s.starving_app)
    hint = Hint{HintKind::StarvedAudio, s.starving_app};

  if (hint != s.hint) {
    s.hint = hint;
    v.hint_changed = true;
    v.hint = hint;
  }
  return v;
}

Verdict monitor(HealthState& state, const AudioStats& snapshot, Instant now, bool muted,
                bool mic_checks) {
  return monitor(state, snapshot, now, muted, mic_checks,
                 [] { return stream::capture::foreground_app(); });
}

std::optional<std::string_view> StallWatch::stalled_source(const AudioStats& snap, Instant now) {
  static constexpr std::array<std::size_t, 3> FIGURES = {
      AudioStats::MIC_CALLBACKS, AudioStats::SPEAKER_CALLBACKS, AudioStats::TICKS};
  static constexpr std::array<std::string_view, 3> NAMES = {"microphone", "speakers",
                                                            "audio pipeline"};
  bool backwards = false;
  for (std::size_t i = 0; i < 3; ++i)
    if (snap.figures[FIGURES[i]] < sources_[i].value) backwards = true;
  if (!started_ || backwards) {
    started_ = true;
    for (std::size_t i = 0; i < 3; ++i) sources_[i] = {snap.figures[FIGURES[i]], now, false};
    return std::nullopt;
  }
  std::optional<std::string_view> named;
  for (std::size_t i = 0; i < 3; ++i) {
    auto& src = sources_[i];
    const auto value = snap.figures[FIGURES[i]];
    if (value > src.value) {
      src.value = value;
      src.grew_at = now;
      src.running = true;
    } else if (src.running && now - src.grew_at >= STALL) {
      src.running = false;
      if (!named) named = NAMES[i];
    }
  }
  return named;
}

bool DevMicFault::apply(AudioStats& snap, Instant now) {
  if (!fault_) return false;
  auto& f = snap.figures;
  if (*fault_ == "clip") {
    f[CLIPPED_SAMPLES] = f[AudioStats::TICKS] * SAMPLES_PER_FRAME / 20;
  } else if (*fault_ == "silent") {
    f[SILENT_FRAMES] = f[AudioStats::TICKS];
  } else if (*fault_ == "starve") {
    starve_extra_ += ++starve_step_;
    f[LONG_GAPS] += starve_extra_;
  } else if (*fault_ == "stall" && !stall_over_) {
    if (!first_applied_) first_applied_ = now;
    auto& speakers = f[AudioStats::SPEAKER_CALLBACKS];
    if (held_speakers_) {
      if (speakers < *held_speakers_) {
        stall_over_ = true;  // a new device
      } else {
        speakers = *held_speakers_;
      }
    } else if (now - *first_applied_ >= std::chrono::seconds(10)) {
      held_speakers_ = speakers;
    }
  }
  return true;
}

bool dev_mic_fault(AudioStats& snapshot, Instant now) {
  static std::mutex mutex;
  static DevMicFault fault(switches::dev_mic());
  std::lock_guard lock(mutex);
  return fault.apply(snapshot, now);
}

bool DevAudioLoss::check(audio::pipeline::PipelineStats& pipeline, Instant now) {
  if (fired_ || !moment_ || now < *moment_) return false;
  fired_ = true;
  pipeline.device_failed.store(true, std::memory_order_release);
  log::warn(TARGET, "ZARNU_DEV_AUDIO_LOSS: the audio streams count as dead");
  return true;
}

bool dev_audio_loss(audio::pipeline::PipelineStats& pipeline, Instant now) {
  static std::mutex mutex;
  static DevAudioLoss loss(switches::dev_audio_loss());
  std::lock_guard lock(mutex);
  return loss.check(pipeline, now);
}

std::string hint_title(const Hint& hint) {
  switch (hint.kind) {
    case HintKind::SilentMicrophone:
      return "Your mic sends only silence";
    case HintKind::ClippingMicrophone:
      return "Your mic is too loud in the system's sound settings";
    case HintKind::StarvedAudio:
      return "Your PC is starving Zarnu's audio";
    case HintKind::MicrophoneHearsSpeakers:
      return "Your microphone hears your speakers";
  }
  return {};
}

std::string hint_text(const Hint& hint) {
  switch (hint.kind) {
    case HintKind::SilentMicrophone:
      return "Zarnu gets nothing but silence from your microphone, so friends hear nothing. "
             "Check the mute switch on your headset or its cable, and your system's sound "
             "settings.";
    case HintKind::ClippingMicrophone:
      return "Your microphone is distorted before Zarnu gets it. Lower its level in your "
             "system's sound settings (around 70–80 % is usually right).";
    case HintKind::StarvedAudio: {
      const std::string app = hint.app.value_or("?");
      if (app == "?" || app == "Zarnu")
        return "Zarnu's audio misses its turn several times a minute, so friends may hear you "
               "break up. Capping a game's frame rate or closing busy background apps helps.";
      return "Zarnu's audio misses its turn several times a minute while " + app +
             " is in front, so friends may hear you break up. Capping the game's frame rate or "
             "closing busy background apps helps.";
    }
    case HintKind::MicrophoneHearsSpeakers:
      return "Your microphone picks up what your speakers play, and Zarnu cannot take enough "
             "of it out, so friends hear themselves back. Use headphones or push to talk.";
  }
  return {};
}

std::string_view hint_log_name(const Hint& hint) {
  return commands::hint_log_name(hint.kind);
}

}  // namespace zarnu::voice::upkeep::health

namespace zarnu::voice::upkeep::reopen {

std::string mic_failed_text(std::string_view error) {
  const std::string valid = text::to_valid_utf8(error);
  std::string_view trimmed = text::trim(valid);
  std::string cut(trimmed.substr(0, text::prefix_bytes(trimmed, 120)));
  if (cut.size() < trimmed.size()) cut += "…";
  return "You hear the call, but your microphone did not open (" + cut +
         "). Zarnu keeps trying and switches to it as soon as it works: plug one in, or check "
         "your system's sound settings.";
}

}  // namespace zarnu::voice::upkeep::reopen
