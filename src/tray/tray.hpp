// The notification-area icon of the main client: the program icon with the menu "Show
// Zarnu", "Close button hides to tray" (a check item) and "Quit Zarnu". The main window
// creates it once at start, drains its actions from the 250 ms tick and keeps its tooltip
// current. Created and used on the GUI thread only.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/tray_icon.hpp"

namespace zarnu::tray {

inline constexpr std::string_view TARGET = "zarnu_client::tray";

inline constexpr std::string_view SHOW_ID = "show";
inline constexpr std::string_view CLOSE_TO_TRAY_ID = "close-to-tray";
inline constexpr std::string_view QUIT_ID = "quit";
inline constexpr std::string_view SHOW_TEXT = "Show Zarnu";
inline constexpr std::string_view CLOSE_TO_TRAY_TEXT = "Close button hides to tray";
inline constexpr std::string_view QUIT_TEXT = "Quit Zarnu";
inline constexpr std::string_view INITIAL_TOOLTIP = "Zarnu";

// What the tray asks of the main window.
struct TrayAction {
  // Show the main window and bring it to the front.
  struct Show {
    bool operator==(const Show&) const = default;
  };
  // The check item's new state.
  struct CloseToTray {
    bool enabled;
    bool operator==(const CloseToTray&) const = default;
  };
  // End the program.
  struct Quit {
    bool operator==(const Quit&) const = default;
  };
  std::variant<Show, CloseToTray, Quit> value;
  bool operator==(const TrayAction&) const = default;
};

class Tray {
 public:
  // Shows the icon in the system's notification area, the check item checked when
  // `close_to_tray` is set. The error is the failure's display text.
  static std::expected<Tray, std::string> create(bool close_to_tray);
  // The same on the given facility.
  static std::expected<Tray, std::string> create(bool close_to_tray,
                                                 platform::tray::Facility& facility);

  // The actions that arrived since the last call: those of the menu in order, then those
  // of the icon (a left click at its release, a left double click). Never waits.
  std::vector<TrayAction> poll_actions();

  // A failure is logged at DEBUG and otherwise ignored.
  void set_tooltip(std::string_view text);

  // Sets the check item's mark, as when the setting is changed on the settings page.
  void set_close_to_tray(bool checked);

 private:
  explicit Tray(std::unique_ptr<platform::tray::TrayIcon> icon) : icon_(std::move(icon)) {}

  std::unique_ptr<platform::tray::TrayIcon> icon_;
  std::string show_id_{SHOW_ID};
  std::string quit_id_{QUIT_ID};
  std::string close_to_tray_id_{CLOSE_TO_TRAY_ID};
};

}  // namespace zarnu::tray
