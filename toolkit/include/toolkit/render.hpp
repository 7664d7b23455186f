#pragma once
// Headless drawing and event driving of an element tree, for view tests and screenshots
// (run with QT_QPA_PLATFORM=offscreen; no display needed).

#include <toolkit/element.hpp>
#include <toolkit/event.hpp>
#include <toolkit/task.hpp>
#include <toolkit/theme.hpp>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace toolkit {

// 8-bit RGBA, not premultiplied, rows packed.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;

  std::array<std::uint8_t, 4> at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                           static_cast<std::size_t>(x)) *
                          4;
    return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
  }
};

bool save_png(const RgbaImage& image, const std::string& path);

namespace core {

// A widget tree with its state and layout, sized but not shown: what a window holds.
class Surface {
 public:
  Surface(Size size, float scale = 1, Theme theme = {});
  ~Surface();
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  // Swaps in a new tree, keeping widget state by position and by id.
  void set_root(WidgetPtr root);
  void resize(Size size);
  Status dispatch(const Event& event, Publisher& publisher);
  // Whether a widget asked for a frame (a RedrawRequested) since the last call.
  bool take_frame_request();
  // Stamps later events with this instant (nanoseconds) instead of the steady clock.
  void set_time(std::int64_t now_ns);
  void operate(const Operation& op, Publisher& publisher);
  RgbaImage render();
  // The box of the node reached by child indices from the root, in logical pixels.
  Rect bounds_at(std::initializer_list<std::size_t> path);
  std::string& clipboard();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace core

template <class Msg>
RgbaImage render_to_image(const Element<Msg>& element, Size size, float scale = 1,
                          const Theme& theme = {}) {
  core::Surface surface(size, scale, theme);
  surface.set_root(element.widget());
  return surface.render();
}

}  // namespace toolkit
