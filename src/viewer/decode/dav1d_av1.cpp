// AV1 through dav1d: one picture per temporal unit (a frame delay of 1), I420 packed to NV12.
#include <dav1d/dav1d.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "viewer/decode/backends.hpp"

namespace zarnu::viewer::decode::detail {

namespace {

// dav1d returns failures as negative errno values, so the sign is flipped before `strerror` looks
// up the text.
std::string dav1d_error(const char* call, int rc) {
  return fmt::format("{}: {}", call, std::strerror(-rc));
}

// dav1d's own messages go to the log, never straight to standard error.
void log_message(void*, const char* format, va_list args) {
  char text[512];
  // A message longer than 511 characters is cut; the last byte of the buffer holds the terminator.
  std::vsnprintf(text, sizeof(text), format, args);
  std::string_view line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  log::debug(TARGET, "dav1d", {{"message", line}});
}

// Copies the samples out, so the result keeps no pointer into the picture and the caller can
// release it straight after.
std::expected<Nv12Picture, std::string> packed(const Dav1dPicture& picture) {
  const auto width = static_cast<std::uint32_t>(picture.p.w);
  const auto height = static_cast<std::uint32_t>(picture.p.h);
  // The signed fields are tested first, because a negative size would have become a huge unsigned
  // one in the casts above.
  if (picture.p.w <= 0 || picture.p.h <= 0 || !picture_size_allowed(width, height))
    return std::unexpected(
        fmt::format("AV1 picture of {}×{} is too large", picture.p.w, picture.p.h));
  // The copies below take one byte per sample, which holds only at 8 bits.
  if (picture.p.bpc != 8)
    return std::unexpected(
        fmt::format("AV1 picture of {} bits a sample; 8 are shown", picture.p.bpc));
  const auto* y = static_cast<const std::uint8_t*>(picture.data[0]);
  const auto y_pitch = static_cast<std::size_t>(picture.stride[0]);
  // Odd sizes round up so the last row and column keep their chroma: 1919×1079 gives 960×540
  // pairs, hence `uv` rows of 1920 bytes, one more than the luma width.
  const std::size_t chroma_rows = (height + 1) / 2;
  const std::size_t chroma_width = (width + 1) / 2;
  Nv12Picture out;
  out.width = width;
  out.height = height;
  out.y.resize(static_cast<std::size_t>(width) * height);
  out.uv.resize(chroma_rows * chroma_width * 2);
  // Goes row by row because the source pitch may exceed the width, while the output rows are
  // tightly packed.
  for (std::size_t r = 0; r < height; ++r)
    std::memcpy(out.y.data() + r * width, y + r * y_pitch, width);
  // Monochrome has no chroma planes to read, so `uv` is filled with 128, the neutral value, before
  // planes 1 and 2 are touched.
  if (picture.p.layout == DAV1D_PIXEL_LAYOUT_I400) {
    std::memset(out.uv.data(), 128, out.uv.size());
    return out;
  }
  if (picture.p.layout != DAV1D_PIXEL_LAYOUT_I420)
    return std::unexpected(std::string("AV1 picture is not 4:2:0"));
  const auto* u = static_cast<const std::uint8_t*>(picture.data[1]);
  const auto* v = static_cast<const std::uint8_t*>(picture.data[2]);
  const auto uv_pitch = static_cast<std::size_t>(picture.stride[1]);
  for (std::size_t r = 0; r < chroma_rows; ++r) {
    std::uint8_t* dst = out.uv.data() + r * chroma_width * 2;
    const std::uint8_t* ur = u + r * uv_pitch;
    const std::uint8_t* vr = v + r * uv_pitch;
    for (std::size_t c = 0; c < chroma_width; ++c) {
      dst[2 * c] = ur[c];
      dst[2 * c + 1] = vr[c];
    }
  }
  return out;
}

// Owns the dav1d context from construction until `close`.
class Dav1dDecoder final : public Nv12Decoder {
 public:
  Dav1dDecoder(Dav1dContext* context, std::uint32_t width, std::uint32_t height)
      : context_(context), width_(width), height_(height) {}
  ~Dav1dDecoder() override { close(); }

  std::expected<std::vector<Nv12Picture>, std::string> decode(
      std::span<const std::uint8_t> access_unit, std::int64_t sample_time) override {
    if (context_ == nullptr) return std::unexpected(std::string("decoder closed"));
    const std::vector<std::uint8_t> unit = with_temporal_delimiter(access_unit);
    Dav1dData data{};
    // The buffer belongs to `data` until dav1d has consumed it, so each error return in the loop
    // must unref it first.
    std::uint8_t* bytes = dav1d_data_create(&data, unit.size());
    if (bytes == nullptr) return std::unexpected(std::string("dav1d_data_create: out of memory"));
    std::memcpy(bytes, unit.data(), unit.size());
    data.m.timestamp = sample_time;
    std::vector<Nv12Picture> pictures;
    // dav1d refuses more data (EAGAIN) only while a picture waits to be taken.
    for (int round = 0; data.sz > 0; ++round) {
      // On success dav1d takes the bytes and `data.sz` drops, which ends the loop; on EAGAIN
      // `data` stays as it was and is offered again after the drain.
      const int sent = dav1d_send_data(context_, &data);
      if (sent < 0 && sent != DAV1D_ERR(EAGAIN)) {
        dav1d_data_unref(&data);
        return std::unexpected(dav1d_error("dav1d_send_data", sent));
      }
      const int drained = drain(pictures);
      if (drained < 0) {
        dav1d_data_unref(&data);
        return std::unexpected(dav1d_error("dav1d_get_picture", drained));
      }
      // `drain` also returns a plain count when `packed` refused a picture, so that error is
      // checked here. The exchange empties it, or the next call would fail with the old text.
      if (!error_.empty()) {
        dav1d_data_unref(&data);
        return std::unexpected(std::exchange(error_, {}));
      }
      // Stops an endless loop: round 0 may be refused with nothing drained and gets one retry, but
      // the same outcome in round 1 or later is an error.
      if (sent == DAV1D_ERR(EAGAIN) && drained == 0 && round > 0) {
        dav1d_data_unref(&data);
        return std::unexpected(std::string("dav1d_send_data: the decoder takes no data"));
      }
    }
    return pictures;
  }

  void close() override {
    // `dav1d_close` nulls the pointer, so a second close, or the destructor after one, does
    // nothing.
    if (context_ != nullptr) dav1d_close(&context_);
  }
  bool on_gpu() const override { return false; }
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }

 private:
  // Takes every ready picture; the number taken, or dav1d's error.
  int drain(std::vector<Nv12Picture>& pictures) {
    int taken = 0;
    for (;;) {
      Dav1dPicture picture{};
      const int rc = dav1d_get_picture(context_, &picture);
      // EAGAIN is the normal end here: dav1d needs more data before it has another picture.
      if (rc == DAV1D_ERR(EAGAIN)) return taken;
      if (rc < 0) return rc;
      auto nv12 = packed(picture);
      // Released before the result is checked, so the failure path drops its reference too.
      dav1d_picture_unref(&picture);
      if (!nv12) {
        error_ = std::move(nv12.error());
        return taken;
      }
      pictures.push_back(std::move(*nv12));
      ++taken;
    }
  }

  Dav1dContext* context_;
  // The size given at opening; decoding leaves it alone, and each picture carries its own.
  std::uint32_t width_;
  std::uint32_t height_;
  std::string error_;
};

Dav1dSettings settings() {
  Dav1dSettings s;
  dav1d_default_settings(&s);
  // With a delay of 1, dav1d doesn't hold frames back for frame threading, so `decode` can return
  // a unit's picture in the same call.
  s.max_frame_delay = 1;
  // Counted in pixels; dav1d itself rejects larger frames.
  s.frame_size_limit = static_cast<unsigned>(MAX_PICTURE_AREA);
  s.logger.cookie = nullptr;
  s.logger.callback = log_message;
  return s;
}

}  // namespace

// Opens a real context with the same settings as `open_dav1d`, then closes it at once.
bool dav1d_usable() {
  Dav1dContext* context = nullptr;
  const Dav1dSettings s = settings();
  if (dav1d_open(&context, &s) < 0) return false;
  dav1d_close(&context);
  return true;
}

std::expected<std::unique_ptr<Nv12Decoder>, std::string> open_dav1d(std::uint32_t width,
                                                                  std::uint32_t height) {
  Dav1dContext* context = nullptr;
  const Dav1dSettings s = settings();
  if (const int rc = dav1d_open(&context, &s); rc < 0)
    return std::unexpected(dav1d_error("dav1d_open", rc));
  return std::make_unique<Dav1dDecoder>(context, width, height);
}

}  // namespace zarnu::viewer::decode::detail
