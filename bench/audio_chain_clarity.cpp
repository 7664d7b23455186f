// Clarity of the voice path, offline: espeak-ng speech through the microphone chain (its
// stages one by one off), the encoder, the friend's jitter buffer and the playback mix,
// and the output resampler under drift control. The figure is the SNR after the best
// linear filter per 0.2 s of speech (median), beside the plain Opus encode and decode of
// the same speech with the same encoder set-up as the reference, in the same run. A path
// that should not cost clarity has the goal "within 0.5 dB of the reference"; the level
// stages (compressor, auto gain) are reported with their cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/dynamics_limiter.hpp"
#include "audio/frame.hpp"
#include "audio/high_pass.hpp"
#include "audio/microphone_chain.hpp"
#include "audio/opus.hpp"
#include "audio/packet_ring.hpp"
#include "audio/pipeline_settings.hpp"
#include "audio/pipeline_stats.hpp"
#include "audio/playback_mix.hpp"
#include "audio/resampler.hpp"
#include "speech.hpp"

namespace {

using namespace zarnu::audio;

constexpr uint32_t RATE = 48000;
constexpr std::size_t SECONDS = 20;
constexpr std::size_t SAMPLES = SECONDS * RATE;
constexpr std::size_t WINDOW = RATE / 5;  // 0.2 s
constexpr std::size_t TAPS = 96;
constexpr std::size_t MAX_LAG = RATE / 10;  // 100 ms

// Sentences with 150 ms pauses, -22 dBFS RMS while voiced, repeated to SAMPLES.
const std::vector<float>& talker() {
  static const std::vector<float> out = [] {
    const char* lines[] = {
        "The quick brown fox jumps over the lazy dog near the river bank.",
        "Please bring the blue folder to the meeting room before noon.",
        "We measured the delay from the mouth to the ear on a quiet machine.",
        "Seven silver spoons were found under the old wooden table.",
    };
    std::vector<float> s;
    for (const char* l : lines) {
      auto v = zarnu::bench::speak("en", l);
      s.insert(s.end(), v.begin(), v.end());
      s.insert(s.end(), RATE * 15 / 100, 0.0f);
    }
    std::vector<float> o(SAMPLES, 0.0f);
    if (s.size() < RATE) return o;
    for (std::size_t i = 0; i < SAMPLES; ++i) o[i] = s[i % s.size()];
    double sum = 0.0;
    std::size_t n = 0;
    for (float x : o)
      if (std::fabs(x) > 0.01f) sum += x * x, ++n;
    const double g = 0.08 / std::sqrt(sum / static_cast<double>(std::max<std::size_t>(n, 1)));
    for (float& x : o) x = static_cast<float>(x * g);
    return o;
  }();
  return out;
}

double dot(const float* a, const float* b, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

// The lag (samples, 0..MAX_LAG) at which y best matches x, over the whole signal.
std::size_t overall_lag(const std::vector<float>& x, const std::vector<float>& y) {
  const std::size_t from = RATE, n = 4 * RATE;
  std::size_t best = 0;
  double best_v = -1.0;
  for (std::size_t lag = 0; lag <= MAX_LAG; ++lag) {
    const double v = std::fabs(dot(&x[from], &y[from + lag], n));
    if (v > best_v) best_v = v, best = lag;
  }
  return best;
}

// SNR of y against the best linear filter of x (TAPS taps centred on the alignment; normal
// equations from the window's own correlations), in dB.
double best_filter_snr(const float* x, const float* y, std::size_t n) {
  constexpr std::size_t H = TAPS / 2;
  // Rows t = H .. n - H: y[t] ~ sum_k h[k] x[t + k - H].
  const std::size_t rows = n - 2 * H;
  std::vector<double> r(TAPS * TAPS), c(TAPS), h(TAPS);
  for (std::size_t i = 0; i < TAPS; ++i) {
    c[i] = dot(x + i, y + H, rows);
    for (std::size_t j = i; j < TAPS; ++j) r[i * TAPS + j] = r[j * TAPS + i] = dot(x + i, x + j, rows);
  }
  for (std::size_t i = 0; i < TAPS; ++i) r[i * TAPS + i] += 1e-9;
  // Cholesky.
  for (std::size_t j = 0; j < TAPS; ++j) {
    double d = r[j * TAPS + j];
    for (std::size_t k = 0; k < j; ++k) d -= r[j * TAPS + k] * r[j * TAPS + k];
    d = std::sqrt(std::max(d, 1e-18));
    r[j * TAPS + j] = d;
    for (std::size_t i = j + 1; i < TAPS; ++i) {
      double s = r[i * TAPS + j];
      for (std::size_t k = 0; k < j; ++k) s -= r[i * TAPS + k] * r[j * TAPS + k];
      r[i * TAPS + j] = s / d;
    }
  }
  for (std::size_t i = 0; i < TAPS; ++i) {
    double s = c[i];
    for (std::size_t k = 0; k < i; ++k) s -= r[i * TAPS + k] * h[k];
    h[i] = s / r[i * TAPS + i];
  }
  for (std::size_t i = TAPS; i-- > 0;) {
    double s = h[i];
    for (std::size_t k = i + 1; k < TAPS; ++k) s -= r[k * TAPS + i] * h[k];
    h[i] = s / r[i * TAPS + i];
  }
  double fit_e = 0.0, noise = 0.0;
  for (std::size_t t = 0; t < rows; ++t) {
    double f = 0.0;
    for (std::size_t k = 0; k < TAPS; ++k) f += h[k] * x[t + k];
    const double e = y[t + H] - f;
    fit_e += f * f;
    noise += e * e;
  }
  return 10.0 * std::log10(fit_e / std::max(noise, 1e-20));
}

// Median SNR over the windows where the talker speaks, each window at its own best lag
// within 1 ms of the overall one. The first two seconds (warm-up) are left out.
double clarity(const std::vector<float>& x, const std::vector<float>& y) {
  const std::size_t lag = overall_lag(x, y);
  const std::size_t search = RATE / 1000;
  std::vector<double> snr;
  for (std::size_t a = 2 * RATE; a + WINDOW + lag + search < SAMPLES; a += WINDOW) {
    if (std::sqrt(dot(&x[a], &x[a], WINDOW) / WINDOW) < 0.01) continue;
    std::size_t best = lag;
    double best_v = -1.0;
    for (std::size_t l = lag > search ? lag - search : 0; l <= lag + search; ++l) {
      const double v = std::fabs(dot(&x[a], &y[a + l], WINDOW));
      if (v > best_v) best_v = v, best = l;
    }
    snr.push_back(best_filter_snr(&x[a], &y[a + best], WINDOW));
  }
  if (snr.empty()) return NAN;
  std::sort(snr.begin(), snr.end());
  return snr[snr.size() / 2];
}

using Packets = std::vector<std::vector<uint8_t>>;  // one per frame; empty: not sent

// The plain encoder with the call voice set-up.
Packets encode_plain(const std::vector<float>& x, int loss = 10) {
  auto enc = opus::Encoder::voice(64000);
  if (loss != 10) {
    (void)enc->set_packet_loss(static_cast<uint8_t>(loss));
    (void)enc->set_inband_fec(loss > 0);
  }
  Packets out;
  std::array<uint8_t, opus::MAX_VOICE_PACKET> buf{};
  for (std::size_t f = 0; f + FRAME_SAMPLES <= x.size(); f += FRAME_SAMPLES) {
    auto n = enc->encode(std::span<const float>(&x[f], FRAME_SAMPLES), buf);
    out.emplace_back(buf.begin(), buf.begin() + static_cast<long>(n ? *n : 0));
  }
  return out;
}

struct ChainSetup {
  dynamics::CompressorMode compressor = dynamics::CompressorMode::Light;
  bool auto_gain = true;
  bool denoise = true;
  bool echo_guard = true;
  bool echo_canceller = true;
};

Packets encode_chain(const std::vector<float>& x, const ChainSetup& s) {
  pipeline::PipelineSettings ps;
  ps.compressor = s.compressor;
  ps.auto_gain = s.auto_gain;
  ps.denoise = s.denoise;
  ps.echo_guard = s.echo_guard;
  ps.echo_canceller = s.echo_canceller;
  auto chain = pipeline::build_microphone_chain(ps, std::make_shared<pipeline::PipelineStats>());
  pipeline::warm_up_chain(**chain);
  Packets out;
  const Frame silence{};
  for (std::size_t f = 0; f + FRAME_SAMPLES <= x.size(); f += FRAME_SAMPLES) {
    pipeline::set_reference(**chain, silence);
    auto p = pipeline::process_microphone(**chain, std::span<const float, FRAME_SAMPLES>(&x[f], FRAME_SAMPLES));
    if (p && *p)
      out.emplace_back((*p)->bytes.begin(), (*p)->bytes.end());
    else
      out.emplace_back();
  }
  return out;
}

std::vector<float> decode_plain(const Packets& packets) {
  auto dec = opus::Decoder::create(1);
  std::vector<float> y(SAMPLES, 0.0f);
  Frame f{};
  for (std::size_t i = 0; i < packets.size(); ++i) {
    dec->decode_or_conceal(packets[i], f);
    std::copy(f.begin(), f.end(), y.begin() + static_cast<long>(i * FRAME_SAMPLES));
  }
  return y;
}

// Through a friend's jitter buffer, decoder and the playback mix, one packet per tick.
std::vector<float> decode_mix(const Packets& packets, bool normalize) {
  auto [producer, consumer] = packet::PacketRing::create();
  auto voice = pipeline::FriendVoice::create(1, std::move(consumer), jitter::JitterMode::automatic(),
                                             std::make_shared<pipeline::FriendStats>());
  pipeline::PlaybackMix mix;
  pipeline::set_normalize(mix, normalize);
  pipeline::add_friend_to_mix(mix, std::move(*voice), std::nullopt);
  std::vector<float> y(SAMPLES, 0.0f);
  Frame f{};
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (!packets[i].empty()) producer.push(packet::Packet::create(static_cast<uint16_t>(i), packets[i]));
    pipeline::mix_friends(mix, f);
    std::copy(f.begin(), f.end(), y.begin() + static_cast<long>(i * FRAME_SAMPLES));
  }
  return y;
}

// Through the adjustable output resampler with the ratio `trim(frame)` per frame.
std::vector<float> resample_out(const std::vector<float>& x, const std::function<double(std::size_t)>& trim) {
  auto r = resample::Resampler::adjustable(RATE, RATE);
  std::vector<float> y;
  y.reserve(SAMPLES + RATE);
  std::vector<float> piece(2 * FRAME_SAMPLES);
  for (std::size_t f = 0; f * FRAME_SAMPLES + FRAME_SAMPLES <= x.size(); ++f) {
    r->set_ratio(trim(f));
    (void)r->process(std::span<const float>(&x[f * FRAME_SAMPLES], FRAME_SAMPLES));
    const std::size_t n = r->read_up_to(piece.size(), piece);
    y.insert(y.end(), piece.begin(), piece.begin() + static_cast<long>(n));
  }
  y.resize(SAMPLES, 0.0f);
  return y;
}

void line(const char* name, double snr, double reference, bool level_stage) {
  const double cost = reference - snr;
  if (level_stage) {
    std::printf("  %-44s %6.2f dB  cost %5.2f dB (level stage, reported)\n", name, snr, cost);
  } else {
    std::printf("  %-44s %6.2f dB  cost %5.2f dB  goal <= 0.5: %s\n", name, snr, cost,
                cost <= 0.5 ? "met" : "MISSED");
  }
}

void BM_Clarity(benchmark::State& state) {
  for (auto _ : state) {
    const auto& x = talker();
    const auto plain = encode_plain(x);
    const double floor = clarity(x, decode_plain(plain));
    std::printf("\nreceived speech, SNR after the best linear filter (median of 0.2 s windows)\n");
    std::printf("  %-44s %6.2f dB  (reference)\n", "plain Opus encode/decode", floor);
    std::printf("  %-44s %6.2f dB\n", "  the same without FEC, 0 % loss", clarity(x, decode_plain(encode_plain(x, 0))));

    const ChainSetup defaults{};
    ChainSetup flat = defaults;
    flat.compressor = dynamics::CompressorMode::Off;
    flat.auto_gain = false;
    line("chain, defaults (Light compressor, auto gain)", clarity(x, decode_plain(encode_chain(x, defaults))), floor, true);
    {
      ChainSetup s = defaults;
      s.compressor = dynamics::CompressorMode::Off;
      line("chain, compressor off", clarity(x, decode_plain(encode_chain(x, s))), floor, true);
    }
    {
      ChainSetup s = defaults;
      s.auto_gain = false;
      line("chain, auto gain off", clarity(x, decode_plain(encode_chain(x, s))), floor, true);
    }
    line("chain, level stages off", clarity(x, decode_plain(encode_chain(x, flat))), floor, false);
    {
      ChainSetup s = flat;
      s.denoise = false;
      line("  and noise filter off", clarity(x, decode_plain(encode_chain(x, s))), floor, false);
    }
    {
      ChainSetup s = flat;
      s.echo_canceller = false;
      line("  and canceller off", clarity(x, decode_plain(encode_chain(x, s))), floor, false);
    }
    {
      ChainSetup s = flat;
      s.echo_guard = false;
      line("  and echo guard off", clarity(x, decode_plain(encode_chain(x, s))), floor, false);
    }
    {
      ChainSetup s = flat;
      s.denoise = false;
      s.echo_guard = false;
      s.echo_canceller = false;
      line("  and all three off", clarity(x, decode_plain(encode_chain(x, s))), floor, false);
    }
    {
      std::vector<float> h = x;
      pipeline::HighPass hp;
      hp.process(h);
      line("high-pass alone", clarity(x, decode_plain(encode_plain(h))), floor, false);
    }
    {
      std::vector<float> h = x;
      dynamics::Limiter limiter(pipeline::MIC_LIMITER_CEILING_DB);
      for (std::size_t f = 0; f + FRAME_SAMPLES <= h.size(); f += FRAME_SAMPLES)
        limiter.process(std::span<float>(&h[f], FRAME_SAMPLES));
      line("limiter alone", clarity(x, decode_plain(encode_plain(h))), floor, false);
    }
    line("playback mix, normalize on", clarity(x, decode_mix(plain, true)), floor, true);
    line("playback mix, normalize off", clarity(x, decode_mix(plain, false)), floor, false);
    const auto decoded = decode_plain(plain);
    line("output resampler at ratio 1", clarity(x, resample_out(decoded, [](std::size_t) { return 1.0; })), floor, false);
    line("output resampler at +100 ppm", clarity(x, resample_out(decoded, [](std::size_t) { return 1.0001; })), floor, false);
    line("output resampler, 1000 ppm on and off per 2 s",
         clarity(x, resample_out(decoded, [](std::size_t f) { return (f / 200) % 2 ? 0.999 : 1.0; })),
         floor, false);
  }
}
BENCHMARK(BM_Clarity)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
