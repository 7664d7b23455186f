// What the global-key source reports to the main window.
#pragma once

#include <string>
#include <variant>

#include "hotkey/bindings.hpp"

namespace zarnu::hotkey {

struct HotkeyEvent {
  // The hooks are installed.
  struct Installed {
    bool operator==(const Installed&) const = default;
  };
  // The hooks could not be set up or stopped; the text says why.
  struct Unavailable {
    std::string reason;
    bool operator==(const Unavailable&) const = default;
  };
  // The push-to-talk key went down, or its release tail ran out.
  struct PushToTalk {
    bool held = false;
    bool operator==(const PushToTalk&) const = default;
  };
  // Capturing the push-to-talk key: the key or button pressed.
  struct Captured {
    KeyBinding key;
    bool operator==(const Captured&) const = default;
  };
  // The shortcut of this slot was pressed.
  struct ShortcutPressed {
    ShortcutAction action = ShortcutAction::ToggleMute;
    bool operator==(const ShortcutPressed&) const = default;
  };
  // Capturing a shortcut: the key pressed with the modifiers held.
  struct CapturedShortcut {
    Shortcut shortcut;
    bool operator==(const CapturedShortcut&) const = default;
  };

  std::variant<Installed, Unavailable, PushToTalk, Captured, ShortcutPressed, CapturedShortcut>
      value;
  bool operator==(const HotkeyEvent&) const = default;
};

}  // namespace zarnu::hotkey
