/*
 * Fits pictures to one output size with libyuv and writes each result into a ring buffer that only
 * the ring still holds. Creation and a changed output size both pass the size check and then
 * allocate the ring, so the buffers match the output size that `scale` reports. A picture given as
 * a `FrameRef` that already has this size skips the ring, while the overload on raw memory does
 * not compare sizes. Nothing here locks, so calls on one scaler must not overlap.
 */
#include "stream/capture/scaler.hpp"

#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace zarnu::stream::capture {

namespace {

// libyuv's sizes are ints.
constexpr std::uint32_t MAX_SIDE = 16384;

std::expected<void, std::string> check_size(std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0 || w > MAX_SIDE || h > MAX_SIDE)
    return std::unexpected(fmt::format("scaler size {}×{}: not between 1 and {}", w, h, MAX_SIDE));
  return {};
}

}  // namespace

std::expected<GpuScaler, std::string> GpuScaler::create(const GpuDevice&, std::uint32_t in_width,
                                                        std::uint32_t in_height,
                                                        std::uint32_t out_width,
                                                        std::uint32_t out_height) {
  // Only the output size is checked here. The input size is a first value that `scale` checks and
  // replaces with each picture it puts through the ring.
  if (auto ok = check_size(out_width, out_height); !ok) return std::unexpected(ok.error());
  GpuScaler scaler;
  scaler.in_width_ = in_width;
  scaler.in_height_ = in_height;
  scaler.out_width_ = out_width;
  scaler.out_height_ = out_height;
  scaler.make_ring();
  return scaler;
}

void GpuScaler::make_ring() {
  // New buffers rather than reshaped ones: a consumer may still be reading an old one through its
  // own reference.
  for (auto& entry : ring_) {
    entry = std::make_shared<FrameBuffer>();
    shape(*entry, static_cast<std::int32_t>(out_width_), static_cast<std::int32_t>(out_height_));
  }
  next_ = 0;
}

std::expected<void, std::string> GpuScaler::set_output_size(std::uint32_t width,
                                                            std::uint32_t height) {
  if (width == out_width_ && height == out_height_) return {};
  if (auto ok = check_size(width, height); !ok) return std::unexpected(ok.error());
  out_width_ = width;
  out_height_ = height;
  make_ring();
  return {};
}

std::expected<ScaledPicture, std::string> GpuScaler::scale(const FrameRef& frame,
                                                           std::uint64_t value) {
  if (!frame) return std::unexpected("the scaler needs a GPU texture");
  // A negative side becomes 0, which never equals an output side (at least 1), so the overload
  // below refuses it.
  const auto w = static_cast<std::uint32_t>(std::max(frame->width, 0));
  const auto h = static_cast<std::uint32_t>(std::max(frame->height, 0));
  if (w == out_width_ && h == out_height_) return ScaledPicture{frame, value, w, h};
  return scale(frame->pixels.data(), static_cast<std::size_t>(frame->stride), w, h, value);
}

std::expected<ScaledPicture, std::string> GpuScaler::scale(const std::uint8_t* pixels,
                                                           std::size_t stride, std::uint32_t w,
                                                           std::uint32_t h, std::uint64_t value) {
  if (auto ok = check_size(w, h); !ok) return std::unexpected(ok.error());
  // A width of 1920 needs a stride of at least 7680 bytes; the upper bound keeps the cast to int
  // below exact.
  if (stride < std::size_t{w} * 4 || stride > static_cast<std::size_t>(INT32_MAX))
    return std::unexpected(fmt::format("scaler stride {} for width {}", stride, w));
  // The input size follows the pictures; the ring keeps the output size.
  in_width_ = w;
  in_height_ = h;
  std::size_t at = RING_SIZE;
  // The search starts at `next_`: with `next_` 2 it tries 2, 0, 1. `at` staying at RING_SIZE means
  // none was free.
  for (std::size_t step = 0; step < RING_SIZE && at == RING_SIZE; ++step) {
    const std::size_t i = (next_ + step) % RING_SIZE;
    if (ring_[i] && held_only_by_owner(ring_[i])) at = i;
  }
  if (at == RING_SIZE) return std::unexpected("the scaler's buffers are all in use");
  next_ = (at + 1) % RING_SIZE;
  FrameBuffer& out = *ring_[at];
  const int failed =
      libyuv::ARGBScale(pixels, static_cast<int>(stride), static_cast<int>(w), static_cast<int>(h),
                        out.pixels.data(), out.stride, out.width, out.height, libyuv::kFilterBox);
  if (failed != 0) return std::unexpected(fmt::format("ARGBScale: error {}", failed));
  // The result shares the ring's buffer, which keeps that entry out of the search until the last
  // outside reference is gone.
  return ScaledPicture{ring_[at], value, out_width_, out_height_};
}

}  // namespace zarnu::stream::capture
