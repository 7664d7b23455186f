// The stored form of the push-to-talk key and of the four global shortcuts.
//
// KeyBinding is {"key": code} (a Windows virtual-key code 0..65535) or
// {"mouse": "middle" | "x1" | "x2"}, exactly one of the two keys. A Shortcut is a
// binding with Ctrl, Shift and Alt flags; Shortcuts holds one optional Shortcut per
// ShortcutAction and writes only the slots that are set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "json/fields.hpp"

namespace zarnu::config {

// A mouse button other than left and right.
enum class MouseButton : std::uint8_t {
  Middle,
  X1,  // first extra side button (XBUTTON1)
  X2,  // second extra side button (XBUTTON2)
};

inline constexpr std::array<std::string_view, 3> MOUSE_BUTTON_WORDS = {"middle", "x1", "x2"};

constexpr const auto& json_words(std::type_identity<MouseButton>) {
  return MOUSE_BUTTON_WORDS;
}

// One keyboard key or one extra mouse button. Two bindings are the same when they are
// of the same kind with the same code or button.
struct KeyBinding {
  struct Key {
    std::uint16_t code = 0;  // Windows virtual-key code
    bool operator==(const Key&) const = default;
  };
  struct Mouse {
    MouseButton button = MouseButton::Middle;
    bool operator==(const Mouse&) const = default;
  };

  std::variant<Key, Mouse> value;

  constexpr KeyBinding() : value(Key{}) {}
  constexpr KeyBinding(Key key) : value(key) {}
  constexpr KeyBinding(Mouse mouse) : value(mouse) {}

  constexpr const Key* as_key() const { return std::get_if<Key>(&value); }
  constexpr const Mouse* as_mouse() const { return std::get_if<Mouse>(&value); }

  bool operator==(const KeyBinding&) const = default;
};

inline constexpr std::array<std::string_view, 2> KEY_BINDING_WORDS = {"key", "mouse"};

// {"key": code} or {"mouse": word}: an object with exactly one of the two keys.
template <class Src>
json::Result<KeyBinding> json_read(std::type_identity<KeyBinding>, Src& src) {
  auto kind = src.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::Object) return std::unexpected(src.invalid_type("enum KeyBinding"));
  if (auto r = src.begin_object(); !r) return std::unexpected(r.error());
  std::string scratch;
  auto key = src.next_key(scratch);
  if (!key) return std::unexpected(key.error());
  if (!*key)
    return std::unexpected(src.error("invalid value: map, expected map with a single key"));
  std::optional<KeyBinding> out;
  if (**key == KEY_BINDING_WORDS[0]) {
    auto code = json::read<std::uint16_t>(src);
    if (!code) return std::unexpected(code.error());
    out = KeyBinding::Key{*code};
  } else if (**key == KEY_BINDING_WORDS[1]) {
    auto button = json::read<MouseButton>(src);
    if (!button) return std::unexpected(button.error());
    out = KeyBinding::Mouse{*button};
  } else {
    return std::unexpected(src.error(
        fmt::format("unknown variant, expected {}", json::expected_one_of(KEY_BINDING_WORDS))));
  }
  auto end = src.next_key(scratch);
  if (!end) return std::unexpected(end.error());
  if (*end) return std::unexpected(src.error("invalid value: map, expected map with a single key"));
  return *out;
}

void json_write(json::Writer& w, const KeyBinding& binding);

// The four shortcut slots, in the order they are always taken.
enum class ShortcutAction : std::uint8_t {
  ToggleMute = 0,
  ToggleDeafen = 1,
  LeaveVoice = 2,
  ToggleStream = 3,
};

// The slots' names as the settings page shows them, by slot.
inline constexpr std::array<std::string_view, 4> SHORTCUT_ACTION_NAMES = {
    "Mute / unmute", "Deafen / undeafen", "Leave voice", "Start / stop stream"};

inline constexpr std::array<ShortcutAction, 4> SHORTCUT_ACTIONS = {
    ShortcutAction::ToggleMute, ShortcutAction::ToggleDeafen, ShortcutAction::LeaveVoice,
    ShortcutAction::ToggleStream};

// A key or button with modifier flags. Equal when the keys are the same and all three
// flags are equal.
struct Shortcut {
  KeyBinding key;
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool operator==(const Shortcut&) const = default;
};

constexpr auto json_schema(std::type_identity<Shortcut>) {
  return json::schema<Shortcut>(
      "struct Shortcut", json::Form::ObjectOnly, json::required("key", &Shortcut::key),
      json::defaulted("ctrl", &Shortcut::ctrl), json::defaulted("shift", &Shortcut::shift),
      json::defaulted("alt", &Shortcut::alt));
}

// The four global shortcuts of the settings, none set by default.
struct Shortcuts {
  std::optional<Shortcut> mute = std::nullopt;
  std::optional<Shortcut> deafen = std::nullopt;
  std::optional<Shortcut> leave = std::nullopt;
  std::optional<Shortcut> stream = std::nullopt;

  std::optional<Shortcut>& slot(ShortcutAction action);
  const std::optional<Shortcut>& slot(ShortcutAction action) const;

  // Stores `shortcut` in `action`'s slot (none clears it). When set, another slot that
  // held the same shortcut is cleared and named in the result.
  std::optional<ShortcutAction> assign(ShortcutAction action, std::optional<Shortcut> shortcut);

  bool operator==(const Shortcuts&) const = default;
};

// Read from an object or an array in slot order; only the set slots are written.
constexpr auto json_schema(std::type_identity<Shortcuts>) {
  return json::schema<Shortcuts>("struct Shortcuts", json::Form::Record,
                                 json::omit_empty(json::defaulted("mute", &Shortcuts::mute)),
                                 json::omit_empty(json::defaulted("deafen", &Shortcuts::deafen)),
                                 json::omit_empty(json::defaulted("leave", &Shortcuts::leave)),
                                 json::omit_empty(json::defaulted("stream", &Shortcuts::stream)));
}

}  // namespace zarnu::config

// Debug forms: "Middle", "Key(77)", "Mouse(X1)", "ToggleMute".
template <>
struct fmt::formatter<zarnu::config::MouseButton> : fmt::formatter<std::string_view> {
  auto format(zarnu::config::MouseButton button, fmt::format_context& ctx) const
      -> decltype(ctx.out());
};

template <>
struct fmt::formatter<zarnu::config::KeyBinding> : fmt::formatter<std::string_view> {
  auto format(const zarnu::config::KeyBinding& binding, fmt::format_context& ctx) const
      -> decltype(ctx.out());
};

template <>
struct fmt::formatter<zarnu::config::ShortcutAction> : fmt::formatter<std::string_view> {
  auto format(zarnu::config::ShortcutAction action, fmt::format_context& ctx) const
      -> decltype(ctx.out());
};

template <>
struct std::hash<zarnu::config::KeyBinding> {
  std::size_t operator()(const zarnu::config::KeyBinding& binding) const noexcept;
};
