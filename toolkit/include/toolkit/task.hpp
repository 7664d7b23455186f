#pragma once
// What `update` asks the runtime to do next: run jobs whose results come back as messages,
// act on widgets by id, or exit. A task is an ordered list of such items.

#include <toolkit/element.hpp>
#include <toolkit/event.hpp>
#include <toolkit/message.hpp>

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace boost::asio {
class thread_pool;
}

namespace toolkit {

// An edge or corner of the window, for drag-resizing.
enum class ResizeEdge : std::uint8_t {
  North,
  South,
  East,
  West,
  NorthEast,
  NorthWest,
  SouthEast,
  SouthWest,
};

enum class WindowMode : std::uint8_t { Windowed, Fullscreen, Hidden };

namespace core {

// Hands a job's message back to the UI thread; safe from any thread. Null: no message.
class Delivery {
 public:
  virtual ~Delivery() = default;
  virtual void deliver(MsgPtr msg) = 0;
};

// Runs on the pool and returns its message.
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual MsgPtr run() = 0;
};

// Starts itself on the pool and delivers its message when done.
class AsyncJob {
 public:
  virtual ~AsyncJob() = default;
  virtual void start(boost::asio::thread_pool& pool, std::shared_ptr<Delivery> delivery) = 0;
};

struct Operation {
  enum class Kind : std::uint8_t {
    Focus,
    MoveCursorToEnd,
    SelectAll,
    FocusNext,
    FocusPrevious,
    ScrollTo,     // absolute offset from the anchored edges
    SnapTo,       // relative offset 0..1
    QueryScroll,  // publishes `on_viewport` with the scrollable's viewport, or none
  };
  Kind kind = Kind::Focus;
  std::string id;
  Vector offset;
  MakerPtr<std::optional<Viewport>> on_viewport;
};

struct WindowOp {
  enum class Kind : std::uint8_t {
    Drag,        // the system moves the window with the pointer
    DragResize,  // the system resizes it from `edge`
    Minimize,    // `flag`: minimise, or restore
    ToggleMaximize,
    QueryMaximized,  // publishes `on_bool`
    SetMode,
    SetDecorations,  // `flag`: the system's frame, or none (the program draws its own)
    Focus,
    Present,  // windowed, shown, raised and active
    RequestAttention,
    MinSize,
    Move,    // `position`, desktop coordinates in window-logical pixels
    Resize,  // `size`, window-logical pixels
    SystemMenu,
    QueryScale,   // publishes `on_float` with the device pixels per window-logical pixel
    QueryLatest,  // publishes `on_id` with the newest window, or none
  };
  Kind kind = Kind::Focus;
  WindowId id;
  ResizeEdge edge = ResizeEdge::South;
  WindowMode mode = WindowMode::Windowed;
  bool flag = true;
  Size size;
  Point position;
  MakerPtr<bool> on_bool;
  MakerPtr<float> on_float;
  MakerPtr<std::optional<WindowId>> on_id;
};

struct ClipboardContent;  // toolkit/clipboard.hpp

// Makes the message from what was read off the clipboard.
class ClipboardSink {
 public:
  virtual ~ClipboardSink() = default;
  virtual MsgPtr make(ClipboardContent content) const = 0;
};

struct ClipboardOp {
  enum class Kind : std::uint8_t { ReadText, ReadImage, ReadRgba, ReadFiles, ReadPictures, WriteText };
  Kind kind = Kind::ReadText;
  std::string text;  // WriteText
  std::shared_ptr<const ClipboardSink> sink;
};

struct ExitItem {};

using TaskItem = std::variant<ExitItem, std::shared_ptr<BlockingJob>, std::shared_ptr<AsyncJob>,
                              Operation, WindowOp, ClipboardOp>;

template <class Msg, class F>
MsgPtr run_to_box(F& f) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    f();
    return nullptr;
  } else if constexpr (std::is_same_v<R, std::optional<Msg>>) {
    auto m = f();
    return m ? box<Msg>(std::move(*m)) : nullptr;
  } else {
    return box<Msg>(Msg(f()));
  }
}

template <class Msg, class F>
class BlockingFn final : public BlockingJob {
 public:
  explicit BlockingFn(F f) : f_(std::move(f)) {}
  MsgPtr run() override { return run_to_box<Msg>(f_); }

 private:
  F f_;
};

}  // namespace core

template <class Msg>
class Task {
 public:
  Task() = default;

  static Task none() { return {}; }

  // No items, and the update left everything the view, title, theme, scale and subscription
  // read as it was: the window is neither rebuilt nor repainted for it.
  static Task unchanged() {
    Task t;
    t.unchanged_ = true;
    return t;
  }

  // The items of every task, in order; unchanged when every task is.
  static Task batch(std::vector<Task> tasks) {
    Task out;
    out.unchanged_ = !tasks.empty();
    for (auto& t : tasks) {
      out.unchanged_ = out.unchanged_ && t.unchanged_;
      for (auto& item : t.items_) out.items_.push_back(std::move(item));
    }
    return out;
  }

  static Task exit() { return Task(core::ExitItem{}); }

  // `f()` runs on the worker pool; its result (a Msg, an optional Msg, or nothing) comes
  // back to the UI thread.
  template <class F>
  requires std::invocable<F&>
  static Task blocking(F f) {
    return Task(std::shared_ptr<core::BlockingJob>(
        std::make_shared<core::BlockingFn<Msg, std::decay_t<F>>>(std::move(f))));
  }

  static Task async(std::shared_ptr<core::AsyncJob> job) { return Task(std::move(job)); }

  // One item as a task: what the builders of toolkit/window.hpp and clipboard.hpp use.
  static Task from(core::TaskItem item) { return Task(std::move(item)); }

  // Widget operations, applied right after the update in order.
  static Task focus(std::string id) { return op(core::Operation::Kind::Focus, std::move(id)); }
  static Task move_cursor_to_end(std::string id) {
    return op(core::Operation::Kind::MoveCursorToEnd, std::move(id));
  }
  static Task select_all(std::string id) {
    return op(core::Operation::Kind::SelectAll, std::move(id));
  }
  static Task focus_next() { return op(core::Operation::Kind::FocusNext, {}); }
  static Task focus_previous() { return op(core::Operation::Kind::FocusPrevious, {}); }
  static Task scroll_to(std::string id, Vector offset) {
    Task t = op(core::Operation::Kind::ScrollTo, std::move(id));
    std::get<core::Operation>(t.items_.back()).offset = offset;
    return t;
  }
  static Task snap_to(std::string id, Vector relative) {
    Task t = op(core::Operation::Kind::SnapTo, std::move(id));
    std::get<core::Operation>(t.items_.back()).offset = relative;
    return t;
  }
  // `f(viewport or none)` gives the message.
  template <class F>
  requires std::invocable < F&, const std::optional<Viewport>
  & > static Task scroll_offset(std::string id, F f) {
    Task t = op(core::Operation::Kind::QueryScroll, std::move(id));
    std::get<core::Operation>(t.items_.back()).on_viewport =
        core::maker<Msg, std::optional<Viewport>>(std::move(f));
    return t;
  }

  bool empty() const { return items_.empty(); }
  // Made by `unchanged()` (or a batch of such tasks).
  bool is_unchanged() const { return unchanged_; }
  const std::vector<core::TaskItem>& items() const { return items_; }
  std::vector<core::TaskItem> take_items() && { return std::move(items_); }

 private:
  explicit Task(core::TaskItem item) { items_.push_back(std::move(item)); }
  static Task op(core::Operation::Kind kind, std::string id) {
    core::Operation o;
    o.kind = kind;
    o.id = std::move(id);
    return Task(std::move(o));
  }

  std::vector<core::TaskItem> items_;
  bool unchanged_ = false;
};

}  // namespace toolkit
