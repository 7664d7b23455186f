// One decoded picture, shared read-only between the decode thread, the window program and
// the renderer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace zarnu::viewer {

// width × height × 4 bytes, rows top to bottom with no gap, R, G, B, A (A always 255).
struct Rgba {
  std::vector<std::uint8_t> data;
};

// The Y plane: height rows of width bytes. The UV plane: ceil(height / 2) rows of
// 2 × ceil(width / 2) bytes, U and V interleaved, U first. No gaps between rows.
struct Nv12 {
  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> uv;
};

struct DecodedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // 1 for the decode thread's first picture, then one more for each further one.
  std::uint64_t generation = 0;
  std::variant<Rgba, Nv12> pixels;

  bool nv12() const { return std::holds_alternative<Nv12>(pixels); }
};

// The pictures the window has drawn: the renderer notes each picture it draws, the window's
// statistics read the count. A picture drawn again counts once.
class ShownPictures {
 public:
  void drawn(std::uint64_t generation) {
    if (last_.exchange(generation, std::memory_order_relaxed) != generation)
      count_.fetch_add(1, std::memory_order_relaxed);
  }
  std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> last_{0};
  std::atomic<std::uint64_t> count_{0};
};

// "DecodedFrame { width: 1920, height: 1080, generation: 7, nv12: true, .. }"; never the
// pixels.
inline std::string debug_string(const DecodedFrame& frame) {
  return fmt::format("DecodedFrame {{ width: {}, height: {}, generation: {}, nv12: {}, .. }}",
                     frame.width, frame.height, frame.generation, frame.nv12());
}

}  // namespace zarnu::viewer

template <>
struct fmt::formatter<zarnu::viewer::DecodedFrame> : fmt::formatter<std::string_view> {
  auto format(const zarnu::viewer::DecodedFrame& frame, fmt::format_context& ctx) const
      -> decltype(ctx.out()) {
    return fmt::formatter<std::string_view>::format(zarnu::viewer::debug_string(frame), ctx);
  }
};
