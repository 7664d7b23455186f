/*
 * Checks how raw key and mouse events become push-to-talk, shortcut and capture events. A
 * HotkeyCommand says what is being watched: watch_for() picks it, hooks_needed() tells which hooks
 * it takes and wants() which events matter. PttState and match_shortcut() apply their rules to one
 * event at a time, and StreamRules brings them together, with on_event() for input and on_timer()
 * for a push-to-talk release that is still pending. Times are passed in with each event, so the
 * tests depend on no clock and do not wait.
 */
#include "hotkey/command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarnu::hotkey {
namespace {

using namespace std::chrono_literals;
using Cmd = HotkeyCommand;

constexpr Instant T0{};

KeyBinding command_key(std::uint16_t code) {
  return KeyBinding::Key{code};
}
KeyBinding mouse(MouseButton b) {
  return KeyBinding::Mouse{b};
}
// Letter keys use their upper-case ASCII value as code, so 'M' is 0x4D. CTRL and SHIFT are the
// codes without a side, LCTRL and RALT those of one side.
const KeyBinding M = command_key('M'), F8 = command_key(0x77), ESC = command_key(27),
                 LCTRL = command_key(162), CTRL = command_key(17), SHIFT = command_key(16),
                 RALT = command_key(165), MIDDLE = mouse(MouseButton::Middle),
                 X1 = mouse(MouseButton::X1), X2 = mouse(MouseButton::X2);

// The position in slots decides the action: the tests below use 0 for mute, 1 for deafen and 2 for
// leaving voice.
Cmd keys(std::optional<KeyBinding> ptt, ShortcutSlots slots = {}) {
  return Cmd{Cmd::Keys{ptt, slots}};
}
HookEvent press(Instant at, KeyBinding k, Mods mods = {}) {
  return {at, k, true, mods};
}
// Carries no modifiers: releasing a shortcut key has to free it even when it was pressed with
// Ctrl.
HookEvent release(Instant at, KeyBinding k) {
  return {at, k, false, {}};
}

TEST(HotkeyCommandFilter, WantsByWatch) {
  const Cmd ptt_m =
      keys(M, {Shortcut{F8, {true, false, false}}, std::nullopt, Shortcut{X1, {}}, std::nullopt});
  const Cmd capture{Cmd::Capture{}};
  const Cmd capture_sc{Cmd::CaptureShortcut{}};
  // A Keys command wants releases too, since ending push-to-talk and re-arming a held shortcut
  // depend on them. Captures take presses alone and pass over Esc; the shortcut capture also skips
  // modifier keys, so holding Ctrl on the way to Ctrl+M is not taken as the shortcut.
  struct Case {
    const Cmd* watch;
    KeyBinding key;
    bool pressed;
    bool wanted;
  } cases[] = {
      {&ptt_m, M, true, true},
      {&ptt_m, M, false, true},
      {&ptt_m, F8, true, true},
      {&ptt_m, F8, false, true},  // modifiers do not matter
      {&ptt_m, X1, true, true},
      {&ptt_m, X2, true, false},
      {&ptt_m, command_key('N'), true, false},
      {&capture, ESC, true, false},
      {&capture, LCTRL, true, true},
      {&capture, CTRL, true, true},
      {&capture, MIDDLE, true, true},
      {&capture, X2, true, true},
      {&capture, M, false, false},
      {&capture_sc, ESC, true, false},
      {&capture_sc, CTRL, true, false},
      {&capture_sc, SHIFT, true, false},
      {&capture_sc, command_key(18), true, false},
      {&capture_sc, LCTRL, true, false},
      {&capture_sc, RALT, true, false},
      {&capture_sc, command_key(160), true, false},
      {&capture_sc, M, true, true},
      {&capture_sc, command_key(91), true, true},  // the Windows key is not one of the ten
      {&capture_sc, X1, true, true},
      {&capture_sc, M, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.watch->wants(c.key, c.pressed), c.wanted)
        << fmt::format("{} {} pressed={}", *c.watch, c.key, c.pressed);
}

TEST(HotkeyCommandFilter, HooksNeeded) {
  // Hooks is {keyboard, mouse}. A capture needs both since either device may answer; a Keys
  // command needs just those its bindings use, and none when nothing is bound.
  struct Case {
    Cmd watch;
    Cmd::Hooks hooks;
  } cases[] = {
      {Cmd{Cmd::Capture{}}, {true, true}},
      {Cmd{Cmd::CaptureShortcut{}}, {true, true}},
      {keys(M), {true, false}},
      {keys(X2), {false, true}},
      {keys(M, {std::nullopt, Shortcut{MIDDLE, {}}, std::nullopt, std::nullopt}), {true, true}},
      {keys(std::nullopt, {Shortcut{F8, {}}, std::nullopt, std::nullopt, std::nullopt}),
       {true, false}},
      {keys(std::nullopt), {false, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.watch.hooks_needed(), c.hooks) << fmt::format("{}", c.watch);
}

TEST(HotkeyCommandFilter, WatchFor) {
  const ShortcutSlots none{};
  const ShortcutSlots mute{Shortcut{M, {true, false, false}}, std::nullopt, std::nullopt,
                           std::nullopt};
  // A running capture wins over the configured bindings. With no capture and nothing bound there
  // is no command at all, not an empty Keys.
  EXPECT_EQ(watch_for(CaptureState::PushToTalk, M, mute), Cmd{Cmd::Capture{}});
  EXPECT_EQ(watch_for(CaptureState::Shortcut, std::nullopt, none), Cmd{Cmd::CaptureShortcut{}});
  EXPECT_EQ(watch_for(CaptureState::None, std::nullopt, none), std::nullopt);
  EXPECT_EQ(watch_for(CaptureState::None, F8, none), keys(F8));
  EXPECT_EQ(watch_for(CaptureState::None, std::nullopt, mute), keys(std::nullopt, mute));
}

TEST(HotkeyCommandFilter, IdentityCoversTheWholeValue) {
  const ShortcutSlots a{Shortcut{M, {true, false, false}}, std::nullopt, std::nullopt,
                        std::nullopt};
  // b differs from a in one modifier and c holds the same shortcut in another slot, so comparing
  // keys alone would not tell them apart.
  ShortcutSlots b = a;
  b[0]->mods.alt = true;
  ShortcutSlots c{};
  c[1] = a[0];
  const std::vector<Cmd> values = {keys(M, a),
                                   keys(M, b),
                                   keys(M, c),
                                   keys(F8, a),
                                   keys(std::nullopt, a),
                                   Cmd{Cmd::Capture{}},
                                   Cmd{Cmd::CaptureShortcut{}}};
  for (std::size_t i = 0; i < values.size(); ++i)
    for (std::size_t j = 0; j < values.size(); ++j) {
      EXPECT_EQ(values[i] == values[j], i == j);
      EXPECT_EQ(fmt::format("{}", values[i]) == fmt::format("{}", values[j]), i == j);
      // Different values may share a hash in general; this asks that these seven do not.
      if (i != j)
        EXPECT_NE(std::hash<Cmd>{}(values[i]), std::hash<Cmd>{}(values[j])) << i << " " << j;
    }
}

using Outs = std::vector<bool>;

Outs outs(const PttState::Outputs& o) {
  return Outs(o.begin(), o.end());
}

TEST(HotkeyPttStep, Sequences) {
  struct Step {
    HookEvent event;
    Outs out;
  };
  // The tail lasts 150 ms: a release at 10 ms sets the deadline to 160 ms. A press at 159 ms still
  // cancels it without output, while one at 160 ms is late and yields false, then true. Were a
  // second release at 100 ms to move the deadline to 250 ms, the press at 160 ms would yield
  // nothing.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool on_after;
  } cases[] = {
      {"press, repeats, release arms the tail",
       {{press(T0, M), {true}},
        {press(T0 + 30ms, M), {}},
        {press(T0 + 60ms, M), {}},
        {release(T0 + 100ms, M), {}}},
       true},
      {"re-press within the tail cancels it",
       {{press(T0, M), {true}},
        {release(T0 + 10ms, M), {}},
        {press(T0 + 159ms, M), {}},
        {release(T0 + 400ms, M), {}},
        {press(T0 + 549ms, M), {}}},
       true},
      {"a late press after the deadline gives false then true",
       {{press(T0, M), {true}}, {release(T0 + 10ms, M), {}}, {press(T0 + 160ms, M), {false, true}}},
       true},
      {"a second release keeps the earlier deadline",
       {{press(T0, M), {true}},
        {release(T0 + 10ms, M), {}},
        {release(T0 + 100ms, M), {}},
        {press(T0 + 160ms, M), {false, true}}},
       true},
      {"a release after the deadline ends it and arms nothing",
       {{press(T0, M), {true}}, {release(T0 + 10ms, M), {}}, {release(T0 + 500ms, M), {false}}},
       false},
      {"a release while off does nothing", {{release(T0, M), {}}}, false},
  };
  for (const auto& c : cases) {
    PttState st;
    // expire() is not called here, so step() has to end an overdue tail itself before it handles
    // the event.
    for (const auto& s : c.steps) EXPECT_EQ(outs(st.step(s.event)), s.out) << c.name;
    EXPECT_EQ(st.on, c.on_after) << c.name;
  }
}

TEST(HotkeyPttStep, ExpireAtTheDeadline) {
  PttState st;
  st.step(press(T0, M));
  EXPECT_EQ(st.expire(T0 + 1s), std::nullopt);  // no deadline while held
  st.step(release(T0 + 1s, M));
  ASSERT_EQ(st.deadline, T0 + 1s + RELEASE_TAIL);
  EXPECT_EQ(st.expire(T0 + 1s + 149ms), std::nullopt);
  // An optional holding false, meaning push-to-talk just went off; nullopt would mean nothing
  // changed. The deadline itself already counts as past.
  EXPECT_EQ(st.expire(T0 + 1s + 150ms), false);
  EXPECT_FALSE(st.on);
  EXPECT_EQ(st.deadline, std::nullopt);
  EXPECT_EQ(st.expire(T0 + 2s), std::nullopt);
}

TEST(HotkeyMatchShortcut, Sequences) {
  const Mods none{}, ctrl{true, false, false}, shift{false, true, false}, alt{false, false, true};
  // F8 mutes, Ctrl+F8 deafens, X1 with Alt leaves.
  const Cmd watch =
      keys(std::nullopt, {Shortcut{F8, none}, Shortcut{F8, ctrl}, Shortcut{X1, alt}, std::nullopt});
  using A = std::optional<ShortcutAction>;
  const A mute = ShortcutAction::ToggleMute, deafen = ShortcutAction::ToggleDeafen,
          leave = ShortcutAction::LeaveVoice;
  struct Step {
    HookEvent event;
    A fired;
  };
  // Holding is tracked by key, whatever the modifiers: F8 pressed with Shift fires nothing but
  // counts as held, so adding Ctrl does not fire either until F8 has been released.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"held fires once, again after release",
       {{press(T0, F8), mute},
        {press(T0, F8), {}},
        {press(T0, F8), {}},
        {release(T0, F8), {}},
        {press(T0, F8), mute}}},
      {"the slot whose modifiers match", {{press(T0, F8, ctrl), deafen}, {release(T0, F8), {}}}},
      {"wrong modifiers fire nothing and hold the key",
       {{press(T0, F8, shift), {}},
        {press(T0, F8, ctrl), {}},
        {release(T0, F8), {}},
        {press(T0, F8, ctrl), deafen}}},
      {"mouse button with its modifier", {{press(T0, X1, alt), leave}, {press(T0, X1), {}}}},
      {"unbound keys and releases", {{press(T0, M), {}}, {release(T0, F8), {}}}},
  };
  for (const auto& c : cases) {
    HeldKeys held{};
    for (const auto& s : c.steps)
      EXPECT_EQ(match_shortcut(held, watch, s.event), s.fired) << c.name;
  }
  HeldKeys held{};
  EXPECT_EQ(match_shortcut(held, Cmd{Cmd::Capture{}}, press(T0, F8)), std::nullopt);
}

std::vector<HotkeyEvent> run(StreamRules& rules, const std::vector<HookEvent>& events) {
  std::vector<HotkeyEvent> out;
  for (const auto& e : events) rules.on_event(e, [&](HotkeyEvent h) { out.push_back(h); });
  return out;
}

HotkeyEvent ptt_event(bool held) {
  return {HotkeyEvent::PushToTalk{held}};
}

TEST(HotkeyStreamRules, ShortcutFirstThenPushToTalk) {
  StreamRules rules(keys(F8, {Shortcut{F8, {}}, std::nullopt, std::nullopt, std::nullopt}));
  // The repeat at 30 ms is silent. The release at 50 ms reports nothing either, but arms the tail,
  // which ends at 50 + 150 = 200 ms.
  EXPECT_EQ(run(rules, {press(T0, F8), press(T0 + 30ms, F8), release(T0 + 50ms, F8)}),
            (std::vector<HotkeyEvent>{{HotkeyEvent::ShortcutPressed{ShortcutAction::ToggleMute}},
                                      ptt_event(true)}));
  EXPECT_EQ(rules.deadline(), T0 + 200ms);
  std::vector<HotkeyEvent> out;
  // Without a further event the tail ends through on_timer(), which does nothing 1 ms before the
  // deadline.
  rules.on_timer(T0 + 199ms, [&](HotkeyEvent h) { out.push_back(h); });
  EXPECT_TRUE(out.empty());
  rules.on_timer(T0 + 200ms, [&](HotkeyEvent h) { out.push_back(h); });
  EXPECT_EQ(out, std::vector<HotkeyEvent>{ptt_event(false)});
}

TEST(HotkeyStreamRules, Captures) {
  StreamRules capture(Cmd{Cmd::Capture{}});
  // A capture does not stop after its first result: later presses are reported too, and the
  // release is dropped.
  EXPECT_EQ(run(capture, {press(T0, LCTRL), release(T0, LCTRL), press(T0, MIDDLE), press(T0, M)}),
            (std::vector<HotkeyEvent>{{HotkeyEvent::Captured{LCTRL}},
                                      {HotkeyEvent::Captured{MIDDLE}},
                                      {HotkeyEvent::Captured{M}}}));
  StreamRules sc(Cmd{Cmd::CaptureShortcut{}});
  const Mods cs{true, true, false};
  // Ctrl, Shift and Esc presses give nothing even with modifiers set. The modifiers come from the
  // event of the final key, so M with cs becomes Ctrl+Shift+M.
  EXPECT_EQ(
      run(sc, {press(T0, CTRL, {true, false, false}), press(T0, SHIFT, cs), press(T0, ESC, cs),
               press(T0, M, cs), release(T0, M), press(T0, X2, {false, false, true})}),
      (std::vector<HotkeyEvent>{
          {HotkeyEvent::CapturedShortcut{Shortcut{M, cs}}},
          {HotkeyEvent::CapturedShortcut{Shortcut{X2, {false, false, true}}}}}));
}

}  // namespace
}  // namespace zarnu::hotkey
