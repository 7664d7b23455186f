// Echo quality: the microphone chain's canceller and residual suppressor beside speexdsp's
// echo canceller and webrtc-audio-processing's AEC, on the same frames in one run.
//
// Far end: espeak-ng speaking fixed sentences (generated when the benchmark runs). Room:
// a direct path plus exponentially decaying reverberation, changed halfway. Near end: a
// second voice in a double-talk span and alone at the end. 48 kHz, 10 ms frames.
//
// A second, longer scene has two double-talk spans with a path change between them, and
// measures how much of the reduction before each span is back in the seconds after it,
// and how many double-talk frames the canceller's double-talk control notices.
//
// Ten calls through the whole microphone chain (ours alone): what the far talker hears of
// itself from its first word on, what the canceller removes in double talk, and the echo
// after the reference moves by a device glitch's misestimate.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fftw3.h>
#include <speex/speex_echo.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "audio/high_pass.hpp"
#include "audio/microphone_chain.hpp"
#include "audio/pipeline_settings.hpp"
#include "audio/pipeline_stats.hpp"
#include "audio/resampler.hpp"
#include "speech.hpp"

namespace {

using namespace zarnu::audio;

constexpr std::size_t N = FRAME_SAMPLES;
constexpr int RATE = 48000;
constexpr double SECONDS = 26.0;
constexpr std::size_t FRAMES = static_cast<std::size_t>(SECONDS * 100);
constexpr std::size_t CHANGE_FRAME = 1300;  // path change at 13 s
constexpr std::size_t TALK_FROM = 2000;     // double talk 20..24 s
constexpr std::size_t TALK_TO = 2400;       // near end alone 24..26 s
constexpr float NOISE_RMS = 3.16e-4f;       // -70 dBFS

// Sentences one after another with pauses, scaled to `rms_db` while speaking, cut or
// repeated to `samples`.
std::vector<float> talker(const std::string& voice, const std::vector<std::string>& lines,
                          std::size_t samples, float rms_db, std::size_t pause) {
  std::vector<float> out;
  std::vector<std::vector<float>> spoken;
  for (const auto& l : lines) spoken.push_back(zarnu::bench::speak(voice, l));
  if (spoken.empty() || spoken[0].empty()) return std::vector<float>(samples, 0.0f);
  for (std::size_t i = 0; out.size() < samples; ++i) {
    const auto& s = spoken[i % spoken.size()];
    out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), pause, 0.0f);
  }
  out.resize(samples);
  double sum = 0.0;
  std::size_t n = 0;
  for (float x : out)
    if (std::fabs(x) > 1e-3f) {
      sum += x * x;
      ++n;
    }
  const double rms = std::sqrt(sum / std::max<std::size_t>(n, 1));
  const float g = static_cast<float>(std::pow(10.0, rms_db / 20.0) / std::max(rms, 1e-9));
  for (float& x : out) x *= g;
  return out;
}

// Direct path at `delay_ms` plus reverberation decaying by 60 dB over `t60_ms`.
std::vector<float> room(double delay_ms, double t60_ms, float gain, unsigned seed) {
  const auto delay = static_cast<std::size_t>(delay_ms * RATE / 1000);
  const auto tail = static_cast<std::size_t>(t60_ms * RATE / 1000);
  std::vector<float> h(delay + tail, 0.0f);
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  h[delay] = 1.0f;
  // Reverberation energy about equal to the direct path's.
  const double decay = 6.9078 / static_cast<double>(tail);
  double energy = 0.0;
  for (std::size_t n = 1; n < tail; ++n) energy += std::exp(-2.0 * decay * n);
  const float scale = static_cast<float>(1.0 / std::sqrt(energy));
  for (std::size_t n = 1; n < tail; ++n)
    h[delay + n] = scale * noise(rng) * static_cast<float>(std::exp(-decay * n));
  for (float& v : h) v *= gain;
  return h;
}

// Linear convolution by one large FFT.
std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h) {
  std::size_t size = 1;
  while (size < x.size() + h.size()) size <<= 1;
  float* a = fftwf_alloc_real(size);
  float* b = fftwf_alloc_real(size);
  fftwf_complex* fa = fftwf_alloc_complex(size / 2 + 1);
  fftwf_complex* fb = fftwf_alloc_complex(size / 2 + 1);
  const int n = static_cast<int>(size);
  fftwf_plan pa = fftwf_plan_dft_r2c_1d(n, a, fa, FFTW_ESTIMATE);
  fftwf_plan pb = fftwf_plan_dft_r2c_1d(n, b, fb, FFTW_ESTIMATE);
  fftwf_plan pi = fftwf_plan_dft_c2r_1d(n, fa, a, FFTW_ESTIMATE);
  std::fill(a, a + size, 0.0f);
  std::fill(b, b + size, 0.0f);
  std::copy(x.begin(), x.end(), a);
  std::copy(h.begin(), h.end(), b);
  fftwf_execute(pa);
  fftwf_execute(pb);
  for (std::size_t k = 0; k < size / 2 + 1; ++k) {
    const float re = fa[k][0] * fb[k][0] - fa[k][1] * fb[k][1];
    const float im = fa[k][0] * fb[k][1] + fa[k][1] * fb[k][0];
    fa[k][0] = re / static_cast<float>(size);
    fa[k][1] = im / static_cast<float>(size);
  }
  fftwf_execute(pi);
  std::vector<float> y(a, a + x.size());
  fftwf_destroy_plan(pa);
  fftwf_destroy_plan(pb);
  fftwf_destroy_plan(pi);
  fftwf_free(a);
  fftwf_free(b);
  fftwf_free(fa);
  fftwf_free(fb);
  return y;
}

struct Scene {
  std::string name;
  double delay1_ms, delay2_ms, t60_ms;
};

struct Signals {
  std::vector<float> far, echo, near, mic;
};

std::vector<float> far_talker(std::size_t samples) {
  return talker("en-us",
                {"The quick brown fox jumps over the lazy dog near the river bank.",
                 "Please call Stella and ask her to bring these things with her.",
                 "We also need a small plastic snake and a big toy frog for the kids.",
                 "She can scoop these things into three red bags."},
                samples, -20.0f, RATE / 5);
}

std::vector<float> near_talker(std::size_t samples) {
  return talker("en-gb+f3",
                {"Hello, can you hear me? I think there is an echo on the line.",
                 "Let me check the settings on my side and call you back later."},
                samples, -26.0f, RATE / 4);
}

// The far end through the first room until `change_frame`, through the second after.
std::vector<float> echo_of(const std::vector<float>& far, const Scene& scene,
                           std::size_t change_frame) {
  const auto e1 = convolve(far, room(scene.delay1_ms, scene.t60_ms, 0.4f, 11));
  const auto e2 = convolve(far, room(scene.delay2_ms, scene.t60_ms, 0.4f, 23));
  std::vector<float> echo(far.size());
  for (std::size_t i = 0; i < far.size(); ++i) echo[i] = i < change_frame * N ? e1[i] : e2[i];
  return echo;
}

void add_microphone(Signals& s) {
  const std::size_t samples = s.echo.size();
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, NOISE_RMS);
  s.mic.resize(samples);
  for (std::size_t i = 0; i < samples; ++i)
    s.mic[i] = std::clamp(s.echo[i] + s.near[i] + noise(rng), -1.0f, 1.0f);
}

Signals make_signals(const Scene& scene) {
  const std::size_t samples = FRAMES * N;
  Signals s;
  s.far = far_talker(samples);
  const std::vector<float> near_part = near_talker(samples);
  s.near.assign(samples, 0.0f);
  for (std::size_t i = TALK_FROM * N; i < samples; ++i) s.near[i] = near_part[i - TALK_FROM * N];
  s.echo = echo_of(s.far, scene, CHANGE_FRAME);
  add_microphone(s);
  return s;
}

float level_db(std::span<const float> x) {
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return sum > 0.0 ? static_cast<float>(10.0 * std::log10(sum / static_cast<double>(x.size())))
                   : -90.0f;
}

int16_t to16(float x) {
  return static_cast<int16_t>(std::lrint(std::clamp(x, -1.0f, 32767.0f / 32768.0f) * 32768.0f));
}

// One canceller's output for every frame, and its wall time.
struct Run {
  std::string name;
  std::vector<float> out;
  double seconds = 0.0;
  std::vector<bool> near_talk;  // per frame, where the canceller tells it
};

Run run_ours(const Signals& s, bool suppressor) {
  Run r{suppressor ? "ours (canceller + suppressor)" : "ours (canceller)", {}, 0.0, {}};
  r.out.resize(s.mic.size());
  pipeline::PipelineSettings settings;
  auto chain =
      pipeline::build_microphone_chain(settings, std::make_shared<pipeline::PipelineStats>());
  if (!chain) return r;
  auto& c = **chain;
  const std::size_t frames = s.mic.size() / N;
  r.near_talk.resize(frames);
  const auto start = std::chrono::steady_clock::now();
  Frame far{}, frame{};
  for (std::size_t t = 0; t < frames; ++t) {
    std::copy_n(s.far.begin() + static_cast<long>(t * N), N, far.begin());
    std::copy_n(s.mic.begin() + static_cast<long>(t * N), N, frame.begin());
    const float mic_db = std::clamp(level_db(frame), -60.0f, 0.0f);
    pipeline::set_reference(c, far);
    pipeline::cancel_echo(c, frame);
    pipeline::track_echo_path(c, mic_db);
    if (!suppressor && c.residual_active)
      for (std::size_t i = 0; i < N; ++i) frame[i] = c.before[i] - c.echo_estimate[i];
    r.near_talk[t] = c.canceller.near_talk();
    std::copy(frame.begin(), frame.end(), r.out.begin() + static_cast<long>(t * N));
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

Run run_speex(const Signals& s) {
  Run r{"speexdsp (500 ms filter)", {}, 0.0, {}};
  r.out.resize(s.mic.size());
  SpeexEchoState* st = speex_echo_state_init(static_cast<int>(N), RATE / 2);
  int rate = RATE;
  speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  std::array<int16_t, N> far{}, mic{}, out{};
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t t = 0; t < s.mic.size() / N; ++t) {
    for (std::size_t i = 0; i < N; ++i) {
      far[i] = to16(s.far[t * N + i]);
      mic[i] = to16(s.mic[t * N + i]);
    }
    speex_echo_cancellation(st, mic.data(), far.data(), out.data());
    for (std::size_t i = 0; i < N; ++i) r.out[t * N + i] = static_cast<float>(out[i]) / 32768.0f;
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  speex_echo_state_destroy(st);
  return r;
}

Run run_webrtc(const Signals& s) {
  Run r{"webrtc-audio-processing 0.3", {}, 0.0, {}};
  r.out.resize(s.mic.size());
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  apm->high_pass_filter()->Enable(false);
  apm->noise_suppression()->Enable(false);
  apm->gain_control()->Enable(false);
  apm->echo_cancellation()->enable_drift_compensation(false);
  apm->echo_cancellation()->Enable(true);
  std::array<float, N> far{}, mic{}, out{};
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t t = 0; t < s.mic.size() / N; ++t) {
    std::copy_n(s.far.begin() + static_cast<long>(t * N), N, far.begin());
    std::copy_n(s.mic.begin() + static_cast<long>(t * N), N, mic.begin());
    const float* far_ch = far.data();
    apm->AnalyzeReverseStream(&far_ch, N, RATE, webrtc::AudioProcessing::kMono);
    apm->set_stream_delay_ms(0);
    const float* mic_ch = mic.data();
    float* out_ch = out.data();
    apm->ProcessStream(&mic_ch, N, RATE, webrtc::AudioProcessing::kMono, RATE,
                       webrtc::AudioProcessing::kMono, &out_ch);
    std::copy(out.begin(), out.end(), r.out.begin() + static_cast<long>(t * N));
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

double energy(const std::vector<float>& x, std::size_t from_frame, std::size_t to_frame) {
  double sum = 0.0;
  for (std::size_t i = from_frame * N; i < to_frame * N && i < x.size(); ++i)
    sum += static_cast<double>(x[i]) * x[i];
  return sum;
}

double ratio_db(double a, double b) {
  return 10.0 * std::log10(std::max(a, 1e-20) / std::max(b, 1e-20));
}

struct Figures {
  std::vector<double> erle;  // at each of the report times
  double to10 = -1, to20 = -1, after10 = -1, after20 = -1;
  double near_gain = 0, above_near = 0, worst_window = -100;
};

const std::vector<double> REPORT_S = {1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 17, 20};

Figures measure(const Signals& s, const Run& r) {
  Figures f;
  // ERLE over the second ending at each report time (far end only before 20 s).
  for (double t : REPORT_S) {
    const auto end = static_cast<std::size_t>(t * 100);
    f.erle.push_back(ratio_db(energy(s.mic, end - 100, end), energy(r.out, end - 100, end)));
  }
  // Time to 10 and 20 dB over a trailing 500 ms, from the start and after the change.
  auto reach = [&](std::size_t from, std::size_t to, double goal) {
    for (std::size_t t = from + 50; t <= to; ++t)
      if (ratio_db(energy(s.mic, t - 50, t), energy(r.out, t - 50, t)) >= goal)
        return static_cast<double>(t - from) / 100.0;
    return -1.0;
  };
  f.to10 = reach(0, CHANGE_FRAME, 10);
  f.to20 = reach(0, CHANGE_FRAME, 20);
  f.after10 = reach(CHANGE_FRAME, TALK_FROM, 10);
  f.after20 = reach(CHANGE_FRAME, TALK_FROM, 20);
  // Near talker in the double-talk span: least-squares gain of the output onto the near
  // signal at the best lag of 0..2 frames, and the rest of the output above it.
  double best = -1;
  for (std::size_t lag = 0; lag <= 2 * N; lag += 1) {
    double on = 0.0, nn = 0.0, oo = 0.0;
    for (std::size_t i = TALK_FROM * N; i + lag < TALK_TO * N; ++i) {
      on += static_cast<double>(r.out[i + lag]) * s.near[i];
      nn += static_cast<double>(s.near[i]) * s.near[i];
      oo += static_cast<double>(r.out[i + lag]) * r.out[i + lag];
    }
    const double a = on / std::max(nn, 1e-20);
    if (a > best) {
      best = a;
      f.near_gain = 20.0 * std::log10(std::max(a, 1e-6));
      f.above_near = ratio_db(std::max(oo - a * a * nn, 1e-20), a * a * nn);
    }
  }
  // Loudest output over microphone in any 100 ms window with sound in the microphone; the
  // microphone's window is also taken one frame earlier (the suppressor's latency).
  for (std::size_t t = 11; t <= FRAMES; ++t) {
    const double m = std::max(energy(s.mic, t - 10, t), energy(s.mic, t - 11, t - 1));
    if (m < 10 * N * 1e-6) continue;  // below -60 dBFS
    f.worst_window = std::max(f.worst_window, ratio_db(energy(r.out, t - 10, t), m));
  }
  return f;
}

void print_scene(const Scene& scene, const std::vector<Run>& runs,
                 const std::vector<Figures>& figs) {
  std::printf("\n== %s: T60 %.0f ms, delay %.0f ms, then %.0f ms at 13 s; double talk 20-24 s\n",
              scene.name.c_str(), scene.t60_ms, scene.delay1_ms, scene.delay2_ms);
  std::printf("%-32s", "ERLE (dB) over the second to");
  for (double t : REPORT_S) std::printf("%6.0fs", t);
  std::printf("\n");
  for (std::size_t i = 0; i < runs.size(); ++i) {
    std::printf("%-32s", runs[i].name.c_str());
    for (double e : figs[i].erle) std::printf("%7.1f", e);
    std::printf("\n");
  }
  std::printf("%-32s %8s %8s %8s %8s %9s %9s %9s %9s\n", "", "to10dB", "to20dB", "chg10dB",
              "chg20dB", "near dB", "above dB", "max100ms", "x realtm");
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& f = figs[i];
    std::printf("%-32s %7.2fs %7.2fs %7.2fs %7.2fs %9.1f %9.1f %9.1f %9.4f\n", runs[i].name.c_str(),
                f.to10, f.to20, f.after10, f.after20, f.near_gain, f.above_near, f.worst_window,
                runs[i].seconds / SECONDS);
  }
  // Goals: ours with the suppressor at least speexdsp in every window, 30 dB at steady
  // state (5..12 s), never more than 1 dB above the microphone, near talker within 3 dB.
  const auto& ours = figs[1];
  const auto& speex = figs[2];
  bool every = true, steady = true;
  for (std::size_t k = 0; k < REPORT_S.size(); ++k) {
    if (ours.erle[k] < speex.erle[k]) every = false;
    if (REPORT_S[k] >= 5 && REPORT_S[k] <= 12 && ours.erle[k] < 30) steady = false;
  }
  std::printf(
      "goals: >= speexdsp every window: %s; >= 30 dB at 5-12 s: %s; "
      "<= +1 dB over mic: %s (canceller alone %s); near within 3 dB: %s; "
      "10 dB within 1 s: %s\n",
      every ? "met" : "MISSED", steady ? "met" : "MISSED",
      ours.worst_window <= 1.0 ? "met" : "MISSED", figs[0].worst_window <= 1.0 ? "met" : "MISSED",
      std::fabs(ours.near_gain) <= 3.0 ? "met" : "MISSED",
      figs[0].to10 >= 0 && figs[0].to10 <= 1.0 ? "met" : "MISSED");
}

// Double talk twice with a path change between them: 40 s.
constexpr std::size_t DT_FRAMES = 4000;
constexpr std::size_t DT_CHANGE = 2000;  // 20 s
struct Span {
  std::size_t from, to;
};
constexpr std::array<Span, 2> DT_SPANS = {{{1200, 1700}, {3000, 3500}}};  // 12-17 s, 30-35 s
constexpr float ACTIVE_DB = -50.0f;

Signals make_double_talk_signals(const Scene& scene) {
  const std::size_t samples = DT_FRAMES * N;
  Signals s;
  s.far = far_talker(samples);
  const std::vector<float> near_part = near_talker(samples);
  s.near.assign(samples, 0.0f);
  for (const auto& span : DT_SPANS)
    for (std::size_t i = span.from * N; i < span.to * N; ++i)
      s.near[i] = near_part[i - span.from * N];
  s.echo = echo_of(s.far, scene, DT_CHANGE);
  add_microphone(s);
  return s;
}

double reduction_db(const Signals& s, const Run& r, std::size_t from, std::size_t to) {
  return ratio_db(energy(s.mic, from, to), energy(r.out, from, to));
}

struct DoubleTalkFigures {
  double to10 = -1;
  std::array<double, 2> before{};            // the second before each span
  std::array<std::vector<double>, 2> after;  // each second after each span
  std::array<double, 2> back{-1, -1};        // seconds to within 3 dB of `before`
  double flagged = -1, false_alarms = -1;    // shares of frames
};

// The end of the quiet time after span `k`: the path change, or the end.
std::size_t after_end(std::size_t k) {
  return k == 0 ? DT_CHANGE : DT_FRAMES;
}

DoubleTalkFigures measure_double_talk(const Signals& s, const Run& r) {
  DoubleTalkFigures f;
  auto trailing = [&](std::size_t t) { return reduction_db(s, r, t - 50, t); };
  for (std::size_t t = 50; t <= DT_SPANS[0].from; ++t)
    if (trailing(t) >= 10.0) {
      f.to10 = static_cast<double>(t) / 100.0;
      break;
    }
  for (std::size_t k = 0; k < DT_SPANS.size(); ++k) {
    const auto& span = DT_SPANS[k];
    f.before[k] = reduction_db(s, r, span.from - 100, span.from);
    for (std::size_t t = span.to; t + 100 <= after_end(k); t += 100)
      f.after[k].push_back(reduction_db(s, r, t, t + 100));
    // Over a trailing 500 ms, so 0.5 s is the earliest it can tell.
    for (std::size_t t = span.to + 50; t <= after_end(k); ++t)
      if (trailing(t) >= f.before[k] - 3.0) {
        f.back[k] = static_cast<double>(t - span.to) / 100.0;
        break;
      }
  }
  if (r.near_talk.empty()) return f;
  auto level = [&](const std::vector<float>& x, std::size_t t) {
    return level_db(std::span<const float>(x.data() + t * N, N));
  };
  std::size_t both = 0, flagged = 0, far_only = 0, alarms = 0;
  for (std::size_t t = 0; t < DT_FRAMES; ++t) {
    if (level(s.far, t) < ACTIVE_DB) continue;
    bool in_span = false, near_span = false;
    for (const auto& span : DT_SPANS) {
      in_span = in_span || (t >= span.from && t < span.to);
      near_span = near_span || (t >= span.from && t < span.to + 30);  // and the hold after
    }
    if (in_span && level(s.near, t) >= ACTIVE_DB) {
      ++both;
      flagged += r.near_talk[t] ? 1 : 0;
    } else if (!near_span) {
      ++far_only;
      alarms += r.near_talk[t] ? 1 : 0;
    }
  }
  f.flagged = static_cast<double>(flagged) / static_cast<double>(std::max<std::size_t>(both, 1));
  f.false_alarms =
      static_cast<double>(alarms) / static_cast<double>(std::max<std::size_t>(far_only, 1));
  return f;
}

void print_double_talk(const Scene& scene, const std::vector<Run>& runs,
                       const std::vector<DoubleTalkFigures>& figs) {
  std::printf(
      "\n== %s: T60 %.0f ms, delay %.0f ms, then %.0f ms at 20 s; double talk 12-17 s and "
      "30-35 s\n",
      scene.name.c_str(), scene.t60_ms, scene.delay1_ms, scene.delay2_ms);
  std::printf("%-32s", "reduction (dB) over the second");
  for (std::size_t k = 0; k < DT_SPANS.size(); ++k) {
    const auto from = DT_SPANS[k].from / 100;
    std::printf(" |%3zu-%-3zu|", from - 1, from);
    for (std::size_t t = DT_SPANS[k].to; t + 100 <= after_end(k); t += 100)
      std::printf("%3zu-%-3zu", t / 100, t / 100 + 1);
  }
  std::printf("\n");
  for (std::size_t i = 0; i < runs.size(); ++i) {
    std::printf("%-32s", runs[i].name.c_str());
    for (std::size_t k = 0; k < DT_SPANS.size(); ++k) {
      std::printf(" |%6.1f |", figs[i].before[k]);
      for (double e : figs[i].after[k]) std::printf("%7.1f", e);
    }
    std::printf("\n");
  }
  std::printf("%-32s %8s %8s %8s %9s %9s %9s\n", "", "to10dB", "back 1", "back 2", "DT flagd",
              "far flagd", "x realtm");
  const double seconds = static_cast<double>(DT_FRAMES) / 100.0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& f = figs[i];
    std::printf("%-32s %7.2fs %7.2fs %7.2fs", runs[i].name.c_str(), f.to10, f.back[0], f.back[1]);
    if (f.flagged >= 0)
      std::printf(" %8.0f%% %8.1f%%", 100.0 * f.flagged, 100.0 * f.false_alarms);
    else
      std::printf(" %9s %9s", "-", "-");
    std::printf(" %9.4f\n", runs[i].seconds / seconds);
  }
  // Ours beside speexdsp in every second after double talk; 1 s after each span back
  // within 3 dB of the second before it; 10 dB within 1 s.
  const auto& ours = figs[0];
  const auto& speex = figs[2];
  std::size_t windows = 0, at_least = 0;
  double ratio_sum = 0.0;
  for (std::size_t k = 0; k < DT_SPANS.size(); ++k)
    for (std::size_t w = 0; w < ours.after[k].size(); ++w) {
      ++windows;
      at_least += ours.after[k][w] >= speex.after[k][w] ? 1 : 0;
      ratio_sum += ours.after[k][w] - speex.after[k][w];
    }
  const bool back =
      ours.back[0] >= 0 && ours.back[0] <= 1.0 && ours.back[1] >= 0 && ours.back[1] <= 1.0;
  std::printf(
      "canceller >= speexdsp in %zu of %zu seconds after double talk (mean %+.1f dB); "
      "to 10 dB ours/speexdsp %.2f, ours/webrtc %.2f\n",
      at_least, windows, ratio_sum / static_cast<double>(std::max<std::size_t>(windows, 1)),
      ours.to10 / speex.to10, ours.to10 / figs[3].to10);
  std::printf(
      "goals: back within 3 dB 1 s after double talk: %s; 10 dB within 1 s: %s (with the "
      "suppressor %s)\n",
      back ? "met" : "MISSED", ours.to10 >= 0 && ours.to10 <= 1.0 ? "met" : "MISSED",
      figs[1].to10 >= 0 && figs[1].to10 <= 1.0 ? "met" : "MISSED");
}

void BM_EchoAfterDoubleTalk(benchmark::State& state) {
  const Scene scene{"double talk", 40, 150, 150};
  for (auto _ : state) {
    const Signals s = make_double_talk_signals(scene);
    std::vector<Run> runs;
    runs.push_back(run_ours(s, false));
    runs.push_back(run_ours(s, true));
    runs.push_back(run_speex(s));
    runs.push_back(run_webrtc(s));
    std::vector<DoubleTalkFigures> figs;
    for (const auto& r : runs) figs.push_back(measure_double_talk(s, r));
    print_double_talk(scene, runs, figs);
    state.counters["ours/speexdsp time"] = runs[1].seconds / runs[2].seconds;
  }
}
BENCHMARK(BM_EchoAfterDoubleTalk)->Iterations(1)->Unit(benchmark::kSecond);

void BM_EchoQuality(benchmark::State& state) {
  const std::vector<Scene> scenes = {{"room A", 40, 90, 150}, {"room B", 150, 60, 300}};
  for (auto _ : state) {
    for (const auto& scene : scenes) {
      const Signals s = make_signals(scene);
      std::vector<Run> runs;
      runs.push_back(run_ours(s, false));
      runs.push_back(run_ours(s, true));
      runs.push_back(run_speex(s));
      runs.push_back(run_webrtc(s));
      std::vector<Figures> figs;
      for (const auto& r : runs) figs.push_back(measure(s, r));
      print_scene(scene, runs, figs);
      state.counters[scene.name + " ours/speexdsp time"] = runs[1].seconds / runs[2].seconds;
    }
  }
}
BENCHMARK(BM_EchoQuality)->Iterations(1)->Unit(benchmark::kSecond);

// --- Ten calls: the first words, double talk, a moved reference --------------------------

constexpr std::size_t CALL_FRAMES = 1600;     // 16 s
constexpr std::size_t CALL_TALK_FROM = 600;   // the near end joins at 6 s
constexpr std::size_t CALL_TALK_TO = 1000;    // and stops at 10 s
constexpr std::size_t CALL_MOVE = 1200;       // the reference moves at 12 s
constexpr std::size_t CALL_SHIFT = 48;        // by 1 ms more than the echo did
constexpr std::size_t CALLS = 10;

struct CallFigures {
  double first = -200;     // loudest 100 ms sent in the 2 s from the far end's first word
  double removed = 0;      // echo the canceller removed in double talk, dB
  double alone = 0;        // and in the 2 s before, the far end alone
  double after = -200;     // loudest 100 ms sent in the 4 s after the move
  double settled = -200;   // loudest 100 ms sent in the 2 s before it
  double back = -1;        // seconds until no 100 ms rises above max(settled + 3, -40)
};

// `samples` of `source` from `from` on, wrapping.
std::vector<float> rotated(const std::vector<float>& source, std::size_t from, std::size_t samples) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) out[i] = source[(from + i) % source.size()];
  return out;
}

// Mean power of frames [from, to) of `x` in dB, and the loudest 100 ms among them.
double frames_db(const std::vector<float>& x, std::size_t from, std::size_t to) {
  return 10.0 * std::log10(energy(x, from, to) / static_cast<double>((to - from) * N) + 1e-30);
}
double loudest_db(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double worst = -200;
  for (std::size_t t = from; t + 10 <= to; ++t) worst = std::max(worst, frames_db(x, t, t + 10));
  return worst;
}

CallFigures run_call(const std::vector<float>& far_voice, const std::vector<float>& near_voice,
                     std::size_t k) {
  const std::size_t samples = CALL_FRAMES * N;
  // Each call starts the far talker at the start of a different sentence.
  std::size_t start = (k * 137 * N) % far_voice.size();
  while (std::fabs(far_voice[start % far_voice.size()]) < 1e-3f) ++start;
  start = start > N / 2 ? start - N / 2 : 0;
  Signals s;
  s.far = rotated(far_voice, start, samples);
  const auto near_part = rotated(near_voice, k * 71 * N, samples);
  s.near.assign(samples, 0.0f);
  for (std::size_t i = CALL_TALK_FROM * N; i < CALL_TALK_TO * N; ++i) s.near[i] = near_part[i];
  // The speaker comes back 40 ms later at -10 dB; from the move on CALL_SHIFT samples later
  // than the reference says.
  constexpr std::size_t PATH = 40 * RATE / 1000;
  constexpr float PATH_GAIN = 0.31622777f;
  s.echo.assign(samples, 0.0f);
  for (std::size_t i = 0; i < samples; ++i) {
    const std::size_t lag = PATH + (i >= CALL_MOVE * N ? CALL_SHIFT : 0);
    if (i >= lag) s.echo[i] = PATH_GAIN * s.far[i - lag];
  }
  add_microphone(s);

  CallFigures f;
  pipeline::PipelineSettings settings;
  auto chain =
      pipeline::build_microphone_chain(settings, std::make_shared<pipeline::PipelineStats>());
  if (!chain) return f;
  auto& c = **chain;
  auto [tap_p, tap_c] = make_ring<float>(samples + N);
  c.voice_note_tap = std::make_shared<SampleProducer>(std::move(tap_p));
  pipeline::HighPass own_hp;  // what the near end and the noise are after the high-pass
  std::vector<float> left(samples), echo_in(samples);
  Frame far{}, frame{}, own{};
  for (std::size_t t = 0; t < CALL_FRAMES; ++t) {
    if (t == CALL_MOVE) c.canceller.reference_moved();
    std::copy_n(s.far.begin() + static_cast<long>(t * N), N, far.begin());
    std::copy_n(s.mic.begin() + static_cast<long>(t * N), N, frame.begin());
    for (std::size_t i = 0; i < N; ++i) own[i] = s.mic[t * N + i] - s.echo[t * N + i];
    own_hp.process(own);
    pipeline::set_reference(c, far);
    (void)pipeline::process_microphone(c, frame);
    for (std::size_t i = 0; i < N; ++i) {
      echo_in[t * N + i] = c.before[i] - own[i];
      left[t * N + i] = c.before[i] - c.echo_estimate[i] - own[i];
    }
  }
  std::vector<float> sent(samples);
  sent.resize(tap_c.pop(std::span<float>(sent)));

  double speaking = 0.0;
  std::size_t speaking_n = 0, first = CALL_FRAMES;
  for (std::size_t t = 0; t < CALL_FRAMES; ++t)
    if (frames_db(s.far, t, t + 1) > -50.0) {
      speaking += energy(s.far, t, t + 1);
      speaking_n += N;
      first = std::min(first, t);
    }
  const double b = 10.0 * std::log10(speaking / static_cast<double>(std::max<std::size_t>(speaking_n, 1)));
  f.first = loudest_db(sent, first, first + 200) - b;
  f.removed = ratio_db(energy(echo_in, CALL_TALK_FROM, CALL_TALK_TO),
                       energy(left, CALL_TALK_FROM, CALL_TALK_TO));
  f.alone = ratio_db(energy(echo_in, CALL_TALK_FROM - 200, CALL_TALK_FROM),
                     energy(left, CALL_TALK_FROM - 200, CALL_TALK_FROM));
  // From half a second after the near end stopped: its last words are still on their way.
  f.settled = loudest_db(sent, CALL_TALK_TO + 50, CALL_MOVE) - b;
  f.after = loudest_db(sent, CALL_MOVE, CALL_FRAMES) - b;
  const double limit = std::max(f.settled + 3.0, -40.0);
  f.back = 0.0;
  for (std::size_t t = CALL_MOVE; t + 10 <= CALL_FRAMES; ++t)
    if (frames_db(sent, t, t + 10) - b > limit) f.back = static_cast<double>(t + 10 - CALL_MOVE) / 100.0;
  return f;
}

void BM_EchoTenCalls(benchmark::State& state) {
  for (auto _ : state) {
    const auto far_voice = far_talker(60 * RATE);
    const auto near_voice = near_talker(60 * RATE);
    std::printf(
        "\n== ten calls: the speaker back in the microphone 40 ms later at -10 dB; the far end "
        "talks from its first word, the near end joins 6-10 s, the echo moves 1 ms against the "
        "reference at 12 s\n");
    std::printf("%-6s %14s %16s %16s %14s %14s %10s\n", "call", "first 2 s dB", "removed alone",
                "removed in DT", "settled dB", "after move dB", "back s");
    std::size_t first_met = 0, dt_met = 0, move_met = 0;
    for (std::size_t k = 0; k < CALLS; ++k) {
      const CallFigures f = run_call(far_voice, near_voice, k);
      std::printf("%-6zu %14.1f %16.1f %16.1f %14.1f %14.1f %10.2f\n", k + 1, f.first, f.alone,
                  f.removed, f.settled, f.after, f.back);
      first_met += f.first <= -30.0 ? 1 : 0;
      dt_met += f.removed >= 15.0 ? 1 : 0;
      move_met += f.after <= -20.0 && f.back <= 0.5 ? 1 : 0;
    }
    auto verdict = [](std::size_t n) { return n == CALLS ? "met" : "MISSED"; };
    std::printf(
        "goals: first words <= -30 dB against the far level: %zu of %zu (%s); >= 15 dB removed "
        "in double talk: %zu of %zu (%s); after the move <= -20 dB and back within 0.5 s: %zu "
        "of %zu (%s)\n",
        first_met, CALLS, verdict(first_met), dt_met, CALLS, verdict(dt_met), move_met, CALLS,
        verdict(move_met));
    state.counters["first words met"] = static_cast<double>(first_met);
    state.counters["double talk met"] = static_cast<double>(dt_met);
    state.counters["after move met"] = static_cast<double>(move_met);
  }
}
BENCHMARK(BM_EchoTenCalls)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
