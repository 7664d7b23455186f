#include "hotkey/command.hpp"

#include <algorithm>

namespace zarnu::hotkey {
namespace {

constexpr std::uint16_t MODIFIER_KEYS[] = {16, 17, 18, 160, 161, 162, 163, 164, 165};

bool is_key(const KeyBinding& key) {
  return key.as_key() != nullptr;
}

}  // namespace

bool is_modifier_key(std::uint16_t code) {
  return std::ranges::find(MODIFIER_KEYS, code) != std::end(MODIFIER_KEYS);
}

bool HotkeyCommand::wants(const KeyBinding& key, bool pressed) const {
  if (const auto* keys = std::get_if<Keys>(&value)) {
    if (keys->ptt == key) return true;
    return std::ranges::any_of(keys->shortcuts,
                               [&](const auto& slot) { return slot && slot->key == key; });
  }
  if (!pressed) return false;
  const auto* k = key.as_key();
  if (k == nullptr) return true;
  if (k->code == VK_ESCAPE) return false;
  return std::holds_alternative<Capture>(value) || !is_modifier_key(k->code);
}

HotkeyCommand::Hooks HotkeyCommand::hooks_needed() const {
  const auto* keys = std::get_if<Keys>(&value);
  if (keys == nullptr) return {true, true};
  Hooks hooks;
  auto note = [&](const KeyBinding& key) { (is_key(key) ? hooks.keyboard : hooks.mouse) = true; };
  if (keys->ptt) note(*keys->ptt);
  for (const auto& slot : keys->shortcuts)
    if (slot) note(slot->key);
  return hooks;
}

std::optional<HotkeyCommand> watch_for(CaptureState capture, std::optional<KeyBinding> ptt,
                                       const ShortcutSlots& shortcuts) {
  switch (capture) {
    case CaptureState::PushToTalk:
      return HotkeyCommand{HotkeyCommand::Capture{}};
    case CaptureState::Shortcut:
      return HotkeyCommand{HotkeyCommand::CaptureShortcut{}};
    case CaptureState::None:
      break;
  }
  const bool any_shortcut =
      std::ranges::any_of(shortcuts, [](const auto& s) { return s.has_value(); });
  if (!ptt && !any_shortcut) return std::nullopt;
  return HotkeyCommand{HotkeyCommand::Keys{ptt, shortcuts}};
}

PttState::Outputs PttState::step(const HookEvent& event) {
  Outputs out;
  bool tail_free = !deadline.has_value();
  if (deadline && event.at >= *deadline) {
    deadline.reset();
    on = false;
    out.held[out.count++] = false;
    tail_free = true;
  }
  if (event.pressed) {
    deadline.reset();
    if (!on) {
      on = true;
      out.held[out.count++] = true;
    }
  } else if (on && tail_free) {
    deadline = event.at + RELEASE_TAIL;
  }
  return out;
}

std::optional<bool> PttState::expire(Instant now) {
  if (!deadline || now < *deadline) return std::nullopt;
  deadline.reset();
  on = false;
  return false;
}

std::optional<ShortcutAction> match_shortcut(HeldKeys& held, const HotkeyCommand& watch,
                                             const HookEvent& event) {
  const auto* keys = std::get_if<HotkeyCommand::Keys>(&watch.value);
  if (keys == nullptr) return std::nullopt;
  const auto& slots = keys->shortcuts;
  std::size_t first = 0;
  while (first < slots.size() && !(slots[first] && slots[first]->key == event.key)) ++first;
  if (first == slots.size()) return std::nullopt;

  if (auto it = std::ranges::find(held, std::optional<KeyBinding>(event.key)); it != held.end()) {
    if (!event.pressed) it->reset();
    return std::nullopt;
  }
  if (!event.pressed) return std::nullopt;
  if (auto empty = std::ranges::find(held, std::optional<KeyBinding>{}); empty != held.end())
    *empty = event.key;
  for (std::size_t i = first; i < slots.size(); ++i)
    if (slots[i] && slots[i]->key == event.key && slots[i]->mods == event.mods)
      return config::SHORTCUT_ACTIONS[i];
  return std::nullopt;
}

void StreamRules::reset() {
  ptt_ = {};
  held_ = {};
}

void StreamRules::on_event(const HookEvent& event, const std::function<void(HotkeyEvent)>& out) {
  struct Visit {
    StreamRules& rules;
    const HookEvent& event;
    const std::function<void(HotkeyEvent)>& out;
    void operator()(const HotkeyCommand::Keys& w) const {
      if (auto action = match_shortcut(rules.held_, rules.watch_, event))
        out(HotkeyEvent{HotkeyEvent::ShortcutPressed{*action}});
      if (w.ptt == event.key)
        for (bool held : rules.ptt_.step(event)) out(HotkeyEvent{HotkeyEvent::PushToTalk{held}});
    }
    void operator()(const HotkeyCommand::Capture&) const {
      if (event.pressed) out(HotkeyEvent{HotkeyEvent::Captured{event.key}});
    }
    void operator()(const HotkeyCommand::CaptureShortcut&) const {
      if (!event.pressed) return;
      if (const auto* k = event.key.as_key();
          k && (k->code == VK_ESCAPE || is_modifier_key(k->code)))
        return;
      out(HotkeyEvent{HotkeyEvent::CapturedShortcut{Shortcut{event.key, event.mods}}});
    }
  };
  std::visit(Visit{*this, event, out}, watch_.value);
}

void StreamRules::on_timer(Instant now, const std::function<void(HotkeyEvent)>& out) {
  if (auto held = ptt_.expire(now)) out(HotkeyEvent{HotkeyEvent::PushToTalk{*held}});
}

}  // namespace zarnu::hotkey

namespace {

std::string slot_text(const std::optional<zarnu::hotkey::Shortcut>& slot) {
  return slot ? fmt::format("Some({})", *slot) : std::string("None");
}

}  // namespace

auto fmt::formatter<zarnu::hotkey::HotkeyCommand>::format(const zarnu::hotkey::HotkeyCommand& watch,
                                                          fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
  using zarnu::hotkey::HotkeyCommand;
  std::string text;
  if (const auto* keys = std::get_if<HotkeyCommand::Keys>(&watch.value)) {
    text = fmt::format("Keys {{ ptt: {}, shortcuts: [{}, {}, {}, {}] }}",
                       keys->ptt ? fmt::format("Some({})", *keys->ptt) : std::string("None"),
                       slot_text(keys->shortcuts[0]), slot_text(keys->shortcuts[1]),
                       slot_text(keys->shortcuts[2]), slot_text(keys->shortcuts[3]));
  } else if (std::holds_alternative<HotkeyCommand::Capture>(watch.value)) {
    text = "Capture";
  } else {
    text = "CaptureShortcut";
  }
  return fmt::formatter<std::string_view>::format(text, ctx);
}

std::size_t std::hash<zarnu::hotkey::HotkeyCommand>::operator()(
    const zarnu::hotkey::HotkeyCommand& watch) const noexcept {
  using zarnu::hotkey::HotkeyCommand;
  std::size_t h = watch.value.index();
  auto mix = [&](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  if (const auto* keys = std::get_if<HotkeyCommand::Keys>(&watch.value)) {
    mix(keys->ptt ? std::hash<zarnu::config::KeyBinding>{}(*keys->ptt) + 1 : 0);
    for (const auto& slot : keys->shortcuts)
      mix(slot ? std::hash<zarnu::hotkey::Shortcut>{}(*slot) + 1 : 0);
  }
  return h;
}
