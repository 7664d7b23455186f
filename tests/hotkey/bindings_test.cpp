/*
 * Checks the texts that name keys, mouse buttons and whole shortcuts, and the conversion of a
 * shortcut to its stored form and back. key_name is tried first on its own, at the edges of its
 * code ranges and on the named keys; shortcut_label then puts modifier names in front of such a
 * name. The PrintTo overloads at the top only serve failure messages.
 */
#include "hotkey/bindings.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace zarnu::config {

// GoogleTest finds PrintTo by argument-dependent lookup, so each overload must stand in its type's
// namespace; elsewhere it would be passed over in silence.
[[maybe_unused]] static void PrintTo(const KeyBinding& b, std::ostream* os) {
  *os << fmt::format("{}", b);
}
[[maybe_unused]] static void PrintTo(const Shortcut& s, std::ostream* os) {
  *os << fmt::format("{} ctrl={} shift={} alt={}", s.key, s.ctrl, s.shift, s.alt);
}
[[maybe_unused]] static void PrintTo(ShortcutAction a, std::ostream* os) {
  *os << fmt::format("{}", a);
}

}  // namespace zarnu::config

namespace zarnu::hotkey {
// A separate type from the config one above: it keeps its modifiers in mods, while the stored form
// has ctrl, shift and alt as direct fields.
[[maybe_unused]] static void PrintTo(const Shortcut& s, std::ostream* os) {
  *os << fmt::format("{}", s);
}

namespace {

constexpr KeyBinding key(std::uint16_t code) {
  return KeyBinding::Key{code};
}

TEST(HotkeyKeyName, MouseButtons) {
  EXPECT_EQ(key_name(KeyBinding::Mouse{MouseButton::Middle}), "Middle mouse");
  EXPECT_EQ(key_name(KeyBinding::Mouse{MouseButton::X1}), "Mouse 4");
  EXPECT_EQ(key_name(KeyBinding::Mouse{MouseButton::X2}), "Mouse 5");
}

TEST(HotkeyKeyName, RangesAndTheirEdges) {
  // A name follows from the distance to the start of its range: 0x69 - 0x60 = 9 is "Num 9", and
  // 0x87 - 0x70 + 1 = 24 is "F24". Codes without a name fall back to upper-case hex padded to two
  // digits, so 0x0A keeps its zero and 0x100 has three digits.
  const std::vector<std::pair<std::uint16_t, std::string_view>> cases = {
      {0x30, "0"},
      {0x37, "7"},
      {0x39, "9"},
      {0x3A, "Key 0x3A"},
      {0x40, "Key 0x40"},
      {0x41, "A"},
      {0x4D, "M"},
      {0x5A, "Z"},
      {0x5F, "Key 0x5F"},
      {0x60, "Num 0"},
      {0x61, "Num 1"},
      {0x69, "Num 9"},
      {0x6C, "Key 0x6C"},
      {0x70, "F1"},
      {0x7B, "F12"},
      {0x87, "F24"},
      {0x88, "Key 0x88"},
      {0x00, "Key 0x00"},
      {0x07, "Key 0x07"},
      {0x0A, "Key 0x0A"},
      {0xDF, "Key 0xDF"},
      {0xE2, "\\ (ISO)"},
      {0xFF, "Key 0xFF"},
      {0x100, "Key 0x100"},
      {0xABCD, "Key 0xABCD"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(key_name(key(code)), text) << "code " << code;
  }
}

TEST(HotkeyKeyName, NamedKeys) {
  // These are Windows virtual-key codes in decimal, while the fallback prints hex: 178 reads "Key
  // 0xB2".
  const std::vector<std::pair<std::uint16_t, std::string_view>> cases = {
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
      // Gaps between named keys.
      {108, "Key 0x6C"},
      {178, "Key 0xB2"},
      {47, "Key 0x2F"},
      {94, "Key 0x5E"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(key_name(key(code)), text) << "code " << code;
  }
}

TEST(HotkeyShortcutLabel, ModifiersInFixedOrder) {
  struct Case {
    Shortcut shortcut;
    std::string_view label;
  };
  // Labels go Ctrl, Shift, Alt, then the key. A modifier can itself be the key, so 162 with all
  // three flags reads "Ctrl+Shift+Alt+Left Ctrl".
  const std::vector<Case> cases = {
      {{key(0x4D), {.ctrl = true, .shift = true}}, "Ctrl+Shift+M"},
      {{key(0x77), {}}, "F8"},
      {{KeyBinding::Mouse{MouseButton::X2}, {.alt = true}}, "Alt+Mouse 5"},
      {{key(0x4D), {.shift = true, .alt = true}}, "Shift+Alt+M"},
      {{key(0x4D), {.ctrl = true, .alt = true}}, "Ctrl+Alt+M"},
      {{key(162), {.ctrl = true, .shift = true, .alt = true}}, "Ctrl+Shift+Alt+Left Ctrl"},
      {{key(0xDF), {.shift = true}}, "Shift+Key 0xDF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortcut_label(c.shortcut), c.label);
    // The stored form converts field by field and reads the same.
    const config::Shortcut stored = to_config(c.shortcut);
    // Compared field by field because the round trip below would still pass if both conversions
    // swapped the same two modifiers.
    EXPECT_EQ(stored.key, c.shortcut.key);
    EXPECT_EQ(stored.ctrl, c.shortcut.mods.ctrl);
    EXPECT_EQ(stored.shift, c.shortcut.mods.shift);
    EXPECT_EQ(stored.alt, c.shortcut.mods.alt);
    EXPECT_EQ(shortcut_label(stored), c.label);
    EXPECT_EQ(to_hotkey(stored), c.shortcut);
  }
}

TEST(HotkeyShortcut, EqualityAndDebugForm) {
  const Shortcut f8{key(0x77), {}};
  EXPECT_EQ(f8, (Shortcut{key(0x77), {}}));
  EXPECT_NE(f8, (Shortcut{key(0x77), {.ctrl = true}}));
  EXPECT_NE(f8, (Shortcut{key(0x78), {}}));
  // Here 77 is decimal, the code of M (0x4D), not the F8 code 0x77 used above; the debug form
  // prints codes in decimal.
  EXPECT_EQ(fmt::format("{}", Shortcut{key(77), {.ctrl = true}}),
            "Shortcut { key: Key(77), mods: Mods { ctrl: true, shift: false, alt: false } }");
}

}  // namespace
}  // namespace zarnu::hotkey
