// The window's events, the close rule, the keyboard rules of the main window and the UI
// scale keys.
#include <cmath>
#include <utility>

#include <toolkit/window.hpp>

#include "app/app.hpp"
#include "app/handlers.hpp"
#include "app/keys.hpp"
#include "app/ui_scale.hpp"
#include "log/log.hpp"

namespace zarnu::app {

namespace {

// The user's newest message in the channel.
std::optional<MessageId> newest_own_message(const Session& s, ChannelId channel) {
  // The scan runs from the back, so it relies on the messages being stored oldest first. A channel
  // without a store gives no id, just like one where the user has written nothing.
  const ChannelStore* store = s.directory.channel_store(channel);
  if (store == nullptr) return std::nullopt;
  for (auto it = store->messages.rbegin(); it != store->messages.rend(); ++it)
    if (it->author_id == s.directory.me.id) return it->id;
  return std::nullopt;
}

}  // namespace

// Decides between hiding and exiting, for the system's close request and the title bar's button
// alike. Hiding needs both the setting and an existing tray; if either is missing, the app exits.
// Both ways switch monitor_on off first, so it does not stay on behind a hidden window.
Task App::close_requested(toolkit::WindowId window) {
  Session* s = session();
  if (!config.close_to_tray || !tray) {
    if (s != nullptr) s->call.monitor_on = false;
    return Task::exit();
  }
  log::info(TARGET, "window hidden to the tray");
  hidden_to_tray = true;
  if (s != nullptr) s->call.monitor_on = false;
  return toolkit::window::set_mode<AppMsg>(window, toolkit::WindowMode::Hidden);
}

// An odd redraw count shifts the red channel by 0.0001, so each step of the counter yields a style
// that differs from the one before, though the eye cannot tell. The shift goes towards the middle
// of the range to stay within 0 to 1: 0.0 becomes 0.0001 and 1.0 becomes 0.9999.
AppStyle App::app_style() const {
  const toolkit::Palette& palette = theme.palette();
  AppStyle style{palette.background, palette.text};
  if (redraw % 2 == 1) style.background.r += style.background.r < 0.5f ? 0.0001f : -0.0001f;
  return style;
}

// Reads the scale from config, so a new scale must be stored there before this is called.
Task App::apply_window_minimum() {
  const ui_scale::WindowSize min = ui_scale::min_window_size(config.ui_scale);
  log::info(TARGET, "window minimum follows the ui scale (window-logical px)",
            {{"ui_scale", ui_scale::percent_text(config.ui_scale)},
             {"min_width", std::to_string(static_cast<int>(min.width))},
             {"min_height", std::to_string(static_cast<int>(min.height))}});
  // The minimum is captured by value because the callback can run after this function has
  // returned.
  return window_task([min](toolkit::WindowId id) {
    return toolkit::window::set_min_size<AppMsg>(id, toolkit::Size{min.width, min.height});
  });
}

Task App::on_window_event(const toolkit::Event& event, toolkit::WindowId window) {
  return std::visit(
      Overloaded{
          [&](const toolkit::WindowOpened&) -> Task {
            // CloseClicked needs this id and does nothing until it is known.
            window_id = window;
            return {};
          },
          [&](const toolkit::WindowResized&) -> Task {
            // A resize may have come from maximizing or restoring by some other way than the title
            // bar button, so the state is asked for again. The answer returns as MaximizedKnown,
            // which on_window stores.
            return toolkit::window::is_maximized<AppMsg>(
                window, [](const bool& max) { return AppMsg::MaximizedKnown{max}; });
          },
          [&](const toolkit::WindowCloseRequested&) -> Task { return close_requested(window); },
          [&](const toolkit::WindowFocused&) -> Task {
            log::debug(TARGET, "window focused");
            focused = true;
            return {};
          },
          [&](const toolkit::WindowUnfocused&) -> Task {
            log::debug(TARGET, "window unfocused");
            focused = false;
            return {};
          },
          [&](const toolkit::FileHovered&) -> Task {
            if (Session* s = session()) s->chat.file_hovering = true;
            return {};
          },
          [&](const toolkit::FilesHoveredLeft&) -> Task {
            if (Session* s = session()) s->chat.file_hovering = false;
            return {};
          },
          [&](const toolkit::FileDropped& d) -> Task {
            return on_file_dropped(std::filesystem::path(d.path));
          },
          // The widgets take the input; the window's place is the toolkit's.
          [&](const toolkit::CursorMoved&) -> Task { return {}; },
          [&](const toolkit::CursorLeft&) -> Task { return {}; },
          [&](const toolkit::ButtonPressed&) -> Task { return {}; },
          [&](const toolkit::ButtonReleased&) -> Task { return {}; },
          [&](const toolkit::WheelScrolled&) -> Task { return {}; },
          [&](const toolkit::KeyPressed&) -> Task { return {}; },
          [&](const toolkit::KeyReleased&) -> Task { return {}; },
          [&](const toolkit::ModifiersChanged&) -> Task { return {}; },
          [&](const toolkit::InputMethod&) -> Task { return {}; },
          [&](const toolkit::RedrawRequested&) -> Task { return {}; },
          [&](const toolkit::WindowMoved&) -> Task { return {}; },
      },
      event);
}

// The numbered rules are tried from top to bottom and the first one that returns uses up the key,
// so their order is their precedence. Events other than key presses, and keys pressed without a
// session, do nothing.
Task App::on_key(const toolkit::Event& event) {
  Session* s = session();
  if (s == nullptr) return {};
  const auto* press = std::get_if<toolkit::KeyPressed>(&event);
  if (press == nullptr) return {};
  using toolkit::Key;

  // 1: while a voice message is recorded, Escape throws it away and Enter sends it.
  if (s->voice_note.voice_notes.recording()) {
    // Other keys go on to the rules below, where rule 5 checks for a recording again so that typed
    // letters do not reach the composer meanwhile.
    if (press->key == Key::Escape) return handle(AppMsg::RecordCancel{});
    if (press->key == Key::Enter) return handle(AppMsg::RecordSend{});
  }

  // 2: Escape, by precedence.
  if (press->key == Key::Escape) {
    // Each press closes one thing. With the friend menu open during an edit, the first Escape
    // closes the menu and the second cancels the edit.
    if (s->settings.key_capture != CAPTURE_NONE) {
      s->settings.key_capture = CAPTURE_NONE;
      return {};
    }
    if (s->call.friend_menu.open()) {
      s->call.friend_menu = FriendMenu{};
      return {};
    }
    // The page is checked so that a picker left open in the chat does not swallow an Escape
    // pressed on another page; rule 6 can then still use it.
    if (s->chat.emoji_picker_open && s->page == Page::Chat) {
      s->chat.emoji_picker_open = false;
      return {};
    }
    if (s->chat.edit) return handle(AppMsg::CancelEdit{});
    if (s->chat.delete_pending) {
      s->chat.delete_pending.reset();
      return {};
    }
  }

  const toolkit::Modifiers m = press->modifiers;
  // 3: Up in an empty composer edits the newest own message.
  if (press->key == Key::Up && !m.shift && !m.control && !m.alt && !m.logo &&
      s->page == Page::Chat && s->chat.composer.empty() && !s->chat.edit &&
      s->directory.current_channel && s->directory.message_edits) {
    // Needs an unmodified Up, no running edit and message_edits set. When no own message is found,
    // the key is used up without effect.
    if (auto id = newest_own_message(*s, *s->directory.current_channel))
      return handle(AppMsg::EditMessage{*id});
    return {};
  }
  // 4: Tab moves the focus.
  if (press->key == Key::Tab && !m.control && !m.alt && !m.logo)
    return m.shift ? Task::focus_previous() : Task::focus_next();
  // 5: typing goes to the composer.
  if (s->page == Page::Chat && s->settings.key_capture == CAPTURE_NONE &&
      !s->chat.emoji_picker_open && !s->voice_note.voice_notes.recording() &&
      s->directory.current_channel) {
    // The typed text is added to the end of the composer here, so the first character is not lost,
    // and the focus then moves there for the ones that follow.
    if (auto typed = keys::typed_text(event)) {
      s->chat.composer += *typed;
      return focus_composer();
    }
  }
  // 6: Escape elsewhere goes back to the chat.
  if (press->key == Key::Escape && s->page != Page::Chat) return back_to_chat();
  return {};
}

// Handles one step of the UI scale: work out the new value, store it, save it and adapt the
// window's minimum size.
Task App::on_ui_scale_key(std::uint8_t step) {
  const float old_scale = config.ui_scale;
  const float new_scale = ui_scale::step(old_scale, step);
  // When the step leaves the scale as it was, nothing is saved and the window is not touched.
  if (new_scale == old_scale) return {};
  // Set first, because both the save and apply_window_minimum read the scale from config.
  config.ui_scale = new_scale;
  config::Config::save(config, *services.store);
  return apply_window_minimum();
}

// The window, its title bar, keys and the tray.
Task App::on_window(window::Msg msg) {
  // The title bar's drag, minimize, maximize, menu and resize go through window_task, which hands
  // the window id to the callback. Closing uses the stored window_id instead, since
  // close_requested needs it directly.
  return std::visit(
      Overloaded{
          [&](AppMsg::Window m) -> Task { return on_window_event(m.event, m.window); },
          [&](AppMsg::WindowFound m) -> Task {
            // An id already stored by WindowOpened is kept. If the search found no window, there
            // is nothing to query and the handler stops.
            if (!window_id) window_id = m.window;
            if (!m.window) return {};
            return toolkit::window::is_maximized<AppMsg>(
                *m.window, [](const bool& max) { return AppMsg::MaximizedKnown{max}; });
          },
          [&](AppMsg::TitleBarDragged) -> Task {
            return window_task([](auto id) { return toolkit::window::drag<AppMsg>(id); });
          },
          [&](AppMsg::MinimizeClicked) -> Task {
            return window_task([](auto id) { return toolkit::window::minimize<AppMsg>(id, true); });
          },
          [&](AppMsg::MaximizeClicked) -> Task {
            return window_task([](auto id) {
              // The maximized flag is not flipped here; the query's answer sets it, so it follows
              // what the window reports.
              return Task::batch({toolkit::window::toggle_maximize<AppMsg>(id),
                                  toolkit::window::is_maximized<AppMsg>(id, [](const bool& max) {
                                    return AppMsg::MaximizedKnown{max};
                                  })});
            });
          },
          [&](AppMsg::CloseClicked) -> Task {
            if (!window_id) return {};
            return close_requested(*window_id);
          },
          [&](AppMsg::TitleBarMenu) -> Task {
            return window_task(
                [](auto id) { return toolkit::window::show_system_menu<AppMsg>(id); });
          },
          [&](AppMsg::ResizeDragged m) -> Task {
            // The cast does not check its value, so only 0 to 7 are let through; 8 or more is
            // dropped.
            if (m.direction > 7) return {};
            const auto edge = static_cast<toolkit::ResizeEdge>(m.direction);
            return window_task(
                [edge](auto id) { return toolkit::window::drag_resize<AppMsg>(id, edge); });
          },
          [&](AppMsg::MaximizedKnown m) -> Task {
            maximized = m.maximized;
            return {};
          },
          [&](AppMsg::SidebarToggled) -> Task {
            // Sends 0 when the sidebar is a rail and 1 otherwise, which toggles it. The change
            // goes through on_setting_changed instead of being written to config here.
            const bool rail = config.sidebar == config::Sidebar::Rail;
            return on_setting_changed(
                SettingChange{SettingChange::Sidebar{std::uint8_t(rail ? 0 : 1)}});
          },
          [&](AppMsg::Redraw) -> Task {
            // Only the parity matters: app_style turns it into the tiny colour change.
            ++redraw;
            return {};
          },
          [&](AppMsg::TrayTick) -> Task { return on_tray_tick(); },
          [&](AppMsg::OutsideRequest m) -> Task { return on_outside_request(m.kind); },
          [&](AppMsg::Key m) -> Task { return on_key(m.event); },
          [&](AppMsg::UiScaleKey m) -> Task { return on_ui_scale_key(m.step); },
          [&](AppMsg::ListScrolled m) -> Task {
            if (Session* s = session()) {
              ListWindow& window = m.list == AppMsg::ListScrolled::List::Members
                                       ? s->chat.members_window
                                       : s->chat.channels_window;
              // Stores the scroll offset and the visible height, in that order. Any list other
              // than Members counts as the channel list.
              window = {m.viewport.absolute_offset.y, m.viewport.bounds.height};
            }
            return {};
          },
          [&](AppMsg::Hotkey m) -> Task { return on_hotkey(std::move(m.event)); },
      },
      std::move(msg.value));
}

}  // namespace zarnu::app
