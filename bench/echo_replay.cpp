// Replays an audio debug recording (microphone, reference, canceller output) through the
// microphone chain's echo control and prints, per half second, what it removes: the
// developer's view of a friend's "I hear echo" report.
//
//   zarnu_bench_echo_replay REC.wav [--no-track] [--shift N] [--synth D]
//
// --no-track keeps the bulk delay at 0; --shift N delays the reference by N samples;
// --synth D replaces the microphone by the reference D samples later at -10 dB (a known
// echo path). Without a recording it has nothing to do and says so.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "audio/microphone_chain.hpp"
#include "audio/pipeline_stats.hpp"

using namespace zarnu::audio;

namespace {

double level_db(const float* x, std::size_t n) {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += double(x[i]) * x[i];
  return 10 * std::log10(s / double(n) + 1e-12);
}

// The interleaved 16-bit samples of the recording's "data" chunk.
std::vector<int16_t> read_samples(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(f)), {});
  std::vector<int16_t> data;
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0) return data;
  for (std::size_t pos = 12; pos + 8 <= b.size();) {
    uint32_t n;
    std::memcpy(&n, &b[pos + 4], 4);
    if (pos + 8 + n > b.size()) break;
    if (!std::memcmp(&b[pos], "data", 4)) {
      data.resize(n / 2);
      std::memcpy(data.data(), &b[pos + 8], data.size() * 2);
    }
    pos += 8 + n + (n & 1);
  }
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("echo_replay: no audio debug recording given, nothing to replay\n");
    return 0;
  }
  bool track = true;
  long shift = 0, synth = -1;
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--no-track")) track = false;
    if (!std::strcmp(argv[i], "--shift") && i + 1 < argc) shift = std::atol(argv[++i]);
    if (!std::strcmp(argv[i], "--synth") && i + 1 < argc) synth = std::atol(argv[++i]);
  }
  const std::vector<int16_t> data = read_samples(argv[1]);
  if (data.empty()) {
    std::fprintf(stderr, "echo_replay: %s is no debug recording\n", argv[1]);
    return 1;
  }
  const std::size_t samples = data.size() / 3;
  std::vector<float> mic(samples), ref(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    mic[i] = data[3 * i] / 32768.0f;
    const long j = long(i) - shift;
    ref[i] = j >= 0 && j < long(samples) ? data[3 * std::size_t(j) + 1] / 32768.0f : 0.0f;
  }
  if (synth >= 0)
    for (std::size_t i = 0; i < samples; ++i)
      mic[i] = i >= std::size_t(synth) ? 0.316f * ref[i - std::size_t(synth)] : 0.0f;

  pipeline::PipelineSettings settings;
  auto chain =
      pipeline::build_microphone_chain(settings, std::make_shared<pipeline::PipelineStats>());
  if (!chain) return 1;
  auto& c = **chain;
  constexpr std::size_t N = FRAME_SAMPLES;
  const std::size_t frames = samples / N;
  std::vector<float> lin(frames * N), out(frames * N), erle(frames);
  std::vector<int> converged(frames), near(frames), bulk(frames);
  Frame far{}, frame{};
  for (std::size_t t = 0; t < frames; ++t) {
    std::copy_n(ref.begin() + long(t * N), N, far.begin());
    std::copy_n(mic.begin() + long(t * N), N, frame.begin());
    const float mic_db = std::clamp(float(level_db(frame.data(), N)), -60.0f, 0.0f);
    pipeline::set_reference(c, far);
    pipeline::cancel_echo(c, frame);
    if (track) pipeline::track_echo_path(c, mic_db);
    for (std::size_t i = 0; i < N; ++i) {
      out[t * N + i] = frame[i];
      lin[t * N + i] = c.residual_active ? c.before[i] - c.echo_estimate[i] : frame[i];
    }
    converged[t] = c.canceller.converged();
    near[t] = c.canceller.near_talk();
    bulk[t] = int(c.canceller.delay());
    erle[t] = float(c.canceller.echo_reduction_db());
  }
  std::printf("  time   mic dB  ref dB  canceller dB  with suppressor dB  converged  near  "
              "reported dB  delay\n");
  for (std::size_t s = 0; s + 50 <= frames; s += 50) {
    const std::size_t a = s * N, n = 50 * N;
    double cv = 0, nt = 0;
    for (std::size_t t = s; t < s + 50; ++t) cv += converged[t], nt += near[t];
    const double m = level_db(&mic[a], n);
    std::printf("%5.1fs  %6.1f  %6.1f  %12.1f  %18.1f  %9.2f  %4.2f  %11.1f  %5d\n", s / 100.0, m,
                level_db(&ref[a], n), m - level_db(&lin[a], n), m - level_db(&out[a], n), cv / 50,
                nt / 50, erle[s + 49], bulk[s + 49]);
  }
  return 0;
}
