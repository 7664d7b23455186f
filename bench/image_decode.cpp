// Decoding an 8 MiB JPEG and fitting it into the chat's 720 × 480 box; the peak resident
// memory of the process (ru_maxrss) is reported beside the time.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include <platform/image_decode.hpp>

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

void BM_DecodeFitJpeg(benchmark::State& state) {
  const auto& jpeg = big_jpeg();
  for (auto _ : state) {
    auto picture = zarnu::attachments::decode_fit(jpeg, zarnu::attachments::CHAT_BOX_WIDTH,
                                                  zarnu::attachments::CHAT_BOX_HEIGHT);
    if (!picture) {
      state.SkipWithError(picture.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(picture->rgba.data());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
  state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * jpeg.size()));
}
BENCHMARK(BM_DecodeFitJpeg)->Unit(benchmark::kMillisecond);

}  // namespace
