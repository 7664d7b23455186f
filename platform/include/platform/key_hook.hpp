// A global key and button observer: reports presses and releases while any program has
// the focus, grabbing nothing, so the focused program still gets every key.
//
// Keys are Windows virtual-key codes (the stored numbering); the Linux form maps X
// keycodes to them by physical position (US layout) and reports no unmapped key. Buttons
// are the middle button and the two side buttons.
//
// Threading: `run` is called once, on the thread that opened the hook; `quit` may be
// called from any thread, before or during `run`.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::keys {

enum class Button : std::uint8_t { Middle, X1, X2 };

struct RawEvent {
  bool mouse = false;
  std::uint16_t code = 0;  // virtual-key code for a key
  Button button = Button::Middle;
  bool pressed = false;
  // Ctrl, Shift and Alt (either side) at the moment of the event.
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool operator==(const RawEvent&) const = default;
};

struct Hooks {
  bool keyboard = false;
  bool mouse = false;
};

class KeyHook {
 public:
  virtual ~KeyHook() = default;
  // Delivers events to `on_event` until `quit`; an error when the source failed.
  virtual std::expected<void, std::string> run(
      const std::function<void(const RawEvent&)>& on_event) = 0;
  virtual void quit() = 0;
};

using OpenResult = std::expected<std::unique_ptr<KeyHook>, std::string>;
using Opener = std::function<OpenResult(Hooks)>;

// The text when no X display can be used (Wayland without X).
inline constexpr const char* NO_DISPLAY_TEXT = "global shortcuts unavailable: no X11 display";

// The system hook on the display of DISPLAY (X11, XInput 2.2 raw events on the root).
OpenResult open_system_hook(Hooks hooks);

// A scripted hook for tests: delivers `script` in order, then waits for `quit`, or ends
// at once when `end_after_script` (the source stopping).
struct FakeScript {
  std::vector<RawEvent> script{};
  bool end_after_script = false;
  std::string open_error{};  // not empty: opening fails with this text
};
Opener fake_opener(FakeScript script);

// Virtual-key code for an X keycode (evdev numbering, US positions); 0 when unmapped.
std::uint16_t vk_from_x_keycode(unsigned keycode);

}  // namespace platform::keys
