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
  const ChannelStore* store = s.directory.channel_store(channel);
  if (store == nullptr) return std::nullopt;
  for (auto it = store->messages.rbegin(); it != store->messages.rend(); ++it)
    if (it->author_id == s.directory.me.id) return it->id;
  return std::nullopt;
}

}  // namespace

Task App::close_requested(toolkit::WindowId window) {
  Session* s = session();
  if (!config.close_to_tray || !tray) {
    if (s != nullptr) s->monitor_on = false;
    return Task::exit();
  }
  log::info(TARGET, "window hidden to the tray");
  hidden_to_tray = true;
  if (s != nullptr) s->monitor_on = false;
  return toolkit::window::set_mode<AppMsg>(window, toolkit::WindowMode::Hidden);
}

AppStyle App::app_style() const {
  const toolkit::Palette& palette = theme.palette();
  AppStyle style{palette.background, palette.text};
  if (redraw % 2 == 1) style.background.r += style.background.r < 0.5f ? 0.0001f : -0.0001f;
  return style;
}

Task App::apply_window_minimum() {
  const ui_scale::WindowSize min = ui_scale::min_window_size(config.ui_scale);
  log::info(TARGET, "window minimum follows the ui scale (window-logical px)",
            {{"ui_scale", ui_scale::percent_text(config.ui_scale)},
             {"min_width", std::to_string(static_cast<int>(min.width))},
             {"min_height", std::to_string(static_cast<int>(min.height))}});
  return window_task([min](toolkit::WindowId id) {
    return toolkit::window::set_min_size<AppMsg>(id, toolkit::Size{min.width, min.height});
  });
}

Task App::on_window_event(const toolkit::Event& event, toolkit::WindowId window) {
  return std::visit(
      Overloaded{
          [&](const toolkit::WindowOpened&) -> Task {
            window_id = window;
            return {};
          },
          [&](const toolkit::WindowResized&) -> Task {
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
            if (Session* s = session()) s->file_hovering = true;
            return {};
          },
          [&](const toolkit::FilesHoveredLeft&) -> Task {
            if (Session* s = session()) s->file_hovering = false;
            return {};
          },
          [&](const toolkit::FileDropped& d) -> Task {
            return on_file_dropped(std::filesystem::path(d.path));
          },
          [&](const auto&) -> Task { return {}; },
      },
      event);
}

Task App::on_key(const toolkit::Event& event) {
  Session* s = session();
  if (s == nullptr) return {};
  const auto* press = std::get_if<toolkit::KeyPressed>(&event);
  if (press == nullptr) return {};
  using toolkit::Key;

  // 1: while a voice message is recorded, Escape throws it away and Enter sends it.
  if (s->voice_notes.recording()) {
    if (press->key == Key::Escape) return handle(AppMsg::RecordCancel{});
    if (press->key == Key::Enter) return handle(AppMsg::RecordSend{});
  }

  // 2: Escape, by precedence.
  if (press->key == Key::Escape) {
    if (s->key_capture != CAPTURE_NONE) {
      s->key_capture = CAPTURE_NONE;
      return {};
    }
    if (s->friend_menu.open()) {
      s->friend_menu = FriendMenu{};
      return {};
    }
    if (s->emoji_picker_open && s->page == Page::Chat) {
      s->emoji_picker_open = false;
      return {};
    }
    if (s->edit) return handle(AppMsg::CancelEdit{});
    if (s->delete_pending) {
      s->delete_pending.reset();
      return {};
    }
  }

  const toolkit::Modifiers m = press->modifiers;
  // 3: Up in an empty composer edits the newest own message.
  if (press->key == Key::Up && !m.shift && !m.control && !m.alt && !m.logo &&
      s->page == Page::Chat && s->composer.empty() && !s->edit && s->directory.current_channel &&
      s->directory.message_edits) {
    if (auto id = newest_own_message(*s, *s->directory.current_channel))
      return handle(AppMsg::EditMessage{*id});
    return {};
  }
  // 4: Tab moves the focus.
  if (press->key == Key::Tab && !m.control && !m.alt && !m.logo)
    return m.shift ? Task::focus_previous() : Task::focus_next();
  // 5: typing goes to the composer.
  if (s->page == Page::Chat && s->key_capture == CAPTURE_NONE && !s->emoji_picker_open &&
      !s->voice_notes.recording() && s->directory.current_channel) {
    if (auto typed = keys::typed_text(event)) {
      s->composer += *typed;
      return focus_composer();
    }
  }
  // 6: Escape elsewhere goes back to the chat.
  if (press->key == Key::Escape && s->page != Page::Chat) return back_to_chat();
  return {};
}

Task App::on_ui_scale_key(std::uint8_t step) {
  const float old_scale = config.ui_scale;
  const float new_scale = ui_scale::step(old_scale, step);
  if (new_scale == old_scale) return {};
  config.ui_scale = new_scale;
  config::Config::save(config, *services.store);
  return apply_window_minimum();
}

}  // namespace zarnu::app
