#pragma once
// A program in the message/update/view style, run in one window on the calling thread.
//   boot() -> (state, task); update(state&, msg) -> task; view(const state&) -> element;
//   title, subscription, theme and scale are asked again after every update.

#include <toolkit/element.hpp>
#include <toolkit/render.hpp>
#include <toolkit/subscription.hpp>
#include <toolkit/task.hpp>
#include <toolkit/theme.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace toolkit {

struct WindowSettings {
  std::string title = "toolkit";
  Size size{1024, 720};  // window-logical pixels
  std::optional<Size> min_size;
  bool decorations = true;
  // The window's icon (on X11 its _NET_WM_ICON); skipped unless pixels holds width x height.
  std::optional<RgbaImage> icon;
  // Otherwise a close request only reaches the subscription as WindowCloseRequested.
  bool exit_on_close_request = true;
  float default_text_size = 16;
  unsigned worker_threads = 4;
};

// Why `run` could not start.
struct RunError {
  enum class Kind : std::uint8_t {
    NoDisplay,  // no display to open the window on (DISPLAY unset or its server unreachable)
  };
  Kind kind = Kind::NoDisplay;
  std::string message;  // "no display"
};

template <class State, class Msg>
struct Program {
  std::function<std::pair<State, Task<Msg>>()> boot;
  std::function<Task<Msg>(State&, Msg)> update;
  std::function<Element<Msg>(const State&)> view;
  std::function<std::string(const State&)> title;               // optional
  std::function<Subscription<Msg>(const State&)> subscription;  // optional
  std::function<Theme(const State&)> theme;                     // optional
  std::function<float(const State&)> scale;                     // optional: UI scale
};

namespace core {

// The erased face of a running program.
class Driver : public Publisher {
 public:
  virtual std::vector<TaskItem> boot() = 0;
  virtual bool pending() const = 0;
  // Runs `update` for every queued message in order; their tasks, in order.
  virtual std::vector<TaskItem> update_pending() = 0;
  // Whether an update since the last call may have changed the view (any whose task was
  // not `Task::unchanged()`).
  virtual bool take_changed() = 0;
  virtual WidgetPtr view() = 0;
  virtual std::string title() = 0;
  virtual Listening subscription() = 0;
  virtual std::optional<Theme> theme() = 0;
  virtual float scale() = 0;

 protected:
  ~Driver() = default;
};

std::expected<int, RunError> run_driver(Driver& driver, const WindowSettings& settings);
bool display_available();

template <class State, class Msg>
class Runner final : public Driver {
 public:
  explicit Runner(Program<State, Msg> p) : p_(std::move(p)) {}

  void publish(const void* msg) override { queue_.push_back(*static_cast<const Msg*>(msg)); }
  MsgPtr keep(const void* msg) override { return box<Msg>(*static_cast<const Msg*>(msg)); }

  std::vector<TaskItem> boot() override {
    auto [state, task] = p_.boot();
    state_.emplace(std::move(state));
    return std::move(task).take_items();
  }
  bool pending() const override { return !queue_.empty(); }
  std::vector<TaskItem> update_pending() override {
    std::vector<TaskItem> out;
    while (!queue_.empty()) {
      Msg msg = std::move(queue_.front());
      queue_.pop_front();
      Task<Msg> task = p_.update(*state_, std::move(msg));
      if (!task.is_unchanged()) changed_ = true;
      for (auto& item : std::move(task).take_items()) out.push_back(std::move(item));
    }
    return out;
  }
  bool take_changed() override { return std::exchange(changed_, false); }
  WidgetPtr view() override { return p_.view(*state_).widget(); }
  std::string title() override { return p_.title ? p_.title(*state_) : std::string(); }
  Listening subscription() override {
    return p_.subscription ? p_.subscription(*state_).take() : Listening{};
  }
  std::optional<Theme> theme() override {
    return p_.theme ? std::optional<Theme>(p_.theme(*state_)) : std::nullopt;
  }
  float scale() override { return p_.scale ? p_.scale(*state_) : 1.0f; }

 private:
  Program<State, Msg> p_;
  std::optional<State> state_;
  std::deque<Msg> queue_;
  bool changed_ = false;
};

}  // namespace core

// Whether a window can be opened: what `run` checks before it starts Qt.
inline bool display_available() {
  return core::display_available();
}

// Returns when the program exits (an exit task, or the window closed) with its status; at once
// with the error, before boot, when no window can be opened.
template <class State, class Msg>
std::expected<int, RunError> run(Program<State, Msg> program, WindowSettings settings = {}) {
  core::Runner<State, Msg> runner(std::move(program));
  return core::run_driver(runner, settings);
}

}  // namespace toolkit
