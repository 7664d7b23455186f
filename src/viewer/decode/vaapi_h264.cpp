// H.264 through libavcodec's h264 decoder on VA-API; pictures read back as NV12.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vaapi.h>
#include <libavutil/pixdesc.h>
}
#include <va/va.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "viewer/decode/backends.hpp"

namespace zarnu::viewer::decode::detail {

namespace {

std::string av_error(const char* call, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return fmt::format("{}: {}", call, text);
}

// A missing /dev/dri gives an empty list, not an exception. Directory order is unspecified, so the
// sort makes the choice of node repeatable: renderD128 comes before renderD129.
std::vector<std::string> render_nodes() {
  std::vector<std::string> nodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("renderD")) nodes.push_back(entry.path().string());
  }
  std::ranges::sort(nodes);
  return nodes;
}

// Asks the driver whether one of the three profiles has the VLD entry point, which decodes from
// the bitstream itself; entry points for encoding do not count. The device stays the caller's.
bool decodes_h264(AVBufferRef* device) {
  auto* hw = reinterpret_cast<AVHWDeviceContext*>(device->data);
  VADisplay display = static_cast<AVVAAPIDeviceContext*>(hw->hwctx)->display;
  const int most = vaMaxNumEntrypoints(display);
  if (most <= 0) return false;
  // vaQueryConfigEntrypoints writes into this array without being told its length, so it is sized
  // by the display's maximum.
  std::vector<VAEntrypoint> points(static_cast<std::size_t>(most));
  for (VAProfile profile :
       {VAProfileH264ConstrainedBaseline, VAProfileH264Main, VAProfileH264High}) {
    int count = 0;
    if (vaQueryConfigEntrypoints(display, profile, points.data(), &count) != VA_STATUS_SUCCESS)
      continue;
    for (int i = 0; i < count; ++i)
      if (points[static_cast<std::size_t>(i)] == VAEntrypointVLD) return true;
  }
  return false;
}

// A VA-API device on the first render node that decodes H.264; none without one.
AVBufferRef* h264_device() {
  for (const std::string& node : render_nodes()) {
    AVBufferRef* device = nullptr;
    if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0) < 0)
      continue;
    // The caller gets the reference and must release it; a device that fails the test is released
    // before the next node is tried.
    if (decodes_h264(device)) return device;
    av_buffer_unref(&device);
  }
  return nullptr;
}

// libavcodec calls this with the formats it offers, the list ended by AV_PIX_FMT_NONE. Answering
// with that end mark makes the decode fail.
AVPixelFormat vaapi_format(AVCodecContext*, const AVPixelFormat* formats) {
  for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f)
    if (*f == AV_PIX_FMT_VAAPI) return *f;
  return AV_PIX_FMT_NONE;  // no silent software decoding: OpenH264 is the CPU path
}

// Owns the codec context, one packet and two frames, all reused from call to call: frame_ receives
// the picture as a GPU surface and host_ its copy in main memory. A picture goes from decode()
// through drain() and read_back() to pack_nv12().
class VaapiH264 final : public Nv12Decoder {
 public:
  VaapiH264(AVCodecContext* context, std::uint32_t width, std::uint32_t height)
      : context_(context),
        packet_(av_packet_alloc()),
        frame_(av_frame_alloc()),
        host_(av_frame_alloc()),
        width_(width),
        height_(height) {}
  ~VaapiH264() override {
    close();
    av_frame_free(&host_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
  }

  // The constructor cannot report a failed allocation, so this must be asked before the first
  // decode().
  bool ready() const { return packet_ != nullptr && frame_ != nullptr && host_ != nullptr; }

  std::expected<std::vector<Nv12Picture>, std::string> decode(
      std::span<const std::uint8_t> access_unit, std::int64_t sample_time) override {
    if (context_ == nullptr) return std::unexpected(std::string("decoder closed"));
    // av_new_packet takes an int and adds the padding to it, so the sum has to stay within int.
    if (access_unit.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
      return std::unexpected(std::string("access unit too large"));
    // The copy gives libavcodec the zeroed padding it needs behind the data, which the caller's
    // span does not promise.
    if (const int rc = av_new_packet(packet_, static_cast<int>(access_unit.size())); rc < 0)
      return std::unexpected(av_error("av_new_packet", rc));
    std::copy(access_unit.begin(), access_unit.end(), packet_->data);
    packet_->pts = sample_time;
    std::vector<Nv12Picture> pictures;
    int rc = avcodec_send_packet(context_, packet_);
    // The decoder wants its pictures taken before it accepts more. The packet was not consumed, so
    // the same one is sent again, and pictures from both drains go into one list in output order.
    if (rc == AVERROR(EAGAIN)) {
      if (auto drained = drain(pictures); !drained) return std::unexpected(drained.error());
      rc = avcodec_send_packet(context_, packet_);
    }
    av_packet_unref(packet_);
    if (rc < 0) return std::unexpected(av_error("avcodec_send_packet", rc));
    if (auto drained = drain(pictures); !drained) return std::unexpected(drained.error());
    return pictures;
  }

  // Sets context_ to null, so a later decode() answers "decoder closed" and the destructor's
  // second close() does nothing.
  void close() override { avcodec_free_context(&context_); }
  bool on_gpu() const override { return true; }
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }

 private:
  std::expected<void, std::string> drain(std::vector<Nv12Picture>& pictures) {
    for (;;) {
      const int rc = avcodec_receive_frame(context_, frame_);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
      if (rc < 0) return std::unexpected(av_error("avcodec_receive_frame", rc));
      auto picture = read_back();
      // Done before the error check, so the surface goes back on both paths.
      av_frame_unref(frame_);
      if (!picture) return std::unexpected(picture.error());
      pictures.push_back(std::move(*picture));
    }
  }

  std::expected<Nv12Picture, std::string> read_back() {
    if (frame_->width <= 0 || frame_->height <= 0)
      return std::unexpected(std::string("empty NV12 picture"));
    const auto width = static_cast<std::uint32_t>(frame_->width);
    const auto height = static_cast<std::uint32_t>(frame_->height);
    // Checked before the transfer, so no main memory is allocated for an oversized picture.
    // max_pixels limits only the area: 16384×2000 passes it and is refused here for its side.
    if (!picture_size_allowed(width, height))
      return std::unexpected(fmt::format("H.264 picture of {}×{} is too large", width, height));
    // Unref resets the format and drops the last picture's buffer, so NV12 has to be asked for
    // after it and before the transfer.
    av_frame_unref(host_);
    host_->format = AV_PIX_FMT_NV12;
    if (const int rc = av_hwframe_transfer_data(host_, frame_, 0); rc < 0)
      return std::unexpected(av_error("av_hwframe_transfer_data", rc));
    if (host_->format != AV_PIX_FMT_NV12) {
      const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(host_->format));
      return std::unexpected(
          fmt::format("decoded picture is {}, not NV12", name != nullptr ? name : "unknown"));
    }
    // Negative strides fail here as well, which matters for the casts to std::size_t below.
    if (host_->width < frame_->width || host_->height < frame_->height ||
        host_->linesize[0] < frame_->width || host_->linesize[1] < frame_->width)
      return std::unexpected(std::string("decoded picture is smaller than its size"));
    // From the first picture on, the size is the stream's, not the one given at opening.
    width_ = width;
    height_ = height;
    return pack_nv12(host_->data[0], static_cast<std::size_t>(host_->linesize[0]), host_->data[1],
                     static_cast<std::size_t>(host_->linesize[1]), width, height);
  }

  AVCodecContext* context_;
  AVPacket* packet_;
  AVFrame* frame_;
  AVFrame* host_;
  std::uint32_t width_;
  std::uint32_t height_;
};

}  // namespace

// Opens a real device and lets it go at once, so a true answer means that a node passed the same
// search open_vaapi_h264() makes.
bool vaapi_h264_usable() {
  if (avcodec_find_decoder(AV_CODEC_ID_H264) == nullptr) return false;
  AVBufferRef* device = h264_device();
  if (device == nullptr) return false;
  av_buffer_unref(&device);
  return true;
}

std::expected<std::unique_ptr<Nv12Decoder>, std::string> open_vaapi_h264(std::uint32_t width,
                                                                       std::uint32_t height) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return std::unexpected(std::string("no H.264 decoder in libavcodec"));
  AVBufferRef* device = h264_device();
  if (device == nullptr) return std::unexpected(std::string("no H.264 decoder on this PC"));
  AVCodecContext* context = avcodec_alloc_context3(codec);
  if (context == nullptr) {
    av_buffer_unref(&device);
    return std::unexpected(std::string("avcodec_alloc_context3: out of memory"));
  }
  context->hw_device_ctx = device;  // the context owns the reference from here
  context->get_format = vaapi_format;
  // Low delay and a single thread keep libavcodec from holding pictures back: frame threading
  // would delay the output by a picture for each extra thread.
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  context->thread_count = 1;
  context->max_pixels = static_cast<std::int64_t>(MAX_PICTURE_AREA);
  context->width = static_cast<int>(width);
  context->height = static_cast<int>(height);
  if (const int rc = avcodec_open2(context, codec, nullptr); rc < 0) {
    avcodec_free_context(&context);
    return std::unexpected(av_error("avcodec_open2", rc));
  }
  // The object owns the context from here, so a failed ready() frees everything through the
  // destructor.
  auto decoder = std::make_unique<VaapiH264>(context, width, height);
  if (!decoder->ready()) return std::unexpected(std::string("av_frame_alloc: out of memory"));
  return decoder;
}

}  // namespace zarnu::viewer::decode::detail
