#include "audio/playback_mix.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zarnu::audio::pipeline {
namespace {

void store_jitter_counters(const FriendVoice& f) {
  const jitter::JitterCounters& c = f.jitter.counters();
  FriendStats& s = *f.stats;
  s.lost.store(c.lost, std::memory_order_relaxed);
  s.late.store(c.late, std::memory_order_relaxed);
  s.duplicates.store(c.duplicates, std::memory_order_relaxed);
  s.resets.store(c.resets, std::memory_order_relaxed);
  s.reanchors.store(c.reanchors, std::memory_order_relaxed);
  s.buffered.store(f.jitter.buffered(), std::memory_order_relaxed);
  s.target.store(f.jitter.target(), std::memory_order_relaxed);
  s.stretches.store(c.stretches, std::memory_order_relaxed);
  s.skips.store(c.skips, std::memory_order_relaxed);
}

void apply_tuning(FriendVoice& f, const dynamics::Tuning& t) {
  f.auto_gain.set_tuning(t.target_dbfs, t.max_correction_db, t.slew_db_per_s);
  f.leveler.set_reference(t.target_dbfs);
}

}  // namespace

std::expected<FriendVoice, int32_t> FriendVoice::create(uint64_t id, packet::PacketConsumer ring,
                                                        jitter::JitterMode mode,
                                                        std::shared_ptr<FriendStats> stats) {
  auto decoder = opus::Decoder::create(1);
  if (!decoder)
    return std::unexpected(decoder.error().code != 0 ? decoder.error().code : opus::ALLOC_FAIL);
  return FriendVoice{
      .id = id,
      .jitter = jitter::JitterBuffer::create(mode, JITTER_CAPACITY),
      .auto_gain = {},
      .leveler = dynamics::Leveler(dynamics::LevelingMode::Off, -20.0f),
      .decoder = std::move(*decoder),
      .stats = std::move(stats),
      .ring = std::move(ring),
  };
}

void FriendVoice::warm_up() {
  auto encoder = opus::Encoder::voice(64000);
  if (!encoder) return;
  Frame tone;
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.2f * std::sin(2.0f * std::numbers::pi_v<float> * 220.0f * static_cast<float>(i) /
                              48000.0f);
  std::array<uint8_t, opus::MAX_VOICE_PACKET> packet{};
  for (int i = 1; i <= 10; ++i) {
    if (auto n = encoder->encode(tone, packet); n && *n <= packet.size())
      (void)decoder.decode(std::span<const uint8_t>(packet.data(), *n), frame);
    if (i % 3 == 1) (void)decoder.decode({}, frame);
  }
  if (auto fresh = opus::Decoder::create(1)) decoder = std::move(*fresh);
  frame.fill(0.0f);
}

void FriendVoice::set_effective_mode() {
  effective_mode = own_mode == 255 ? global_mode : static_cast<dynamics::LevelingMode>(own_mode);
  leveler.set_mode(effective_mode);
}

PlaybackMix::PlaybackMix() : limiter(tuning.limiter_ceiling_dbfs) {
  friends.reserve(FRIEND_ROOM);
}

FriendVoice* find_friend(PlaybackMix& mix, uint64_t id) {
  for (FriendVoice& f : mix.friends)
    if (f.id == id) return &f;
  return nullptr;
}

void remove_friend(PlaybackMix& mix, uint64_t id) {
  auto it = std::find_if(mix.friends.begin(), mix.friends.end(),
                         [&](const FriendVoice& f) { return f.id == id; });
  if (it != mix.friends.end()) mix.friends.erase(it);
  if (mix.stats) mix.stats->friends.store(mix.friends.size(), std::memory_order_relaxed);
}

void add_friend_to_mix(PlaybackMix& mix, FriendVoice f, std::optional<float> remembered_gain) {
  auto it = std::find_if(mix.friends.begin(), mix.friends.end(),
                         [&](const FriendVoice& v) { return v.id == f.id; });
  if (it != mix.friends.end()) mix.friends.erase(it);
  f.normalize = mix.normalize;
  apply_tuning(f, mix.tuning);
  f.global_mode = mix.global_mode;
  f.set_effective_mode();
  if (remembered_gain) {
    if (std::isfinite(*remembered_gain)) {
      const float m = f.auto_gain.max_correction();
      f.auto_gain.set_gain(std::clamp(*remembered_gain, -m, m));
    }
    f.stats->gain_db.store(f.normalize ? f.auto_gain.gain_db() : 0.0f, std::memory_order_relaxed);
  }
  mix.friends.push_back(std::move(f));
  if (mix.stats) mix.stats->friends.store(mix.friends.size(), std::memory_order_relaxed);
}

void set_mix_tuning(PlaybackMix& mix, const dynamics::Tuning& tuning) {
  mix.tuning = dynamics::clamp_tuning(tuning);
  mix.limiter.set_ceiling(mix.tuning.limiter_ceiling_dbfs);
  for (FriendVoice& f : mix.friends) apply_tuning(f, mix.tuning);
}

void set_leveler_all(PlaybackMix& mix, dynamics::LevelingMode mode) {
  mix.global_mode = mode;
  for (FriendVoice& f : mix.friends) {
    f.global_mode = mode;
    f.set_effective_mode();
  }
}

void set_normalize(PlaybackMix& mix, bool on) {
  mix.normalize = on;
  for (FriendVoice& f : mix.friends) f.normalize = on;
}

void mix_friends(PlaybackMix& mix, std::span<float, FRAME_SAMPLES> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  PipelineStats* ps = mix.stats.get();
  for (FriendVoice& f : mix.friends) {
    FriendStats& s = *f.stats;
    f.jitter.set_floor(static_cast<uint32_t>(std::min<uint64_t>(
        s.floor.load(std::memory_order_relaxed), jitter::JitterBuffer::MAX_FLOOR)));
    while (auto p = f.ring.pop()) f.jitter.push(p->seq, p->payload());

    const uint64_t rejected_before = f.decoder.rejected();
    const jitter::JitterPop pop = f.jitter.pop();
    switch (pop.kind) {
      case jitter::JitterPop::Kind::Wait:
        f.jitter.set_quiet(true);
        s.peak.store(0.0f, std::memory_order_relaxed);
        store_jitter_counters(f);
        continue;
      case jitter::JitterPop::Kind::Packet:
        f.decoder.decode_or_conceal(pop.bytes, f.frame);
        bump(s.decoded);
        break;
      case jitter::JitterPop::Kind::Conceal:
        f.decoder.decode_or_conceal({}, f.frame);
        bump(s.concealed);
        if (ps) bump(ps->frames_concealed);
        break;
      case jitter::JitterPop::Kind::Fec:
        f.decoder.decode_fec_or_conceal(pop.bytes, f.frame);
        bump(s.concealed);
        bump(s.fec_rebuilt);
        if (ps) bump(ps->frames_concealed);
        break;
    }
    if (const uint64_t r = f.decoder.rejected() - rejected_before) {
      bump(s.rejected, r);
      if (ps) bump(ps->packets_rejected, r);
    }

    const float decoded_peak = peak(f.frame);
    f.jitter.set_quiet(decoded_peak < 0.003f);
    const float g = f.normalize ? f.auto_gain.step(f.frame) : 1.0f;
    if (f.effective_mode == dynamics::LevelingMode::Off) {
      const float k = f.volume * g;
      for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) out[i] += f.frame[i] * k;
      s.peak.store(decoded_peak * g, std::memory_order_relaxed);
    } else {
      for (float& x : f.frame) x *= g;
      f.leveler.process(f.frame);
      const float reduction = std::max(-f.leveler.gain_db(), 0.0f) * 100.0f;
      const auto hundredths = static_cast<uint32_t>(std::lround(reduction));
      if (hundredths > 0) atomic_max(s.leveler_reduction, hundredths);
      for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) out[i] += f.frame[i] * f.volume;
      s.peak.store(peak(f.frame), std::memory_order_relaxed);
    }
    s.gain_db.store(f.normalize ? f.auto_gain.gain_db() : 0.0f, std::memory_order_relaxed);
    store_jitter_counters(f);
  }

  if (mix.deafened) std::fill(out.begin(), out.end(), 0.0f);
  mix.cues.render(out);
  if (mix.message) {
    const std::size_t n = mix.message->pop(mix.message_buffer);
    for (std::size_t i = 0; i < n; ++i) out[i] += mix.message_buffer[i];
  }
  if (mix.tone_frames > 0) {
    --mix.tone_frames;
    for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
      const float n = static_cast<float>(mix.tone_position + i);
      out[i] += 0.1f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * n / 48000.0f);
    }
    mix.tone_position += FRAME_SAMPLES;
  }
  if (mix.output_gain != 1.0f)
    for (float& x : out) x *= mix.output_gain;
  mix.limiter.process(out);
  if (ps) ps->output_peak.store(peak(out), std::memory_order_relaxed);
}

}  // namespace zarnu::audio::pipeline
