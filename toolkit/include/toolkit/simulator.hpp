#pragma once
// Drives an element tree with synthetic events and collects the messages it publishes.

#include <toolkit/render.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace toolkit {

template <class Msg>
class Simulator {
 public:
  Simulator(Element<Msg> root, Size size, float scale = 1, Theme theme = {})
      : surface_(size, scale, std::move(theme)) {
    surface_.set_root(root.widget());
  }

  // A new view of the same window: state is kept.
  void rebuild(Element<Msg> root) { surface_.set_root(root.widget()); }
  void resize(Size size) { surface_.resize(size); }

  Status event(const Event& e) { return surface_.dispatch(e, publisher_); }
  Status move_to(Point p) { return event(CursorMoved{p}); }
  Status press(Point p, MouseButton b = MouseButton::Left) {
    move_to(p);
    return event(ButtonPressed{b, p});
  }
  Status release(Point p, MouseButton b = MouseButton::Left) {
    move_to(p);
    return event(ButtonReleased{b, p});
  }
  Status click(Point p) {
    press(p);
    return release(p);
  }
  // Two clicks, the second press marked as a double click.
  Status double_click(Point p) {
    click(p);
    event(ButtonPressed{MouseButton::Left, p, 2});
    return release(p);
  }
  Status leave() { return event(CursorLeft{}); }
  Status wheel(Point p, Vector delta, bool lines = true) {
    move_to(p);
    return event(WheelScrolled{delta, lines, p});
  }
  Status key(Key k, Modifiers m = {}, std::string character = {}) {
    KeyPressed e;
    e.key = k;
    e.modifiers = m;
    e.character = std::move(character);
    return event(e);
  }
  // Ctrl with a character key: shortcuts such as Ctrl+C.
  Status command(std::string character, Modifiers m = {.control = true}) {
    return key(Key::Character, m, std::move(character));
  }
  // Each character typed as one key press with that text.
  void type(const std::string& utf8) {
    std::size_t i = 0;
    while (i < utf8.size()) {
      std::size_t n = 1;
      const auto c = static_cast<unsigned char>(utf8[i]);
      if (c >= 0xF0)
        n = 4;
      else if (c >= 0xE0)
        n = 3;
      else if (c >= 0xC0)
        n = 2;
      KeyPressed e;
      e.key = Key::Character;
      e.text = utf8.substr(i, n);
      e.character = e.text;
      event(e);
      i += n;
    }
  }
  // A frame: scroll reports and other per-frame work. `now_ns` on the monotonic clock.
  Status frame(std::int64_t now_ns = 0) { return event(RedrawRequested{now_ns}); }
  // Whether a widget asked for another frame since the last call.
  bool frame_requested() { return surface_.take_frame_request(); }
  // Events from now on happen at this instant (nanoseconds on the monotonic clock).
  void set_time(std::int64_t now_ns) { surface_.set_time(now_ns); }

  void apply(const Task<Msg>& task) {
    for (const auto& item : task.items())
      if (const auto* op = std::get_if<core::Operation>(&item)) surface_.operate(*op, publisher_);
  }

  RgbaImage render() { return surface_.render(); }
  Rect bounds_at(std::initializer_list<std::size_t> path) { return surface_.bounds_at(path); }
  std::string& clipboard() { return surface_.clipboard(); }

  std::vector<Msg> take_messages() { return std::exchange(publisher_.messages, {}); }
  const std::vector<Msg>& messages() const { return publisher_.messages; }

 private:
  struct Collector final : core::Publisher {
    std::vector<Msg> messages;
    void publish(const void* msg) override { messages.push_back(*static_cast<const Msg*>(msg)); }
    core::MsgPtr keep(const void* msg) override {
      return core::box<Msg>(*static_cast<const Msg*>(msg));
    }
  };

  core::Surface surface_;
  Collector publisher_;
};

}  // namespace toolkit
