// Shortcuts as the global key hook uses them, and the texts that show keys to the user.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "config/shortcuts.hpp"

namespace zarnu::hotkey {

using config::KeyBinding;
using config::MouseButton;
using config::ShortcutAction;

// Modifier flags; left and right keys set the same flag.
struct Mods {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool operator==(const Mods&) const = default;
};

// A key or button with its modifiers. Equal when the keys are the same and all three
// flags are equal.
struct Shortcut {
  KeyBinding key;
  Mods mods;
  bool operator==(const Shortcut&) const = default;
};

// Field by field between the stored form and the hook's form.
Shortcut to_hotkey(const config::Shortcut& stored);
config::Shortcut to_config(const Shortcut& shortcut);

// "M", "Num 1", "F12", "Left Ctrl", "Mouse 4", "Key 0xDF", ...
std::string key_name(const KeyBinding& binding);

// "Ctrl+", "Shift+", "Alt+" in this order, then the key's name: "Ctrl+Shift+M".
std::string shortcut_label(const Shortcut& shortcut);
std::string shortcut_label(const config::Shortcut& stored);

}  // namespace zarnu::hotkey

// Debug forms: "Mods { ctrl: true, shift: false, alt: false }",
// "Shortcut { key: Key(77), mods: Mods { ... } }".
template <>
struct fmt::formatter<zarnu::hotkey::Mods> : fmt::formatter<std::string_view> {
  auto format(const zarnu::hotkey::Mods& mods, fmt::format_context& ctx) const
      -> decltype(ctx.out());
};

template <>
struct fmt::formatter<zarnu::hotkey::Shortcut> : fmt::formatter<std::string_view> {
  auto format(const zarnu::hotkey::Shortcut& shortcut, fmt::format_context& ctx) const
      -> decltype(ctx.out());
};

template <>
struct std::hash<zarnu::hotkey::Shortcut> {
  std::size_t operator()(const zarnu::hotkey::Shortcut& shortcut) const noexcept;
};
