// The global keys: the hook's state, push to talk, captured keys and fired shortcuts.
#include "app/app.hpp"
#include "app/handlers.hpp"
#include "hotkey/bindings.hpp"
#include "log/log.hpp"

namespace zarnu::app {

// The voice state takes the change and returns outputs; they take effect only through
// apply_voice_outputs. Muting and deafening below follow the same two steps.
Task App::on_push_to_talk(bool held) {
  Session* s = session();
  if (s == nullptr) return {};
  log::debug(TARGET, "push-to-talk key", {{"held", held ? "true" : "false"}});
  s->apply_voice_outputs(s->call.voice.set_push_held(held));
  return {};
}

Task App::toggle_mute() {
  Session* s = session();
  if (s == nullptr) return {};
  s->apply_voice_outputs(s->call.voice.toggle_mute());
  return {};
}

Task App::toggle_deafen() {
  Session* s = session();
  if (s == nullptr) return {};
  // Reads the current state and sets its opposite, so each press flips it.
  s->apply_voice_outputs(s->call.voice.set_deafened(!s->call.voice.audio().deafened));
  return {};
}

// The event is taken by value, which lets the cases below bind to it by reference and move its
// text out.
Task App::on_hotkey(HotkeyEvent event) {
  Session* s = session();
  if (s == nullptr) return {};
  using E = HotkeyEvent;
  return std::visit(
      Overloaded{
          [&](E::Installed) -> Task {
            s->settings.key_hook_text.reset();
            s->apply_voice_outputs(s->call.voice.set_push_ready(true));
            return {};
          },
          [&](E::Unavailable& e) -> Task {
            // Without the hook no key can arrive to finish a capture, so a waiting one is
            // cancelled.
            s->settings.key_capture = CAPTURE_NONE;
            s->settings.key_hook_text = std::move(e.reason);
            s->apply_voice_outputs(s->call.voice.set_push_ready(false));
            return {};
          },
          [&](E::PushToTalk e) -> Task { return on_push_to_talk(e.held); },
          [&](E::Captured& e) -> Task {
            // A key counts only while the push-to-talk capture is still waiting; one that arrives
            // after it ended changes nothing.
            if (s->settings.key_capture != CAPTURE_PUSH_TO_TALK) return {};
            s->settings.key_capture = CAPTURE_NONE;
            log::info(TARGET, "push-to-talk key set", {{"key", hotkey::key_name(e.key)}});
            return on_setting_changed(SettingChange{SettingChange::PushToTalkKey{e.key}});
          },
          [&](E::ShortcutPressed e) -> Task {
            const auto slot = static_cast<std::uint8_t>(e.action);
            log::info(TARGET, "shortcut", {{"action", std::to_string(slot)}});
            switch (e.action) {
              case config::ShortcutAction::ToggleMute:
                return toggle_mute();
              case config::ShortcutAction::ToggleDeafen:
                return toggle_deafen();
              case config::ShortcutAction::LeaveVoice:
                // Leaving goes through the general message handling, as the stream shortcut does,
                // rather than calling the voice state directly.
                return handle(AppMsg{AppMsg::LeaveVoice{}});
              case config::ShortcutAction::ToggleStream:
                // No stream of ours runs before the stream engine; once one does, this
                // stops it instead.
                return handle(AppMsg{AppMsg::StreamShortcut{}});
            }
            // Reached only by an action value outside the four cases.
            return {};
          },
          [&](E::CapturedShortcut& e) -> Task {
            // For shortcuts the capture value is itself the slot: with 2 waiting, the keys are
            // stored for slot 2. Anything above 3 means no shortcut is being captured.
            if (s->settings.key_capture > 3) return {};
            // Copied before the reset in the next line, which would otherwise lose the slot.
            const std::uint8_t slot = s->settings.key_capture;
            s->settings.key_capture = CAPTURE_NONE;
            log::info(TARGET, "shortcut set",
                      {{"shortcut", hotkey::shortcut_label(e.shortcut)},
                       {"action", std::to_string(slot)}});
            return on_setting_changed(SettingChange{
                SettingChange::Shortcut{slot, hotkey::to_config(e.shortcut)}});
          },
      },
      event.value);
}

}  // namespace zarnu::app
