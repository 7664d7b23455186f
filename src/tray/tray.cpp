/*
 * Builds the icon's picture, tooltip and menu, hands them to a platform facility, and wraps the
 * resulting icon in a Tray. After that nothing is pushed to the program: poll_actions has to be
 * called to turn waiting platform events into actions.
 */
#include "tray/tray.hpp"

#include "log/log.hpp"
#include "tray/icon.hpp"

namespace zarnu::tray {

namespace pt = platform::tray;

namespace {

// The menu, top to bottom.
std::vector<pt::MenuEntry> menu_entries(bool close_to_tray) {
  return {
      {.kind = pt::EntryKind::Item, .id = std::string(SHOW_ID), .text = std::string(SHOW_TEXT)},
      {.kind = pt::EntryKind::Check,
       .id = std::string(CLOSE_TO_TRAY_ID),
       .text = std::string(CLOSE_TO_TRAY_TEXT),
       .checked = close_to_tray},
      {.kind = pt::EntryKind::Separator},
      {.kind = pt::EntryKind::Item, .id = std::string(QUIT_ID), .text = std::string(QUIT_TEXT)},
  };
}

}  // namespace

std::expected<Tray, std::string> Tray::create(bool close_to_tray) {
  return create(close_to_tray, pt::system_facility());
}

std::expected<Tray, std::string> Tray::create(bool close_to_tray, pt::Facility& facility) {
  // Filled field by field: g++ 12 at -O2 took the picture's bytes for uninitialised when
  // they were moved into a designated initialiser.
  pt::IconContent content;
  content.tooltip = std::string(INITIAL_TOOLTIP);
  content.image.width = ICON_SIZE;
  content.image.height = ICON_SIZE;
  content.image.rgba = draw_icon(ICON_SIZE);
  content.menu = menu_entries(close_to_tray);
  auto icon = facility.create(content);
  // Only the message of the platform's error reaches the caller, and no Tray exists then.
  if (!icon) return std::unexpected(std::move(icon.error().message));
  return Tray(std::move(*icon));
}

// Empties the menu events first, then the icon events, so the actions are grouped by source and
// not in the order the user made them. A menu event whose id matches none of the three adds no
// action.
std::vector<TrayAction> Tray::poll_actions() {
  std::vector<TrayAction> actions;
  while (auto event = pt::try_recv_menu_event()) {
    if (event->id == show_id_) {
      actions.push_back({TrayAction::Show{}});
    } else if (event->id == quit_id_) {
      actions.push_back({TrayAction::Quit{}});
    } else if (event->id == close_to_tray_id_) {
      // The platform has toggled the mark already.
      const bool checked = icon_->checked(close_to_tray_id_).value_or(false);
      actions.push_back({TrayAction::CloseToTray{checked}});
    }
  }
  while (auto event = pt::try_recv_icon_event()) {
    using Kind = pt::IconEvent::Kind;
    if (event->button != pt::MouseButton::Left) continue;
    const bool released_click = event->kind == Kind::Click && event->state == pt::ButtonState::Up;
    // A left click counts on release, so its press adds nothing. Each matching event adds its own
    // Show, so one call can return several.
    if (released_click || event->kind == Kind::DoubleClick) actions.push_back({TrayAction::Show{}});
  }
  return actions;
}

void Tray::set_tooltip(std::string_view text) {
  // A failed tooltip change is only logged at debug level; the caller is not told.
  if (auto set = icon_->set_tooltip(text); !set)
    log::debug(TARGET, "tray tooltip", {{"error", set.error().message}});
}

void Tray::set_close_to_tray(bool checked) {
  icon_->set_checked(close_to_tray_id_, checked);
}

}  // namespace zarnu::tray
