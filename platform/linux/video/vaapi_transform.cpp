// The hardware H.264 encoder as an asynchronous transform: libavcodec's h264_vaapi on one
// render node. Each BGRA picture is uploaded into a VA surface and turned into the encoder's
// NV12 surface by VA's video processing; the encoder's send/receive calls become the
// transform's events.
#include <platform/video.hpp>

#include <va/va.h>
#include <va/va_vpp.h>

#include <algorithm>
#include <cstring>
#include <deque>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vaapi.h>
#include <libavutil/opt.h>
}

#include "vaapi_display.hpp"

namespace platform::video {

namespace {

Failure av_failure(const char* call, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return {.code = code, .message = text, .call = call};
}

Failure va_failure(const char* call, VAStatus status) {
  const char* text = vaErrorStr(status);
  return {.code = static_cast<std::int32_t>(status),
          .message = text != nullptr ? text : "",
          .call = call};
}

Failure not_supported(const char* call) {
  return av_failure(call, AVERROR(ENOSYS));
}

class VaapiTransform final : public AsyncTransform {
 public:
  VaapiTransform(AVBufferRef* device, const AVCodec* codec) : device_(device), codec_(codec) {
    display_ = reinterpret_cast<AVVAAPIDeviceContext*>(
                   reinterpret_cast<AVHWDeviceContext*>(device_->data)->hwctx)
                   ->display;
  }
  ~VaapiTransform() override { shutdown(); }

  std::expected<void, Failure> set_output_type(const OutputType& type) override {
    const VAProfile profile =
        type.profile == 66 ? VAProfileH264ConstrainedBaseline : VAProfileH264Main;
    if (!va_can_encode(display_, profile)) return std::unexpected(not_supported("SetOutputType"));
    output_ = type;
    return {};
  }

  std::expected<void, Failure> set_input_type(const InputType& type) override {
    if (!va_has_video_processing(display_)) return std::unexpected(not_supported("SetInputType"));
    input_ = type;
    return {};
  }

  bool has_codec_properties() const override { return true; }

  std::expected<void, Failure> set_property(Property property, std::uint32_t value) override {
    if (property == Property::ForceKeyFrame) {
      force_idr_ = true;
      return {};
    }
    // The rate and picture structure are fixed once the encoder is open.
    if (context_ != nullptr || property == Property::QualityVsSpeed)
      return std::unexpected(not_supported("set_property"));
    switch (property) {
      case Property::RateControlMode:
        peak_constrained_ = value == 1;
        break;
      case Property::MeanBitRate:
        mean_ = value;
        break;
      case Property::MaxBitRate:
        peak_ = value;
        break;
      case Property::BufferSize:
        buffer_ = value;
        break;
      case Property::GopSize:
        gop_ = value;
        break;
      default:
        break;
    }
    return {};
  }

  std::expected<void, Failure> message(Message message) override {
    switch (message) {
      case Message::BeginStreaming:
        return begin();
      case Message::StartOfStream:
        return {};
      case Message::EndOfStream:
        return {};
      case Message::CommandDrain: {
        if (context_ == nullptr) return std::unexpected(not_supported("COMMAND_DRAIN"));
        const int rc = avcodec_send_frame(context_, nullptr);
        if (rc < 0 && rc != AVERROR_EOF) return std::unexpected(av_failure("COMMAND_DRAIN", rc));
        draining_ = true;
        return {};
      }
      case Message::EndStreaming:
        return {};
    }
    return {};
  }

  std::expected<Event, Failure> next_event() override {
    if (context_ == nullptr) return std::unexpected(no_event_waiting());
    if (!events_.empty()) {
      const Event e = events_.front();
      events_.pop_front();
      return e;
    }
    if (packet_ready_ || drained_) return std::unexpected(no_event_waiting());
    const int rc = avcodec_receive_packet(context_, packet_);
    if (rc == 0) {
      packet_ready_ = true;
      return Event::HaveOutput;
    }
    if (rc == AVERROR_EOF) {
      drained_ = true;
      return draining_ ? Event::DrainComplete : Event::Other;
    }
    if (rc != AVERROR(EAGAIN)) return std::unexpected(av_failure("avcodec_receive_packet", rc));
    // Output taken as far as it goes: a frame refused earlier goes in now.
    if (held_ != nullptr) {
      const int sent = avcodec_send_frame(context_, held_);
      if (sent == 0) {
        av_frame_free(&held_);
        return Event::NeedInput;
      }
      if (sent != AVERROR(EAGAIN)) {
        av_frame_free(&held_);
        return std::unexpected(av_failure("avcodec_send_frame", sent));
      }
    }
    return std::unexpected(no_event_waiting());
  }

  std::expected<Produced, Failure> process_output() override {
    if (!packet_ready_) return Produced{NoSample{}};
    Sample sample;
    sample.time = packet_->pts == AV_NOPTS_VALUE ? 0 : packet_->pts;
    sample.data.assign(packet_->data, packet_->data + packet_->size);
    av_packet_unref(packet_);
    packet_ready_ = false;
    return Produced{std::move(sample)};
  }

  std::expected<void, Failure> renegotiate_output() override { return {}; }

  std::expected<void, Failure> process_input(const BgraPicture& picture, std::int64_t time,
                                             std::int64_t) override {
    if (context_ == nullptr || draining_) return std::unexpected(not_supported("ProcessInput"));
    if (held_ != nullptr) return std::unexpected(av_failure("ProcessInput", AVERROR(EAGAIN)));
    if (auto uploaded = upload(picture); !uploaded) return std::unexpected(uploaded.error());
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) return std::unexpected(av_failure("av_frame_alloc", AVERROR(ENOMEM)));
    if (const int rc = av_hwframe_get_buffer(frames_, frame, 0); rc < 0) {
      av_frame_free(&frame);
      return std::unexpected(av_failure("av_hwframe_get_buffer", rc));
    }
    const auto target = static_cast<VASurfaceID>(reinterpret_cast<std::uintptr_t>(frame->data[3]));
    if (auto converted = convert(target); !converted) {
      av_frame_free(&frame);
      return std::unexpected(converted.error());
    }
    frame->pts = time;
    if (force_idr_) {
      frame->pict_type = AV_PICTURE_TYPE_I;
      force_idr_ = false;
    }
    const int rc = avcodec_send_frame(context_, frame);
    if (rc == 0) {
      av_frame_free(&frame);
      events_.push_back(Event::NeedInput);
      return {};
    }
    if (rc == AVERROR(EAGAIN)) {
      held_ = frame;
      return {};
    }
    av_frame_free(&frame);
    return std::unexpected(av_failure("avcodec_send_frame", rc));
  }

  void shutdown() override {
    if (held_ != nullptr) av_frame_free(&held_);
    if (packet_ != nullptr) av_packet_free(&packet_);
    if (context_ != nullptr) avcodec_free_context(&context_);
    if (frames_ != nullptr) av_buffer_unref(&frames_);
    if (display_ != nullptr) {
      if (upload_surface_ != VA_INVALID_SURFACE) vaDestroySurfaces(display_, &upload_surface_, 1);
      if (vpp_context_ != VA_INVALID_ID) vaDestroyContext(display_, vpp_context_);
      if (vpp_config_ != VA_INVALID_ID) vaDestroyConfig(display_, vpp_config_);
      upload_surface_ = VA_INVALID_SURFACE;
      vpp_context_ = vpp_config_ = VA_INVALID_ID;
    }
    display_ = nullptr;
    if (device_ != nullptr) av_buffer_unref(&device_);
  }

 private:
  std::expected<void, Failure> begin() {
    const int width = static_cast<int>(output_.width);
    const int height = static_cast<int>(output_.height);
    frames_ = av_hwframe_ctx_alloc(device_);
    if (frames_ == nullptr)
      return std::unexpected(av_failure("av_hwframe_ctx_alloc", AVERROR(ENOMEM)));
    auto* frames = reinterpret_cast<AVHWFramesContext*>(frames_->data);
    frames->format = AV_PIX_FMT_VAAPI;
    frames->sw_format = AV_PIX_FMT_NV12;
    frames->width = width;
    frames->height = height;
    frames->initial_pool_size = 16;
    if (const int rc = av_hwframe_ctx_init(frames_); rc < 0)
      return std::unexpected(av_failure("av_hwframe_ctx_init", rc));

    context_ = avcodec_alloc_context3(codec_);
    if (context_ == nullptr)
      return std::unexpected(av_failure("avcodec_alloc_context3", AVERROR(ENOMEM)));
    context_->width = width;
    context_->height = height;
    context_->time_base = AVRational{1, 10'000'000};
    context_->framerate = AVRational{static_cast<int>(std::max<std::uint32_t>(output_.fps, 1)), 1};
    context_->pix_fmt = AV_PIX_FMT_VAAPI;
    context_->hw_frames_ctx = av_buffer_ref(frames_);
    context_->profile =
        output_.profile == 66 ? FF_PROFILE_H264_CONSTRAINED_BASELINE : FF_PROFILE_H264_MAIN;
    context_->max_b_frames = 0;
    context_->gop_size = gop_ != 0 ? static_cast<int>(gop_) : 2 * static_cast<int>(output_.fps);
    context_->bit_rate = mean_ != 0 ? mean_ : output_.avg_bitrate;
    if (peak_constrained_) {
      context_->rc_max_rate = peak_;
      context_->rc_buffer_size = static_cast<int>(buffer_ != 0 ? buffer_ : peak_);
    }
    context_->color_range = AVCOL_RANGE_MPEG;
    context_->colorspace = AVCOL_SPC_SMPTE170M;
    context_->color_primaries = AVCOL_PRI_SMPTE170M;
    context_->color_trc = AVCOL_TRC_SMPTE170M;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    av_opt_set(context_->priv_data, "rc_mode", peak_constrained_ ? "VBR" : "CBR", 0);
    if (const int rc = avcodec_open2(context_, codec_, nullptr); rc < 0) {
      avcodec_free_context(&context_);
      return std::unexpected(av_failure("avcodec_open2", rc));
    }
    packet_ = av_packet_alloc();
    if (packet_ == nullptr) return std::unexpected(av_failure("av_packet_alloc", AVERROR(ENOMEM)));

    VAStatus st =
        vaCreateConfig(display_, VAProfileNone, VAEntrypointVideoProc, nullptr, 0, &vpp_config_);
    if (st != VA_STATUS_SUCCESS) return std::unexpected(va_failure("vaCreateConfig", st));
    st = vaCreateContext(display_, vpp_config_, width, height, VA_PROGRESSIVE, nullptr, 0,
                         &vpp_context_);
    if (st != VA_STATUS_SUCCESS) return std::unexpected(va_failure("vaCreateContext", st));
    events_.push_back(Event::NeedInput);
    return {};
  }

  // The picture into the BGRA surface, made again when the size changes.
  std::expected<void, Failure> upload(const BgraPicture& picture) {
    if (upload_surface_ == VA_INVALID_SURFACE || upload_width_ != picture.width ||
        upload_height_ != picture.height) {
      if (upload_surface_ != VA_INVALID_SURFACE) vaDestroySurfaces(display_, &upload_surface_, 1);
      upload_surface_ = VA_INVALID_SURFACE;
      VASurfaceAttrib attrib{};
      attrib.type = VASurfaceAttribPixelFormat;
      attrib.flags = VA_SURFACE_ATTRIB_SETTABLE;
      attrib.value.type = VAGenericValueTypeInteger;
      attrib.value.value.i = VA_FOURCC_BGRA;
      const VAStatus st = vaCreateSurfaces(display_, VA_RT_FORMAT_RGB32, picture.width,
                                           picture.height, &upload_surface_, 1, &attrib, 1);
      if (st != VA_STATUS_SUCCESS) {
        upload_surface_ = VA_INVALID_SURFACE;
        return std::unexpected(va_failure("vaCreateSurfaces", st));
      }
      upload_width_ = picture.width;
      upload_height_ = picture.height;
    }
    VAImage image{};
    VAStatus st = vaDeriveImage(display_, upload_surface_, &image);
    if (st != VA_STATUS_SUCCESS) return std::unexpected(va_failure("vaDeriveImage", st));
    void* mapped = nullptr;
    st = vaMapBuffer(display_, image.buf, &mapped);
    if (st != VA_STATUS_SUCCESS) {
      vaDestroyImage(display_, image.image_id);
      return std::unexpected(va_failure("vaMapBuffer", st));
    }
    auto* dst = static_cast<std::uint8_t*>(mapped) + image.offsets[0];
    const std::size_t row = static_cast<std::size_t>(picture.width) * 4;
    for (std::uint32_t y = 0; y < picture.height; ++y)
      std::memcpy(dst + static_cast<std::size_t>(y) * image.pitches[0],
                  picture.pixels + static_cast<std::size_t>(y) * picture.stride, row);
    vaUnmapBuffer(display_, image.buf);
    vaDestroyImage(display_, image.image_id);
    return {};
  }

  // The BGRA surface into `target`, the encoder's NV12 surface, BT.601 limited range.
  std::expected<void, Failure> convert(VASurfaceID target) {
    VAProcPipelineParameterBuffer params{};
    params.surface = upload_surface_;
    params.surface_color_standard = VAProcColorStandardBT601;
    params.output_color_standard = VAProcColorStandardBT601;
    params.output_background_color = 0xff000000;
    VABufferID buffer = VA_INVALID_ID;
    VAStatus st = vaBeginPicture(display_, vpp_context_, target);
    if (st != VA_STATUS_SUCCESS) return std::unexpected(va_failure("vaBeginPicture", st));
    st = vaCreateBuffer(display_, vpp_context_, VAProcPipelineParameterBufferType, sizeof(params),
                        1, &params, &buffer);
    if (st == VA_STATUS_SUCCESS) st = vaRenderPicture(display_, vpp_context_, &buffer, 1);
    const VAStatus ended = vaEndPicture(display_, vpp_context_);
    if (buffer != VA_INVALID_ID) vaDestroyBuffer(display_, buffer);
    if (st != VA_STATUS_SUCCESS) return std::unexpected(va_failure("vaRenderPicture", st));
    if (ended != VA_STATUS_SUCCESS) return std::unexpected(va_failure("vaEndPicture", ended));
    return {};
  }

  AVBufferRef* device_;
  const AVCodec* codec_;
  VADisplay display_ = nullptr;
  AVBufferRef* frames_ = nullptr;
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* held_ = nullptr;
  VAConfigID vpp_config_ = VA_INVALID_ID;
  VAContextID vpp_context_ = VA_INVALID_ID;
  VASurfaceID upload_surface_ = VA_INVALID_SURFACE;
  std::uint32_t upload_width_ = 0;
  std::uint32_t upload_height_ = 0;
  OutputType output_;
  InputType input_;
  bool peak_constrained_ = false;
  std::uint32_t mean_ = 0;
  std::uint32_t peak_ = 0;
  std::uint32_t buffer_ = 0;
  std::uint32_t gop_ = 0;
  bool force_idr_ = false;
  bool packet_ready_ = false;
  bool draining_ = false;
  bool drained_ = false;
  std::deque<Event> events_;
};

}  // namespace

std::expected<std::unique_ptr<AsyncTransform>, Failure> activate(const HardwareEncoder& encoder) {
  const AVCodec* codec = avcodec_find_encoder_by_name("h264_vaapi");
  if (codec == nullptr) return std::unexpected(av_failure("h264_vaapi", AVERROR_ENCODER_NOT_FOUND));
  AVBufferRef* device = nullptr;
  if (const int rc =
          av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, encoder.node.c_str(), nullptr, 0);
      rc < 0)
    return std::unexpected(av_failure("av_hwdevice_ctx_create", rc));
  return std::make_unique<VaapiTransform>(device, codec);
}

}  // namespace platform::video
