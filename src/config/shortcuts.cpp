/*
 * Holds the slot logic of the shortcuts, the JSON writer of a binding, and its text forms and
 * hash. Shortcuts::slot maps an action to its field, and assign goes through it to keep one
 * shortcut from sitting in two slots. The writer, formatter and hash each test as_key first and
 * take the mouse button otherwise, which relies on KeyBinding having just two kinds.
 */
#include "config/shortcuts.hpp"

#include <utility>

namespace zarnu::config {

void json_write(json::Writer& w, const KeyBinding& binding) {
  w.begin_object();
  if (const auto* key = binding.as_key()) {
    w.key(KEY_BINDING_WORDS[0]).unsigned_integer(key->code);
  } else {
    w.key(KEY_BINDING_WORDS[1]);
    json::write(w, binding.as_mouse()->button);
  }
  w.end_object();
}

std::optional<Shortcut>& Shortcuts::slot(ShortcutAction action) {
  // Reuses the const overload's switch; casting const away is valid because this overload runs on
  // a non-const object.
  return const_cast<std::optional<Shortcut>&>(std::as_const(*this).slot(action));
}

const std::optional<Shortcut>& Shortcuts::slot(ShortcutAction action) const {
  switch (action) {
    case ShortcutAction::ToggleMute:
      return mute;
    case ShortcutAction::ToggleDeafen:
      return deafen;
    case ShortcutAction::LeaveVoice:
      return leave;
    case ShortcutAction::ToggleStream:
      // Leaves the switch for the return below, so the function returns a slot on every path.
      break;
  }
  return stream;
}

// With Ctrl+M in mute, assigning Ctrl+M to LeaveVoice empties mute, fills leave and returns
// ToggleMute.
std::optional<ShortcutAction> Shortcuts::assign(ShortcutAction action,
                                                std::optional<Shortcut> shortcut) {
  std::optional<ShortcutAction> moved_from;
  // Clearing a slot must skip the search: two empty optionals compare equal, so other empty slots
  // would be reported as moved from.
  if (shortcut) {
    for (ShortcutAction other : SHORTCUT_ACTIONS) {
      if (other == action) continue;
      auto& held = slot(other);
      if (held == shortcut) {
        held.reset();
        moved_from = other;
      }
    }
  }
  // Has to follow the loop, which still compares against the shortcut moved from here.
  slot(action) = std::move(shortcut);
  return moved_from;
}

}  // namespace zarnu::config

namespace {

std::string_view mouse_button_name(zarnu::config::MouseButton button) {
  using zarnu::config::MouseButton;
  switch (button) {
    case MouseButton::Middle:
      return "Middle";
    case MouseButton::X1:
      return "X1";
    case MouseButton::X2:
      break;
  }
  return "X2";
}

}  // namespace

auto fmt::formatter<zarnu::config::MouseButton>::format(zarnu::config::MouseButton button,
                                                        fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
  return fmt::formatter<std::string_view>::format(mouse_button_name(button), ctx);
}

auto fmt::formatter<zarnu::config::KeyBinding>::format(const zarnu::config::KeyBinding& binding,
                                                       fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
  const std::string text = binding.as_key() ? fmt::format("Key({})", binding.as_key()->code)
                                            : fmt::format("Mouse({})", binding.as_mouse()->button);
  return fmt::formatter<std::string_view>::format(text, ctx);
}

auto fmt::formatter<zarnu::config::ShortcutAction>::format(zarnu::config::ShortcutAction action,
                                                           fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
  using zarnu::config::ShortcutAction;
  std::string_view name = "ToggleStream";
  switch (action) {
    case ShortcutAction::ToggleMute:
      name = "ToggleMute";
      break;
    case ShortcutAction::ToggleDeafen:
      name = "ToggleDeafen";
      break;
    case ShortcutAction::LeaveVoice:
      name = "LeaveVoice";
      break;
    case ShortcutAction::ToggleStream:
      break;
  }
  return fmt::formatter<std::string_view>::format(name, ctx);
}

std::size_t std::hash<zarnu::config::KeyBinding>::operator()(
    const zarnu::config::KeyBinding& binding) const noexcept {
  // Keys take the low 16 bits; mouse buttons sit above them.
  if (const auto* key = binding.as_key()) return key->code;
  // Middle, X1 and X2 give 65536, 65537 and 65538, above the highest key code 65535, so no button
  // shares a hash with a key.
  return (std::size_t{1} << 16) | static_cast<std::size_t>(binding.as_mouse()->button);
}
