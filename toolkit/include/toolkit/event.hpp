#pragma once
// Input and window events as the widgets and the subscriptions see them.

#include <toolkit/geometry.hpp>

#include <cstdint>
#include <string>
#include <variant>

namespace toolkit {

enum class Status : std::uint8_t { Ignored, Captured };

inline Status merge(Status a, Status b) {
  return (a == Status::Captured || b == Status::Captured) ? Status::Captured : Status::Ignored;
}

struct Modifiers {
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool logo = false;
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

enum class MouseButton : std::uint8_t { Left, Right, Middle, Other };

enum class Key : std::uint16_t {
  Character,  // a key that types: see `character`
  Enter,
  Escape,
  Tab,
  Backspace,
  Delete,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Space,
  Other,
};

struct KeyPressed {
  Key key = Key::Other;
  std::string character;  // Key::Character: the key's own character, lower case ("a", "+", "0")
  std::string text;       // what the key types with the modifiers held; empty when nothing
  Modifiers modifiers;
  bool repeat = false;
};

struct KeyReleased {
  Key key = Key::Other;
  std::string character;
  Modifiers modifiers;
};

struct ModifiersChanged {
  Modifiers modifiers;
};

struct CursorMoved {
  Point position;
};
struct CursorLeft {};
struct ButtonPressed {
  MouseButton button = MouseButton::Left;
  Point position;
};
struct ButtonReleased {
  MouseButton button = MouseButton::Left;
  Point position;
};
// `lines`: wheel notches (one line each); otherwise pixels (touchpads).
struct WheelScrolled {
  Vector delta;
  bool lines = true;
  Point position;
};

// Sent before every frame is drawn, after layout. `now_ns`: a monotonic clock.
struct RedrawRequested {
  std::int64_t now_ns = 0;
};

struct WindowOpened {
  Size size;
};
struct WindowResized {
  Size size;
};
struct WindowCloseRequested {};
struct WindowFocused {};
struct WindowUnfocused {};

using Event = std::variant<CursorMoved, CursorLeft, ButtonPressed, ButtonReleased, WheelScrolled,
                           KeyPressed, KeyReleased, ModifiersChanged, RedrawRequested, WindowOpened,
                           WindowResized, WindowCloseRequested, WindowFocused, WindowUnfocused>;

}  // namespace toolkit
