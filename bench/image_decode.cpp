// Decoding an 8 MiB JPEG and fitting it into the chat's 720 × 480 box, beside the
// reference of decoding the whole picture to RGBA, in the same run: wall time, and the
// heap's highest growth during one call (its result included) against the chat's decoder
// limit. BM_FitBesideWhole interleaves the two, each pair in alternating order, and
// prints the ratio of their times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include <platform/image_decode.hpp>

#include "../tests/platform/heap_peak.hpp"
#include "attachments/attachments.hpp"

namespace {

namespace image = platform::image;

// A 4000 × 3000 gradient under noise, encoded at the highest quality that stays within
// the 8 MiB posting limit.
const std::vector<std::uint8_t>& big_jpeg() {
  static const std::vector<std::uint8_t> bytes = [] {
    image::Picture p{4000, 3000, {}};
    p.rgba.resize(std::size_t{p.width} * p.height * 4);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> noise(-48, 48);
    for (std::uint32_t y = 0; y < p.height; ++y) {
      for (std::uint32_t x = 0; x < p.width; ++x) {
        std::uint8_t* px = p.rgba.data() + (std::size_t{y} * p.width + x) * 4;
        int base[3] = {static_cast<int>(x * 255 / p.width), static_cast<int>(y * 255 / p.height),
                       128};
        for (int c = 0; c < 3; ++c)
          px[c] = static_cast<std::uint8_t>(std::clamp(base[c] + noise(rng), 0, 255));
        px[3] = 255;
      }
    }
    std::vector<std::uint8_t> best;
    int low = 1;
    int high = 100;
    while (low <= high) {  // the highest quality within the limit
      int quality = (low + high) / 2;
      auto jpeg = image::encode(p, image::Format::Jpeg, quality);
      if (!jpeg) std::abort();
      if (jpeg->size() <= zarnu::attachments::MAX_POST_BYTES) {
        best = std::move(*jpeg);
        low = quality + 1;
      } else {
        high = quality - 1;
      }
    }
    if (best.empty()) std::abort();
    return best;
  }();
  return bytes;
}

// Runs `decode` in the loop; reports the heap peak of one more call.
template <class Decode>
void run(benchmark::State& state, Decode decode) {
  const auto& jpeg = big_jpeg();
  for (auto _ : state) {
    auto picture = decode(jpeg);
    if (!picture) {
      state.SkipWithError("the picture did not decode");
      return;
    }
    benchmark::DoNotOptimize(picture->rgba.data());
  }
  const std::int64_t peak = heap_peak::growth([&] { benchmark::DoNotOptimize(decode(jpeg)); });
  state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["decoder_limit"] = static_cast<double>(zarnu::attachments::CHAT_DECODE_ALLOC);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * jpeg.size()));
}

void BM_DecodeFitJpeg(benchmark::State& state) {
  run(state, [](const std::vector<std::uint8_t>& jpeg) {
    return zarnu::attachments::decode_fit(jpeg, zarnu::attachments::CHAT_BOX_WIDTH,
                                          zarnu::attachments::CHAT_BOX_HEIGHT);
  });
}
BENCHMARK(BM_DecodeFitJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: the whole picture decoded to RGBA, unscaled.
void BM_DecodeWholeJpeg(benchmark::State& state) {
  run(state, [](const std::vector<std::uint8_t>& jpeg) {
    return image::decode(jpeg, {.max_alloc_bytes = zarnu::attachments::CHAT_DECODE_ALLOC});
  });
}
BENCHMARK(BM_DecodeWholeJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

// Fit and whole decode one after the other in each iteration, the first of them
// alternating, so that both see the same machine; their summed times and the ratio.
void BM_FitBesideWhole(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto& jpeg = big_jpeg();
  auto fit = [&] {
    return zarnu::attachments::decode_fit(jpeg, zarnu::attachments::CHAT_BOX_WIDTH,
                                          zarnu::attachments::CHAT_BOX_HEIGHT)
        .has_value();
  };
  auto whole = [&] {
    return image::decode(jpeg, {.max_alloc_bytes = zarnu::attachments::CHAT_DECODE_ALLOC})
        .has_value();
  };
  auto timed = [](auto run, Clock::duration& total) {
    const auto start = Clock::now();
    const bool ok = run();
    total += Clock::now() - start;
    return ok;
  };
  Clock::duration fit_total{}, whole_total{};
  bool fit_first = true;
  for (auto _ : state) {
    const bool ok = fit_first ? timed(fit, fit_total) && timed(whole, whole_total)
                              : timed(whole, whole_total) && timed(fit, fit_total);
    if (!ok) {
      state.SkipWithError("the picture did not decode");
      return;
    }
    fit_first = !fit_first;
  }
  const double n = static_cast<double>(state.iterations());
  const double fit_ms = std::chrono::duration<double, std::milli>(fit_total).count() / n;
  const double whole_ms = std::chrono::duration<double, std::milli>(whole_total).count() / n;
  state.counters["fit_ms"] = fit_ms;
  state.counters["whole_ms"] = whole_ms;
  state.counters["fit_per_whole"] = fit_ms / whole_ms;
}
BENCHMARK(BM_FitBesideWhole)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
