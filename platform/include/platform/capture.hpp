// Screen capture on the X display: one window's contents or one monitor's part of the
// screen, read when the server reports damage, and the window-state reads of a watcher.
//
// Linux forms: a window is redirected with XComposite and read from its named pixmap, a
// monitor from the root window cut to its RandR rectangle, both with XShmGetImage. The
// mouse pointer is never in the picture. Without an X display (a Wayland session with no
// XWayland) nothing can be captured; under XWayland only X11 windows are reachable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace platform::capture {

// The error text when there is no X display to capture from.
inline constexpr const char* NO_X11_DISPLAY = "no X11 display";

// What to capture: a top-level client window, or a RandR monitor by its name.
struct Target {
  bool monitor = false;
  std::uint64_t window = 0;
  std::string monitor_name;
};

enum class Event {
  Idle,     // the wait timed out or was interrupted
  Damaged,  // the picture changed
  Ended,    // the window was destroyed or the monitor went away
};

// When a damage happened by the X server's clock, and when `wait` took its report off the
// connection; `queued` when the report was waiting already as `wait` began (it came while
// the caller was away, reading a picture). A local server's clock is CLOCK_MONOTONIC in
// whole milliseconds, the clock of std::chrono::steady_clock here, so a delay reads up to
// about a millisecond long.
struct DamageTime {
  std::chrono::steady_clock::time_point damaged;
  std::chrono::steady_clock::time_point noticed;
  bool queued = false;
};

// A picture in the grabber's memory: rows `stride` bytes apart.
struct PictureView {
  const std::uint8_t* pixels = nullptr;
  std::size_t stride = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// One capture's own X connection. Used by one thread, except `interrupt`.
class Grabber {
 public:
  virtual ~Grabber() = default;
  // Waits up to `timeout` for damage or the end of the source; `interrupt` ends the wait
  // early. A window's pixmap is named again when it is resized or mapped.
  virtual Event wait(std::chrono::milliseconds timeout) = 0;
  // May be called from any thread.
  virtual void interrupt() = 0;
  // The picture's current size (both 0 while a window has no contents, e.g. minimised).
  virtual std::int32_t width() const = 0;
  virtual std::int32_t height() const = 0;
  // The newest damage the last `wait` took; none when it took none (a resize or a map is
  // no damage report) or the server's time is not on this machine's clock.
  virtual std::optional<DamageTime> last_damage() const = 0;
  // Reads the current picture, cut to `width` × `height`, into the grabber's own shared
  // memory (the X server writes it there; nothing is copied on this side) and shows it until
  // the next read. Four bytes a pixel, blue first; the fourth byte is alpha only for a window
  // that has its own, otherwise whatever the server leaves there. Errors read
  // "operation: text".
  virtual std::expected<PictureView, std::string> read(std::int32_t width, std::int32_t height) = 0;
};

// Opens the capture of `target` on the display of DISPLAY; NO_X11_DISPLAY without one.
std::expected<std::unique_ptr<Grabber>, std::string> open_grabber(const Target& target);

// A watcher's reads of one window, over a connection of its own.
class WindowState {
 public:
  virtual ~WindowState() = default;
  // False once the window no longer exists.
  virtual bool is_window(std::uint64_t window) = 0;
  // WM_STATE Iconic or _NET_WM_STATE_HIDDEN.
  virtual bool is_iconic(std::uint64_t window) = 0;
};

std::expected<std::unique_ptr<WindowState>, std::string> open_window_state();

// A GPU render node: its path and device number.
struct RenderNode {
  std::string path;
  std::uint64_t rdev = 0;
};

// The first render node (renderD128, renderD129, ... in number order) in `dir` that is a
// character device this process can open; none without one.
std::optional<RenderNode> first_render_node(const std::filesystem::path& dir = "/dev/dri");

}  // namespace platform::capture
