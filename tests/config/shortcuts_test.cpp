/*
 * Pins the JSON form of key bindings, shortcuts and the four shortcut slots, and the rule that one
 * shortcut sits in at most one slot. Reading cases run through check_reads, which parses the same
 * text directly and again by way of a buffered value, and expects the same value or the same
 * reason for refusal from both. Writing is compared with literal text and then read back. The last
 * group works on Shortcuts::assign, which fills a slot and reports the slot that lost the same
 * shortcut.
 */
#include "config/shortcuts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "json/fields.hpp"

namespace zarnu::config {

// Internal linkage: other tests of this executable may print these types too.
[[maybe_unused]] static void PrintTo(const KeyBinding& b, std::ostream* os) {
  *os << fmt::format("{}", b);
}
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads have to stand in the
// namespace of the types they print.
[[maybe_unused]] static void PrintTo(const Shortcut& s, std::ostream* os) {
  *os << fmt::format("{} ctrl={} shift={} alt={}", s.key, s.ctrl, s.shift, s.alt);
}
[[maybe_unused]] static void PrintTo(ShortcutAction a, std::ostream* os) {
  *os << fmt::format("{}", a);
}

}  // namespace zarnu::config

namespace zarnu::config {
namespace {

// The braces of Key refuse a narrowing conversion, and the 16-bit parameter matches the range the
// reader accepts, 0 to 65535.
constexpr KeyBinding key(std::uint16_t code) {
  return KeyBinding::Key{code};
}
constexpr KeyBinding mouse(MouseButton button) {
  return KeyBinding::Mouse{button};
}
constexpr Shortcut plain(KeyBinding k) {
  return {k};
}
// The members are given in order, key and then ctrl; shift and alt keep their defaults of false.
constexpr Shortcut ctrl(KeyBinding k) {
  return {k, true};
}

// Reads `text` straight from the text and again through a BufferedContent.
template <class T>
std::vector<json::Result<T>> read_both(std::string_view text) {
  // The direct result has to come first, since check_reads names the path by its index.
  std::vector<json::Result<T>> out{json::from_text<T>(text)};
  auto value = json::from_text<json::BufferedContent>(text);
  if (!value) {
    // A text that cannot even be buffered still adds its error, so there are two results to check
    // whatever the input.
    out.push_back(std::unexpected(value.error()));
  } else {
    out.push_back(json::from_buffered<T>(*value));
  }
  return out;
}

// One expected outcome. A filled value means the text must be read and refusal is ignored; an
// empty value, written {}, means the text must be refused for the given reason.
template <class T>
struct ReadCase {
  std::string_view text;
  std::optional<T> value;    // what is read, or
  std::string_view refusal;  // the refusal, without its position
};

// Runs every case down both paths. Only the reason of a refusal is compared, as the full message
// may also hold a position, which belongs to the text path.
template <class T>
void check_reads(const std::vector<ReadCase<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto results = read_both<T>(c.text);
    for (std::size_t path = 0; path < results.size(); ++path) {
      SCOPED_TRACE(path == 0 ? "from text" : "from buffered content");
      const auto& r = results[path];
      if (c.value) {
        // A fatal failure returns from this function, so the cases after a wrong outcome are not
        // run. It also keeps the next line from dereferencing an error.
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, *c.value);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().reason, c.refusal);
      }
    }
  }
}

// A binding is an object with exactly one key, which names the kind. Two entries are refused even
// when both are called "key", and with the message about a single key, not the one about duplicate
// fields. A button may be a plain string or an object holding null, as in {"x2": null}; names
// match by exact case.
TEST(ShortcutJson, ReadsKeyBinding) {
  check_reads<KeyBinding>({
      {R"({"key": 77})", key(77), ""},
      {R"({"key": 0})", key(0), ""},
      {R"({"key": 65535})", key(65535), ""},
      {R"( { "mouse" : "middle" } )", mouse(MouseButton::Middle), ""},
      {R"({"mouse": "x1"})", mouse(MouseButton::X1), ""},
      {R"({"mouse": "x2"})", mouse(MouseButton::X2), ""},
      {R"({"mouse": {"x2": null}})", mouse(MouseButton::X2), ""},
      {R"({"key": 70000})", {}, "invalid value: integer `70000`, expected u16"},
      {R"({"key": -1})", {}, "invalid value: integer `-1`, expected u16"},
      {R"({"key": 65.0})", {}, "invalid type: floating point `65.0`, expected u16"},
      {R"({"key": "65"})", {}, R"(invalid type: string, expected u16)"},
      {R"({"key": null})", {}, "invalid type: null, expected u16"},
      {R"({"mouse": "X1"})", {}, "unknown variant, expected one of `middle`, `x1`, `x2`"},
      {R"({"mouse": "left"})", {}, "unknown variant, expected one of `middle`, `x1`, `x2`"},
      {R"({"mouse": 4})", {}, "invalid type: integer `4`, expected enum"},
      {R"({"mouse": {"x2": 1}})", {}, "invalid type: integer `1`, expected unit variant"},
      {R"({"Key": 65})", {}, "unknown variant, expected `key` or `mouse`"},
      {R"({"button": 4})", {}, "unknown variant, expected `key` or `mouse`"},
      {R"({})", {}, "invalid value: map, expected map with a single key"},
      {R"({"key": 65, "mouse": "x1"})", {}, "invalid value: map, expected map with a single key"},
      {R"({"key": 65, "key": 66})", {}, "invalid value: map, expected map with a single key"},
      {R"("key")", {}, R"(invalid type: string, expected enum KeyBinding)"},
      {R"("mouse")", {}, R"(invalid type: string, expected enum KeyBinding)"},
      {R"(77)", {}, "invalid type: integer `77`, expected enum KeyBinding"},
      {R"([77])", {}, "invalid type: sequence, expected enum KeyBinding"},
      {R"(null)", {}, "invalid type: null, expected enum KeyBinding"},
  });
}

// Here T is itself optional, so the empty case and the refused case must be kept apart. Spelling
// out std::optional<KeyBinding>() fills the outer optional with an empty inner one, meaning "reads
// as no key", while {} leaves the outer one empty, meaning "is refused".
TEST(ShortcutJson, ReadsPushToTalkKey) {
  // The audio settings keep the push-to-talk key as an optional binding, null for none.
  check_reads<std::optional<KeyBinding>>({
      {R"(null)", std::optional<KeyBinding>(), ""},
      {R"({"mouse": "middle"})", mouse(MouseButton::Middle), ""},
      {R"({"key": 20})", key(20), ""},
      {R"({})", {}, "invalid value: map, expected map with a single key"},
  });
}

// The key is required and the modifiers default to false when left out, but a modifier that is
// present must be a boolean: null does not count as left out. Unknown names such as "win" are
// skipped, while a repeated known name is refused even if both values agree.
TEST(ShortcutJson, ReadsShortcut) {
  check_reads<Shortcut>({
      {R"({"key": {"key": 77}, "ctrl": true})", ctrl(key(77)), ""},
      {R"({"alt": true, "shift": true, "key": {"mouse": "x2"}})",
       Shortcut{mouse(MouseButton::X2), false, true, true}, ""},
      {R"({"key": {"key": 65}, "win": true, "ctrl": false})", plain(key(65)), ""},
      {R"({"ctrl": true})", {}, "missing field `key`"},
      {R"({"key": {"key": 1}, "key": {"key": 2}})", {}, "duplicate field `key`"},
      {R"({"key": {"key": 1}, "alt": true, "alt": true})", {}, "duplicate field `alt`"},
      {R"({"key": {"key": 1}, "ctrl": 1})", {}, "invalid type: integer `1`, expected a boolean"},
      {R"({"key": {"key": 1}, "shift": null})", {}, "invalid type: null, expected a boolean"},
      {R"({"key": {"key": 1}, "alt": "true"})",
       {},
       R"(invalid type: string, expected a boolean)"},
      {R"({"key": {"key": 70000}})", {}, "invalid value: integer `70000`, expected u16"},
      {R"({"key": "key"})", {}, R"(invalid type: string, expected enum KeyBinding)"},
      {R"({"key": {"key": 65, "mouse": "x1"}})",
       {},
       "invalid value: map, expected map with a single key"},
      {R"({"key": {"mouse": "X1"}})", {}, "unknown variant, expected one of `middle`, `x1`, `x2`"},
      {R"([{"key": 65}, true])", {}, "invalid type: sequence, expected struct Shortcut"},
      {R"(null)", {}, "invalid type: null, expected struct Shortcut"},
  });
}

// A slot may be missing or null, and both mean no shortcut. A null still counts as an occurrence,
// so a second "mute" is a duplicate. The array form fills the slots as mute, deafen, leave, stream
// and may stop early: with two elements, leave and stream stay empty.
TEST(ShortcutJson, ReadsShortcuts) {
  const Shortcuts none;
  check_reads<Shortcuts>({
      {R"({})", none, ""},
      {R"({"mute": null})", none, ""},
      {R"({"mute": {"key": {"key": 77}, "ctrl": true}})", Shortcuts{.mute = ctrl(key(77))}, ""},
      {R"({"stream": {"key": {"mouse": "x1"}}})",
       Shortcuts{.stream = plain(mouse(MouseButton::X1))}, ""},
      {R"({"leave": {"key": {"key": 9}}, "other": [1, {"x": null}], "deafen": null})",
       Shortcuts{.leave = plain(key(9))}, ""},
      {R"({"mute": {"key": {"key": 1}}, "mute": null})", {}, "duplicate field `mute`"},
      {R"({"mute": {"ctrl": true}})", {}, "missing field `key`"},
      {R"({"deafen": [{"key": 65}]})", {}, "invalid type: sequence, expected struct Shortcut"},
      {R"({"leave": true})", {}, "invalid type: boolean `true`, expected struct Shortcut"},
      // The array form, in slot order.
      {R"([])", none, ""},
      {R"([null, {"key": {"key": 65}}])", Shortcuts{.deafen = plain(key(65))}, ""},
      {R"([{"key": {"key": 1}}, null, null, {"key": {"mouse": "middle"}}])",
       Shortcuts{.mute = plain(key(1)), .stream = plain(mouse(MouseButton::Middle))}, ""},
      {R"([5])", {}, "invalid type: integer `5`, expected struct Shortcut"},
      {R"(null)", {}, "invalid type: null, expected struct Shortcuts"},
      {R"("mute")", {}, R"(invalid type: string, expected struct Shortcuts)"},
  });
  // A fifth value is refused on both paths (worded apart, as for every record).
  for (const auto& r : read_both<Shortcuts>("[null, null, null, null, null]")) {
    // The reason is left out of the check because the two paths word it differently.
    EXPECT_FALSE(r);
  }
}

TEST(ShortcutJson, RefusalsCarryThePositionOnTheTextPath) {
  auto r =
      json::from_text<Shortcuts>("{\n  \"mute\": {\"key\": {\"key\": 1, \"mouse\": \"x1\"}}\n}");
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().position);
  EXPECT_EQ(r.error().position->line, 2u);
}

TEST(ShortcutJson, Writes) {
  EXPECT_EQ(json::to_text(key(77)), R"({"key":77})");
  EXPECT_EQ(json::to_text(key(65535)), R"({"key":65535})");
  EXPECT_EQ(json::to_text(mouse(MouseButton::Middle)), R"({"mouse":"middle"})");
  EXPECT_EQ(json::to_text(mouse(MouseButton::X1)), R"({"mouse":"x1"})");
  EXPECT_EQ(json::to_text(mouse(MouseButton::X2)), R"({"mouse":"x2"})");
  // On its own an empty binding is written as null, whereas an empty slot inside Shortcuts is left
  // out altogether.
  EXPECT_EQ(json::to_text(std::optional<KeyBinding>()), "null");

  // Modifiers are written even when false, so a written shortcut names its full combination.
  EXPECT_EQ(json::to_text(Shortcut{key(77), false, true, false}),
            R"({"key":{"key":77},"ctrl":false,"shift":true,"alt":false})");

  EXPECT_EQ(json::to_text(Shortcuts{}), "{}");
  EXPECT_EQ(json::to_text(Shortcuts{}, json::Style::Pretty), "{}");
  // Slots come out in declaration order and without gaps: mute and leave are unset here and leave
  // no trace. The code 0x77 is written in decimal, as 119.
  EXPECT_EQ(json::to_text(Shortcuts{.deafen = plain(key(65)), .stream = ctrl(key(0x77))}),
            R"({"deafen":{"key":{"key":65},"ctrl":false,"shift":false,"alt":false},)"
            R"("stream":{"key":{"key":119},"ctrl":true,"shift":false,"alt":false}})");
  EXPECT_EQ(json::to_text(Shortcuts{.mute = Shortcut{mouse(MouseButton::X1), true, false, true}},
                          json::Style::Pretty),
            "{\n"
            "  \"mute\": {\n"
            "    \"key\": {\n"
            "      \"mouse\": \"x1\"\n"
            "    },\n"
            "    \"ctrl\": true,\n"
            "    \"shift\": false,\n"
            "    \"alt\": true\n"
            "  }\n"
            "}");
}

// Null slots and unknown keys vanish on the way through, and the array and {"x2": null} forms turn
// into the usual object and string. The written text may thus differ from the input while the
// value stays the same.
TEST(ShortcutJson, WrittenFormReadsBackWithoutWhatWasDropped) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  const std::vector<Case> cases = {
      {R"({"mute": {"key": {"key": 77}, "ctrl": true}})",
       R"({"mute":{"key":{"key":77},"ctrl":true,"shift":false,"alt":false}})"},
      {R"({"mute": null})", "{}"},
      {R"({"deafen": {"key": {"key": 65}, "win": true}})",
       R"({"deafen":{"key":{"key":65},"ctrl":false,"shift":false,"alt":false}})"},
      {R"([null, null, {"key": {"mouse": {"x2": null}}, "alt": true}])",
       R"({"leave":{"key":{"mouse":"x2"},"ctrl":false,"shift":false,"alt":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = json::from_text<Shortcuts>(c.text);
    ASSERT_TRUE(read) << read.error().message;
    const auto written = json::to_text(*read);
    EXPECT_EQ(written, c.written);
    // Reads back the pretty form, as the compact one has just been compared as text. One loop so
    // covers both styles.
    auto again = json::from_text<Shortcuts>(json::to_text(*read, json::Style::Pretty));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, *read);
  }
}

TEST(ShortcutBindings, SameKeyNeedsSameKindAndCode) {
  EXPECT_EQ(key(162), key(162));
  EXPECT_NE(key(162), key(163));  // Left Ctrl and Right Ctrl
  // VK_MBUTTON and VK_XBUTTON1 are 4 and 5: still not the mouse buttons.
  EXPECT_NE(key(4), mouse(MouseButton::Middle));
  EXPECT_NE(key(5), mouse(MouseButton::X1));
  EXPECT_NE(key(0), mouse(MouseButton::Middle));
  EXPECT_NE(mouse(MouseButton::X1), mouse(MouseButton::X2));
  // The modifiers take part in the comparison, which is what lets F8 and Ctrl+F8 live in different
  // slots.
  EXPECT_NE(plain(key(0x77)), ctrl(key(0x77)));
  EXPECT_EQ(fmt::format("{}", key(77)), "Key(77)");
  EXPECT_EQ(fmt::format("{}", mouse(MouseButton::X1)), "Mouse(X1)");
}

// Starts each test with four empty slots. The codes are those of the M and F8 keys, 77 and 119 in
// decimal.
class ShortcutAssign : public testing::Test {
 protected:
  static constexpr auto M = key(0x4D);
  static constexpr auto F8 = key(0x77);
  Shortcuts slots;
};

// The return value names the action whose slot was emptied, so a caller can tell the user what
// lost its shortcut. It is nullopt when nothing moved, and the target slot itself must not be
// reported, as the second call shows.
TEST_F(ShortcutAssign, MovesTheSameShortcutOutOfAnotherSlot) {
  slots.mute = ctrl(M);
  EXPECT_EQ(slots.assign(ShortcutAction::ToggleDeafen, ctrl(M)), ShortcutAction::ToggleMute);
  EXPECT_EQ(slots, Shortcuts{.deafen = ctrl(M)});
  // Again into the slot that now holds it: nothing else moves.
  EXPECT_EQ(slots.assign(ShortcutAction::ToggleDeafen, ctrl(M)), std::nullopt);
  EXPECT_EQ(slots, Shortcuts{.deafen = ctrl(M)});
}

// The conflict sits in the last slot and the target is the first, so a search that stops early or
// looks only at neighbours would miss it. The unrelated shortcut in leave has to stay.
TEST_F(ShortcutAssign, LastSlotMovesToFirst) {
  slots.leave = plain(mouse(MouseButton::X2));
  slots.stream = plain(F8);
  EXPECT_EQ(slots.assign(ShortcutAction::ToggleMute, plain(F8)), ShortcutAction::ToggleStream);
  EXPECT_EQ(slots, (Shortcuts{.mute = plain(F8), .leave = plain(mouse(MouseButton::X2))}));
}

TEST_F(ShortcutAssign, OtherModifiersOrKeysStay) {
  slots.mute = ctrl(M);
  slots.leave = ctrl(F8);
  slots.stream = plain(key(162));
  // A copy to compare with at the end. deafen is overwritten by each call below, so it is left out
  // of that comparison.
  const Shortcuts before = slots;
  EXPECT_EQ(slots.assign(ShortcutAction::ToggleDeafen, plain(M)), std::nullopt);
  EXPECT_EQ(slots.deafen, plain(M));
  EXPECT_EQ(slots.assign(ShortcutAction::ToggleDeafen, plain(F8)), std::nullopt);
  // Code 163 next to the stored 162: the left and right Ctrl keys are two different keys and do
  // not displace one another.
  EXPECT_EQ(slots.assign(ShortcutAction::ToggleDeafen, plain(key(163))), std::nullopt);
  // Ctrl+Shift+M against the stored Ctrl+M. One extra modifier is enough to make it another
  // shortcut.
  EXPECT_EQ(slots.assign(ShortcutAction::ToggleDeafen, Shortcut{M, true, true, false}),
            std::nullopt);
  EXPECT_EQ(slots.mute, before.mute);
  EXPECT_EQ(slots.leave, before.leave);
  EXPECT_EQ(slots.stream, before.stream);
}

// Clearing must skip the search for a conflict. The stream slot is empty here, and an empty value
// equals another empty value, so a plain comparison would report ToggleStream as having lost
// something.
TEST_F(ShortcutAssign, ClearingTouchesOnlyItsSlot) {
  slots = {.mute = ctrl(M), .deafen = plain(F8), .leave = plain(M)};
  EXPECT_EQ(slots.assign(ShortcutAction::ToggleDeafen, std::nullopt), std::nullopt);
  EXPECT_EQ(slots, (Shortcuts{.mute = ctrl(M), .leave = plain(M)}));
  // Clearing a slot that is already empty changes nothing and reports nothing.
  EXPECT_EQ(slots.assign(ShortcutAction::ToggleStream, std::nullopt), std::nullopt);
  EXPECT_EQ(slots, (Shortcuts{.mute = ctrl(M), .leave = plain(M)}));
}

TEST_F(ShortcutAssign, EachActionNamesItsSlot) {
  // Pairs each action with a pointer to its member, so the expected result is built without going
  // through assign.
  const std::vector<std::pair<ShortcutAction, std::optional<Shortcut> Shortcuts::*>> slots_of = {
      {ShortcutAction::ToggleMute, &Shortcuts::mute},
      {ShortcutAction::ToggleDeafen, &Shortcuts::deafen},
      {ShortcutAction::LeaveVoice, &Shortcuts::leave},
      {ShortcutAction::ToggleStream, &Shortcuts::stream},
  };
  for (const auto& [action, member] : slots_of) {
    SCOPED_TRACE(fmt::format("{}", action));
    Shortcuts s;
    s.assign(action, plain(M));
    Shortcuts expected;
    expected.*member = plain(M);
    // Comparing the whole struct also catches a shortcut that landed in a second slot.
    EXPECT_EQ(s, expected);
  }
}

}  // namespace
}  // namespace zarnu::config
