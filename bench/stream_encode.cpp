// The CPU encoder on 1920 × 1080 BGRA pictures that change every frame (libyuv's conversion,
// then OpenH264), beside OpenH264 alone on the same pictures already in I420, with the same
// parameters, in the same run: milliseconds a frame each and their ratio (goal ≤ 1.3).
#include <benchmark/benchmark.h>
#include <wels/codec_api.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include <libyuv.h>

#include "stream/encode/cpu_encoder.hpp"

namespace {

namespace encode = zarnu::stream::encode;

// Times two encoders on the same prepared pictures, one after the other within each iteration, so
// that both meet the same machine conditions. The pictures are painted and converted once, before
// the timed loop. Each encoder keeps its state across iterations, and the two time sums end as
// counters beside their ratio.
constexpr std::uint32_t W = 1920;
constexpr std::uint32_t H = 1080;
constexpr int FRAMES = 30;
constexpr std::uint32_t RATE = 6'000'000;

// The same index in both lists is the same picture, once as 4-byte pixels and once as planes.
struct Pictures {
  std::vector<std::vector<std::uint8_t>> bgra;
  std::vector<std::vector<std::uint8_t>> i420;
};

// Gradients, a moving sine pattern and a moving bright box: every picture differs.
const Pictures& pictures() {
  static const Pictures p = [] {
    Pictures out;
    for (int n = 0; n < FRAMES; ++n) {
      std::vector<std::uint8_t> px(std::size_t{W} * H * 4);
      for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < W; ++x) {
          std::uint8_t* q = &px[(std::size_t{y} * W + x) * 4];
          // The ramp shifts by 8 pixels a picture and stays within a byte: the largest case, x =
          // 1919 and n = 29, gives 2151 * 255 / 2160 = 253.
          q[0] = static_cast<std::uint8_t>((x + n * 8) * 255 / (W + FRAMES * 8));
          q[1] = static_cast<std::uint8_t>(y * 255 / H);
          // The sine swings between 28 and 228, so the cast cannot wrap.
          q[2] = static_cast<std::uint8_t>(128 + 100 * std::sin((x + 2 * y + n * 16) / 60.0));
          q[3] = 255;
          // The box moves 40 pixels a picture and stays inside the width: in the last one, n = 29,
          // it covers columns 1360 to 1659.
          if (x >= 200u + n * 40 && x < 500u + n * 40 && y >= 300 && y < 600)
            q[0] = q[1] = q[2] = 235;
        }
      std::vector<std::uint8_t> yuv(std::size_t{W} * H * 3 / 2);
      // libyuv's ARGB means B, G, R, A in memory, which is the order painted above. The planes lie
      // back to back: W * H bytes of Y, then a quarter of that each for U and V.
      libyuv::ARGBToI420(px.data(), W * 4, yuv.data(), W, yuv.data() + W * H, W / 2,
                         yuv.data() + W * H + W * H / 4, W / 2, W, H);
      out.bgra.push_back(std::move(px));
      out.i420.push_back(std::move(yuv));
    }
    return out;
  }();
  return p;
}

// The reference: OpenH264 with the CPU encoder's parameters, fed I420 directly.
ISVCEncoder* reference_encoder() {
  ISVCEncoder* e = nullptr;
  WelsCreateSVCEncoder(&e);
  int trace = 0;
  e->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  SEncParamExt p{};
  e->GetDefaultParams(&p);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = W;
  p.iPicHeight = H;
  p.iRCMode = RC_BITRATE_MODE;
  p.iTargetBitrate = p.iMaxBitrate = RATE;
  p.fMaxFrameRate = 30.0f;
  p.iTemporalLayerNum = p.iSpatialLayerNum = 1;
  p.uiIntraPeriod = 60;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  // With skipping on, the rate control could drop pictures, and a dropped one would lower the mean
  // time without being encoded.
  p.bEnableFrameSkip = false;
  p.iMinQp = 0;
  p.iMaxQp = 51;
  p.iComplexityMode = MEDIUM_COMPLEXITY;
  p.iMultipleThreadIdc = 0;
  p.bEnableSceneChangeDetect = p.bEnableAdaptiveQuant = p.bEnableBackgroundDetection = true;
  p.bEnableDenoise = p.bEnableLongTermReference = false;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = W;
  layer.iVideoHeight = H;
  layer.fFrameRate = 30.0f;
  layer.iSpatialBitrate = layer.iMaxSpatialBitrate = RATE;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  e->InitializeExt(&p);
  return e;
}

void BM_CpuEncoderBesideOpenH264(benchmark::State& state) {
  const Pictures& p = pictures();
  auto cpu = encode::open_cpu(
      {.width = W, .height = H, .fps = 30, .bitrate = RATE, .codec = encode::Codec::H264});
  // Leaves before the reference encoder exists, so there is nothing to release here.
  if (!cpu) {
    state.SkipWithError(cpu.error().c_str());
    return;
  }
  ISVCEncoder* reference = reference_encoder();
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{};
  Clock::duration alone{};
  std::int64_t n = 0;
  for (auto _ : state) {
    const int i = static_cast<int>(n % FRAMES);
    // Time in 100 ns units, 333,333 a frame for 30 fps. It keeps rising while the picture index
    // wraps after 30.
    const std::int64_t time = n * 333'333;
    const encode::EncoderInput input{
        platform::video::BgraPicture{p.bgra[i].data(), W * 4, W, H, nullptr}, time, W, H};
    const auto a = Clock::now();
    benchmark::DoNotOptimize((*cpu)->encode(input));
    const auto b = Clock::now();
    SSourcePicture source{};
    source.iColorFormat = videoFormatI420;
    source.iPicWidth = W;
    source.iPicHeight = H;
    source.iStride[0] = W;
    source.iStride[1] = source.iStride[2] = W / 2;
    // pData takes pointers to non-const bytes, though the pictures are shared and const.
    auto* yuv = const_cast<std::uint8_t*>(p.i420[i].data());
    source.pData[0] = yuv;
    source.pData[1] = yuv + W * H;
    source.pData[2] = yuv + W * H + W * H / 4;
    // From 100 ns units to milliseconds: frame 3 is at 999,999, which gives 99.
    source.uiTimeStamp = time / 10'000;
    SFrameBSInfo info{};
    benchmark::DoNotOptimize(reference->EncodeFrame(&source, &info));
    // The second interval starts at b, so filling in the source struct counts towards OpenH264
    // alone.
    const auto c = Clock::now();
    ours += b - a;
    alone += c - b;
    ++n;
  }
  reference->Uninitialize();
  WelsDestroySVCEncoder(reference);
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(n);
  };
  state.counters["cpu_encoder_ms"] = ms(ours);
  state.counters["openh264_alone_ms"] = ms(alone);
  state.counters["ratio"] = ms(ours) / ms(alone);
}
// A fixed count makes every run encode the same sequence: four passes over the 30 pictures, or two
// intra periods of 60.
BENCHMARK(BM_CpuEncoderBesideOpenH264)->Unit(benchmark::kMillisecond)->Iterations(120);

}  // namespace
