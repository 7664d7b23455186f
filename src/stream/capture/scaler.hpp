#pragma once

// Scales captured pictures to the stream's size with libyuv's box filter, into a ring of
// three buffers; a picture already of that size is handed back as it is.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "stream/capture/device.hpp"
#include "stream/capture/frame.hpp"

namespace zarnu::stream::capture {

// A picture of the output size, and the value given with its input.
struct ScaledPicture {
  FrameRef frame;
  std::uint64_t value = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class GpuScaler {
 public:
  static constexpr std::size_t RING_SIZE = 3;

  static std::expected<GpuScaler, std::string> create(const GpuDevice& device,
                                                      std::uint32_t in_width,
                                                      std::uint32_t in_height,
                                                      std::uint32_t out_width,
                                                      std::uint32_t out_height);

  // The next ring buffer that nothing else holds gets the scaled picture; with every one
  // of them held the picture is refused. Used by one thread.
  std::expected<ScaledPicture, std::string> scale(const FrameRef& frame, std::uint64_t value);
  // The same from memory the caller holds (four bytes a pixel, rows `stride` bytes apart),
  // always into the ring.
  std::expected<ScaledPicture, std::string> scale(const std::uint8_t* pixels, std::size_t stride,
                                                  std::uint32_t width, std::uint32_t height,
                                                  std::uint64_t value);

  // A new output size rebuilds the ring (buffers still held stay with their holders).
  std::expected<void, std::string> set_output_size(std::uint32_t width, std::uint32_t height);

  std::uint32_t in_width() const { return in_width_; }
  std::uint32_t in_height() const { return in_height_; }
  std::uint32_t out_width() const { return out_width_; }
  std::uint32_t out_height() const { return out_height_; }
  std::size_t next_index() const { return next_; }

 private:
  GpuScaler() = default;
  void make_ring();

  std::array<std::shared_ptr<FrameBuffer>, RING_SIZE> ring_;
  std::uint32_t in_width_ = 0;
  std::uint32_t in_height_ = 0;
  std::uint32_t out_width_ = 0;
  std::uint32_t out_height_ = 0;
  std::size_t next_ = 0;
};

}  // namespace zarnu::stream::capture
