// What the key hook watches, the events it sends, and the stream's push-to-talk and
// shortcut rules. Pure logic: instants come from the events or the caller.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "hotkey/bindings.hpp"
#include "hotkey/events.hpp"

namespace zarnu::hotkey {

using Instant = std::chrono::steady_clock::time_point;

// The push-to-talk release tail, counted from the release event's own time.
inline constexpr std::chrono::milliseconds RELEASE_TAIL{150};

// One optional shortcut per slot, in the order of SHORTCUT_ACTIONS.
using ShortcutSlots = std::array<std::optional<Shortcut>, 4>;

// The watch value: normal operation, or a capture for the settings page.
struct HotkeyCommand {
  struct Keys {
    std::optional<KeyBinding> ptt;
    ShortcutSlots shortcuts{};
    bool operator==(const Keys&) const = default;
  };
  struct Capture {
    bool operator==(const Capture&) const = default;
  };
  struct CaptureShortcut {
    bool operator==(const CaptureShortcut&) const = default;
  };

  struct Hooks {
    bool keyboard = false;
    bool mouse = false;
    bool operator==(const Hooks&) const = default;
  };

  std::variant<Keys, Capture, CaptureShortcut> value;

  // The hook-side filter: whether a press or release of `key` is sent to the stream.
  bool wants(const KeyBinding& key, bool pressed) const;
  // Which hooks this value needs.
  Hooks hooks_needed() const;

  bool operator==(const HotkeyCommand&) const = default;
};

// What the settings page is capturing.
enum class CaptureState : std::uint8_t { None, PushToTalk, Shortcut };

// The watch value for the capture state, the push-to-talk key and the shortcuts; none
// when nothing is to be watched.
std::optional<HotkeyCommand> watch_for(CaptureState capture, std::optional<KeyBinding> ptt,
                                       const ShortcutSlots& shortcuts);

// One key event from the hook thread. `mods` are all false for a release.
struct HookEvent {
  Instant at{};
  KeyBinding key;
  bool pressed = false;
  Mods mods;
  bool operator==(const HookEvent&) const = default;
};

// Esc, and the modifier keys a shortcut capture skips.
inline constexpr std::uint16_t VK_ESCAPE = 27;
bool is_modifier_key(std::uint16_t code);

// The push-to-talk state of one stream.
struct PttState {
  // Up to two transitions, in order: false from an expired tail, then true from a press.
  struct Outputs {
    std::array<bool, 2> held{};
    std::size_t count = 0;
    const bool* begin() const { return held.data(); }
    const bool* end() const { return held.data() + count; }
    bool operator==(const Outputs&) const = default;
  };

  bool on = false;
  std::optional<Instant> deadline;

  // One event of the push-to-talk key.
  Outputs step(const HookEvent& event);
  // The tail ran out with no event to handle: false once `now` reaches the deadline.
  std::optional<bool> expire(Instant now);
};

// Shortcut keys that are down and already handled.
using HeldKeys = std::array<std::optional<KeyBinding>, 4>;

// The slot a press fires, once per physical press; none for releases, repeats and
// unmatched modifiers. Updates `held`.
std::optional<ShortcutAction> match_shortcut(HeldKeys& held, const HotkeyCommand& watch,
                                             const HookEvent& event);

// The stream's handling of hook events and of the release deadline, without queues or
// threads.
class StreamRules {
 public:
  explicit StreamRules(HotkeyCommand watch) : watch_(std::move(watch)) {}

  const HotkeyCommand& watch() const { return watch_; }
  std::optional<Instant> deadline() const { return ptt_.deadline; }

  // Push-to-talk off, no deadline, nothing held.
  void reset();
  // The items one hook event gives, in order; `out(item)` for each.
  void on_event(const HookEvent& event, const std::function<void(HotkeyEvent)>& out);
  // The deadline timer fired with no event waiting.
  void on_timer(Instant now, const std::function<void(HotkeyEvent)>& out);

 private:
  HotkeyCommand watch_;
  PttState ptt_;
  HeldKeys held_{};
};

}  // namespace zarnu::hotkey

// Debug form: "Keys { ptt: Some(Key(77)), shortcuts: [None, Some(...), None, None] }",
// "Capture", "CaptureShortcut".
template <>
struct fmt::formatter<zarnu::hotkey::HotkeyCommand> : fmt::formatter<std::string_view> {
  auto format(const zarnu::hotkey::HotkeyCommand& watch, fmt::format_context& ctx) const
      -> decltype(ctx.out());
};

template <>
struct std::hash<zarnu::hotkey::HotkeyCommand> {
  std::size_t operator()(const zarnu::hotkey::HotkeyCommand& watch) const noexcept;
};
