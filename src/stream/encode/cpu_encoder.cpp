/*
 * Encodes BGRA pictures to H.264 on the CPU. `CpuEncoder::encode` crops each picture to even
 * sides, converts it to I420 in a buffer it reuses, lets `OpenH264::prepare` set the library up
 * for that size, and joins the coded layers into one output. A bitrate change is only noted when
 * it is set; the next `encode` then swaps in a fresh library instance. The library is therefore
 * configured late, at the first picture and again whenever the size changes.
 */
#include "stream/encode/cpu_encoder.hpp"

#include <sched.h>
#include <wels/codec_api.h>

#include <algorithm>

#include <fmt/format.h>
#include <libyuv.h>

namespace zarnu::stream::encode {

namespace {

std::string describe(int code) {
  switch (code) {
    case cmInitParaError:
      return "invalid parameters";
    case cmMallocMemeError:
      return "out of memory";
    case cmInitExpected:
      return "not initialised";
    case cmUnsupportedData:
      return "unsupported data";
    default:
      return fmt::format("error {}", code);
  }
}

}  // namespace

// The library's encoder instance and the picture size it was initialised for.
class OpenH264 {
 public:
  explicit OpenH264(ISVCEncoder* encoder, std::uint32_t bitrate)
      : encoder_(encoder), bitrate_(bitrate) {}
  ~OpenH264() {
    // The library is uninitialised only if `InitializeExt` succeeded; the instance itself is
    // destroyed in both cases, as this object owns it.
    if (initialised_) encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
  }
  // A copy would destroy the same library instance twice.
  OpenH264(const OpenH264&) = delete;
  OpenH264& operator=(const OpenH264&) = delete;

  // Initialised, or re-initialised with an IDR frame next, for a width × height picture.
  std::expected<void, std::string> prepare(std::uint32_t width, std::uint32_t height) {
    // The usual case: an unchanged size leaves the running encoder and its reference frames alone.
    if (initialised_ && width == width_ && height == height_) return {};
    SEncParamExt p = parameters(width, height);
    if (!initialised_) {
      if (const int rc = encoder_->InitializeExt(&p); rc != cmResultSuccess)
        return std::unexpected("openh264 encode: " + describe(rc));
      int format = videoFormatI420;
      encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
      initialised_ = true;
    } else {
      // A new size is applied to the live instance rather than a new one. The intra frame asked
      // for below gives viewers a picture that does not depend on frames of the old size.
      if (const int rc = encoder_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p);
          rc != cmResultSuccess)
        return std::unexpected("openh264 encode: " + describe(rc));
      encoder_->ForceIntraFrame(true);
    }
    // Recorded only after success, so a size that failed is tried again with the next picture
    // instead of passing the early return above.
    width_ = width;
    height_ = height;
    return {};
  }

  ISVCEncoder* get() { return encoder_; }
  bool initialised() const { return initialised_; }

 private:
  SEncParamExt parameters(std::uint32_t width, std::uint32_t height) {
    SEncParamExt p{};
    // The defaults fill in every field first; the lines below override those that matter here, so
    // this call has to stay ahead of them.
    encoder_->GetDefaultParams(&p);
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = static_cast<int>(width);
    p.iPicHeight = static_cast<int>(height);
    p.iRCMode = RC_BITRATE_MODE;
    // Target and maximum are the same, here and in the spatial layer below, which leaves the rate
    // control no headroom above the set bitrate.
    p.iTargetBitrate = static_cast<int>(bitrate_);
    p.iMaxBitrate = static_cast<int>(bitrate_);
    p.fMaxFrameRate = 30.0f;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    // Counted in frames: at 30 frames a second an intra frame comes at least every two seconds,
    // even if no viewer asks for one.
    p.uiIntraPeriod = 60;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    // With skipping off, the rate control has to meet the bitrate through the quantiser, whose
    // whole H.264 range of 0 to 51 is open to it.
    p.bEnableFrameSkip = false;
    p.iMinQp = 0;
    p.iMaxQp = 51;
    p.iComplexityMode = MEDIUM_COMPLEXITY;
    // One slice per thread: the library encodes the slices of a picture in parallel.
    const std::uint32_t threads = cpu_encoder_threads();
    p.iMultipleThreadIdc = static_cast<unsigned short>(threads);
    p.bEnableSceneChangeDetect = true;
    p.bEnableAdaptiveQuant = true;
    p.bEnableBackgroundDetection = true;
    p.bEnableDenoise = false;
    p.bEnableLongTermReference = false;
    p.iLoopFilterDisableIdc = 0;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = p.iPicWidth;
    layer.iVideoHeight = p.iPicHeight;
    layer.fFrameRate = 30.0f;
    layer.iSpatialBitrate = p.iTargetBitrate;
    layer.iMaxSpatialBitrate = p.iTargetBitrate;
    if (threads > 1) {
      layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
      // Must agree with `iMultipleThreadIdc` above: with fewer slices than threads, some threads
      // would have nothing to encode.
      layer.sSliceArgument.uiSliceNum = threads;
    } else {
      layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    }
    // The pictures are BT.601 limited range (libyuv's ARGBToI420); the viewer's colours
    // follow what the VUI says.
    layer.bVideoSignalTypePresent = true;
    layer.uiVideoFormat = VF_UNDEF;
    layer.bFullRange = false;
    layer.bColorDescriptionPresent = true;
    layer.uiColorPrimaries = CP_SMPTE170M;
    layer.uiTransferCharacteristics = TRC_SMPTE170M;
    layer.uiColorMatrix = CM_SMPTE170M;
    return p;
  }

  ISVCEncoder* encoder_;
  std::uint32_t bitrate_;
  bool initialised_ = false;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

std::uint32_t cpu_encoder_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs in the affinity mask, not those in the machine. A process allowed 12 CPUs gets
  // 4 threads, one pinned to 2 gets 2, and a failed query falls back to 1.
  const int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return static_cast<std::uint32_t>(std::clamp(cpus, 1, static_cast<int>(MAX_CPU_THREADS)));
}

std::uint32_t cpu_rate_cap(std::uint32_t height) {
  // Worked out at 30 frames a second, the same rate that `max_fps` reports and the library is set
  // up with.
  return recommended_rate(height, 30, Codec::H264);
}

std::expected<std::unique_ptr<OpenH264>, std::string> new_openh264(std::uint32_t bitrate) {
  ISVCEncoder* encoder = nullptr;
  // A null encoder counts as a failure even with a return code of 0; `cmUnknownReason` then stands
  // in so that the message still carries an error code.
  if (const int rc = WelsCreateSVCEncoder(&encoder); rc != 0 || encoder == nullptr)
    return std::unexpected("openh264 encoder: " + describe(rc != 0 ? rc : cmUnknownReason));
  // Quiet from the start: the library's warnings at initialisation went to standard error.
  int trace = 0;
  encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  return std::make_unique<OpenH264>(encoder, bitrate);
}

std::expected<std::unique_ptr<CpuEncoder>, std::string> open_cpu(const EncoderSettings& settings) {
  // The library gets the capped rate while `CpuEncoder` keeps the one asked for; the cap is
  // applied again each time the instance is replaced.
  auto codec = new_openh264(std::min(settings.bitrate, cpu_rate_cap(settings.height)));
  if (!codec) return std::unexpected(codec.error());
  return std::make_unique<CpuEncoder>(std::move(*codec), settings.bitrate, settings.height);
}

CpuEncoder::CpuEncoder(std::unique_ptr<OpenH264> codec, std::uint32_t bitrate, std::uint32_t height)
    : codec_(std::move(codec)), bitrate_(bitrate), height_(height) {}

CpuEncoder::~CpuEncoder() = default;

std::expected<std::optional<EncoderOutput>, std::string> CpuEncoder::encode(
    const EncoderInput& input) {
  if (!input.picture)
    return std::unexpected(std::string("the software encoder needs a GPU texture to read back"));
  // The fresh instance is not initialised yet, so `prepare` below sets it up in full and its first
  // picture is an IDR frame. If it cannot be created, `pending_` stays set and the old instance
  // stays in place, so the next call tries again.
  if (pending_) {
    auto fresh = new_openh264(std::min(bitrate_, cpu_rate_cap(height_)));
    if (!fresh) return std::unexpected(fresh.error());
    codec_ = std::move(*fresh);
    pending_ = false;
  }
  const platform::video::BgraPicture& picture = *input.picture;
  const std::uint32_t w = picture.width;
  const std::uint32_t h = picture.height;
  // I420 halves both sides for its colour planes, so the sides are rounded down to even: 1367
  // becomes 1366. The smaller of picture and requested size wins, and 2 is the least.
  const std::uint32_t k = std::max<std::uint32_t>(std::min(w, input.width) & ~1u, 2);
  const std::uint32_t l = std::max<std::uint32_t>(std::min(h, input.height) & ~1u, 2);
  // Since the sides are already limited to the picture's, this catches only pictures less than 2
  // pixels wide or high, where the minimum above would read past the edge.
  if (w < k || h < l)
    return std::unexpected(fmt::format("read-back of {}x{} from a {}x{} texture", k, l, w, h));

  // One full-size luma plane and two quarter-size colour planes: 1920x1080 takes 2,073,600 + 2 ×
  // 518,400 = 3,110,400 bytes. The planes lie one after another without padding, so each stride
  // equals its plane's width.
  picture_.resize(static_cast<std::size_t>(k) * l * 3 / 2, 128);
  std::uint8_t* y = picture_.data();
  std::uint8_t* u = y + static_cast<std::size_t>(k) * l;
  std::uint8_t* v = u + static_cast<std::size_t>(k / 2) * (l / 2);
  // libyuv's ARGB is B, G, R, A in memory, which is the order of the picture's bytes. Only the top
  // left k × l pixels are read: a larger picture is cropped here, not scaled.
  libyuv::ARGBToI420(picture.pixels, static_cast<int>(picture.stride), y, static_cast<int>(k), u,
                     static_cast<int>(k / 2), v, static_cast<int>(k / 2), static_cast<int>(k),
                     static_cast<int>(l));

  // Called with the cropped size rather than the requested one, so the library's setup matches the
  // planes handed over below.
  if (auto ready = codec_->prepare(k, l); !ready) return std::unexpected(ready.error());
  SSourcePicture source{};
  source.iColorFormat = videoFormatI420;
  source.iPicWidth = static_cast<int>(k);
  source.iPicHeight = static_cast<int>(l);
  source.iStride[0] = static_cast<int>(k);
  source.iStride[1] = source.iStride[2] = static_cast<int>(k / 2);
  source.pData[0] = y;
  source.pData[1] = u;
  source.pData[2] = v;
  // The library wants milliseconds; `input.time` counts 100 ns ticks, and 10,000 of them make one
  // millisecond.
  source.uiTimeStamp = input.time / 10'000;
  SFrameBSInfo info{};
  if (const int rc = codec_->get()->EncodeFrame(&source, &info); rc != cmResultSuccess)
    return std::unexpected("openh264 encode: " + describe(rc));
  // A skipped frame is an empty result, not an error, so the caller keeps this encoder.
  if (info.eFrameType == videoFrameTypeSkip) return std::optional<EncoderOutput>();

  EncoderOutput out{.time = input.time, .data = {}};
  for (int i = 0; i < info.iLayerNum; ++i) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    std::size_t size = 0;
    // The NAL units of a layer lie back to back in `pBsBuf`, so their summed lengths give the
    // bytes to copy. The buffer belongs to the library, hence the copy.
    for (int n = 0; n < layer.iNalCount; ++n)
      size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    out.data.insert(out.data.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  if (out.data.empty()) return std::optional<EncoderOutput>();
  return std::optional<EncoderOutput>(std::move(out));
}

void CpuEncoder::force_keyframe() {
  // Before initialisation there is nothing to ask: the first picture comes out as an IDR frame
  // anyway.
  if (codec_->initialised()) codec_->get()->ForceIntraFrame(true);
}

std::expected<void, std::string> CpuEncoder::set_bitrate(std::uint32_t bitrate) {
  if (bitrate != bitrate_) {
    bitrate_ = bitrate;
    // Several changes between two pictures cost only one new instance, opened at the last value.
    // Success is reported here at once; a failure to open shows up as an error from `encode`.
    pending_ = true;
  }
  return {};
}

}  // namespace zarnu::stream::encode
