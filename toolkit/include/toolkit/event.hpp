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

// A key by its place on the keyboard (US names), whatever the layout makes of it.
enum class Code : std::uint16_t {
  Unidentified,
  KeyA,
  KeyB,
  KeyC,
  KeyD,
  KeyE,
  KeyF,
  KeyG,
  KeyH,
  KeyI,
  KeyJ,
  KeyK,
  KeyL,
  KeyM,
  KeyN,
  KeyO,
  KeyP,
  KeyQ,
  KeyR,
  KeyS,
  KeyT,
  KeyU,
  KeyV,
  KeyW,
  KeyX,
  KeyY,
  KeyZ,
  Digit0,
  Digit1,
  Digit2,
  Digit3,
  Digit4,
  Digit5,
  Digit6,
  Digit7,
  Digit8,
  Digit9,
  Minus,
  Equal,
  BracketLeft,
  BracketRight,
  Backslash,
  Semicolon,
  Quote,
  Backquote,
  Comma,
  Period,
  Slash,
  Space,
  Enter,
  Escape,
  Tab,
  Backspace,
  ShiftLeft,
  ShiftRight,
  ControlLeft,
  ControlRight,
  AltLeft,
  AltRight,
  MetaLeft,
  MetaRight,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  ArrowLeft,
  ArrowRight,
  ArrowUp,
  ArrowDown,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  NumpadAdd,
  NumpadSubtract,
  Numpad0,
};

struct KeyPressed {
  Key key = Key::Other;
  std::string character;  // Key::Character: the key's own character, lower case ("a", "+", "0")
  std::string text;       // what the key types with the modifiers held; empty when nothing
  Modifiers modifiers;
  bool repeat = false;
  // Key::Character: what the key gives with no modifier held ("=" for Shift+"+"); lower case.
  std::string unmodified;
  Code code = Code::Unidentified;
};

struct KeyReleased {
  Key key = Key::Other;
  std::string character;
  Modifiers modifiers;
  std::string unmodified;
  Code code = Code::Unidentified;
};

struct ModifiersChanged {
  Modifiers modifiers;
};

// Text from an input method (dead keys, compose sequences, CJK input): `commit` is typed at
// the caret; `preedit` is the text being composed, shown at the caret until the next one
// replaces it (empty: composing ended).
struct InputMethod {
  std::string commit;
  std::string preedit;
};

struct CursorMoved {
  Point position;
};
struct CursorLeft {};
struct ButtonPressed {
  MouseButton button = MouseButton::Left;
  Point position;
  std::uint8_t clicks = 1;  // 2 on the second press of a double click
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
// The window's top-left corner on the desktop, in window-logical pixels.
struct WindowMoved {
  Point position;
};
// A file dragged over the window (one event per file), and the drag leaving again.
struct FileHovered {
  std::string path;
};
struct FilesHoveredLeft {};
struct FileDropped {
  std::string path;
};

using Event =
    std::variant<CursorMoved, CursorLeft, ButtonPressed, ButtonReleased, WheelScrolled, KeyPressed,
                 KeyReleased, ModifiersChanged, InputMethod, RedrawRequested, WindowOpened,
                 WindowResized, WindowCloseRequested, WindowFocused, WindowUnfocused, WindowMoved,
                 FileHovered, FilesHoveredLeft, FileDropped>;

// Which window an event or a window operation is about.
struct WindowId {
  std::uint64_t value = 0;
  friend bool operator==(const WindowId&, const WindowId&) = default;
  friend auto operator<=>(const WindowId&, const WindowId&) = default;
};

// Opened, resized, close requested, focus, moved and file drags; not input or redraws.
inline bool is_window_event(const Event& e) {
  return e.index() >= Event(WindowOpened{}).index();
}

}  // namespace toolkit
