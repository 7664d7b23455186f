/*
 * Converts shortcuts between their stored config form and the hotkey form, and turns them into
 * display labels, formatted text and hash values. A stored shortcut is labelled by converting it
 * first; the label is then the modifiers followed by the key's name, which comes from a code
 * range, the fixed table or a hexadecimal fallback. The functions keep no state.
 */
#include "hotkey/bindings.hpp"

#include <cstdint>
#include <string_view>

namespace zarnu::hotkey {
namespace {

struct NamedKey {
  std::uint16_t code;
  std::string_view text;
};

// Keys named by a fixed text, by virtual-key code.
constexpr NamedKey NAMED_KEYS[] = {
    {8, "Backspace"},
    {9, "Tab"},
    {12, "Clear"},
    {13, "Enter"},
    {16, "Shift"},
    {17, "Ctrl"},
    {18, "Alt"},
    {19, "Pause"},
    {20, "Caps Lock"},
    {27, "Esc"},
    {32, "Space"},
    {33, "Page Up"},
    {34, "Page Down"},
    {35, "End"},
    {36, "Home"},
    {37, "Left"},
    {38, "Up"},
    {39, "Right"},
    {40, "Down"},
    {44, "Print Screen"},
    {45, "Insert"},
    {46, "Delete"},
    {91, "Left Win"},
    {92, "Right Win"},
    {93, "Menu"},
    {106, "Num *"},
    {107, "Num +"},
    {109, "Num -"},
    {110, "Num ."},
    {111, "Num /"},
    {144, "Num Lock"},
    {145, "Scroll Lock"},
    {160, "Left Shift"},
    {161, "Right Shift"},
    {162, "Left Ctrl"},
    {163, "Right Ctrl"},
    {164, "Left Alt"},
    {165, "Right Alt"},
    {173, "Mute"},
    {174, "Volume Down"},
    {175, "Volume Up"},
    {176, "Next Track"},
    {177, "Previous Track"},
    {179, "Play/Pause"},
    {186, ";"},
    {187, "="},
    {188, ","},
    {189, "-"},
    {190, "."},
    {191, "/"},
    {192, "`"},
    {219, "["},
    {220, "\\"},
    {221, "]"},
    {222, "'"},
    {226, "\\ (ISO)"},
};

// An empty result means "not in the table", so no entry may have an empty text.
std::string_view named_key(std::uint16_t code) {
  for (const auto& k : NAMED_KEYS)
    if (k.code == code) return k.text;
  return {};
}

std::string code_name(std::uint16_t code) {
  // These virtual-key codes equal the ASCII digits and capital letters: 0x41 gives "A".
  if ((code >= 0x30 && code <= 0x39) || (code >= 0x41 && code <= 0x5A)) {
    return std::string(1, static_cast<char>(code));
  }
  if (code >= 0x60 && code <= 0x69) return fmt::format("Num {}", code - 0x60);
  // 0x70 minus 0x6F is 1, so the range runs from F1 to F24 at 0x87.
  if (code >= 0x70 && code <= 0x87) return fmt::format("F{}", code - 0x6F);
  if (auto name = named_key(code); !name.empty()) return std::string(name);
  // Every code gets a label, for example 7 gives "Key 0x07".
  return fmt::format("Key 0x{:02X}", code);
}

}  // namespace

// Filled by position: the flags must stay in the order ctrl, shift, alt, since swapped bools would
// still compile.
Shortcut to_hotkey(const config::Shortcut& stored) {
  return {stored.key, {stored.ctrl, stored.shift, stored.alt}};
}

config::Shortcut to_config(const Shortcut& shortcut) {
  return {shortcut.key, shortcut.mods.ctrl, shortcut.mods.shift, shortcut.mods.alt};
}

std::string key_name(const KeyBinding& binding) {
  if (const auto* key = binding.as_key()) return code_name(key->code);
  // Dereferenced unchecked: a binding that is not a key must be a mouse button.
  switch (binding.as_mouse()->button) {
    case MouseButton::Middle:
      return "Middle mouse";
    case MouseButton::X1:
      return "Mouse 4";
    case MouseButton::X2:
      break;
  }
  return "Mouse 5";
}

// The modifier order is fixed, so equal shortcuts read alike, as in "Ctrl+Shift+A".
std::string shortcut_label(const Shortcut& shortcut) {
  std::string label;
  if (shortcut.mods.ctrl) label += "Ctrl+";
  if (shortcut.mods.shift) label += "Shift+";
  if (shortcut.mods.alt) label += "Alt+";
  label += key_name(shortcut.key);
  return label;
}

std::string shortcut_label(const config::Shortcut& stored) {
  return shortcut_label(to_hotkey(stored));
}

}  // namespace zarnu::hotkey

auto fmt::formatter<zarnu::hotkey::Mods>::format(const zarnu::hotkey::Mods& mods,
                                                 fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
  // Builds the whole text first, so width and alignment apply to it as one string.
  return fmt::formatter<std::string_view>::format(
      fmt::format("Mods {{ ctrl: {}, shift: {}, alt: {} }}", mods.ctrl, mods.shift, mods.alt), ctx);
}

auto fmt::formatter<zarnu::hotkey::Shortcut>::format(const zarnu::hotkey::Shortcut& shortcut,
                                                     fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
  return fmt::formatter<std::string_view>::format(
      fmt::format("Shortcut {{ key: {}, mods: {} }}", shortcut.key, shortcut.mods), ctx);
}

std::size_t std::hash<zarnu::hotkey::Shortcut>::operator()(
    const zarnu::hotkey::Shortcut& shortcut) const noexcept {
  // The binding's hash uses the low 17 bits; the three flags go above it.
  const auto& mods = shortcut.mods;
  // Ctrl with Alt is 1 | 4 = 5, which shifted by 17 becomes 0xA0000.
  const std::size_t flags = (mods.ctrl ? 1u : 0u) | (mods.shift ? 2u : 0u) | (mods.alt ? 4u : 0u);
  return std::hash<zarnu::config::KeyBinding>{}(shortcut.key) | (flags << 17);
}
