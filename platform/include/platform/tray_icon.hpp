// A notification-area icon with a context menu. Menu and icon events go into two
// process-wide queues that the owner drains without waiting.
//
// Threading: a Facility, and every TrayIcon it creates, is used only on the GUI thread
// (the thread that runs the Qt application on Linux); the Linux form asserts it. The
// event queues may be drained from any thread.
//
// On Linux the icon is a QSystemTrayIcon (a StatusNotifierItem with its menu exported
// over D-Bus, or an XEmbed tray icon); without a tray host or without a Qt application
// the system facility answers "not available".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::tray {

struct Error {
  std::string message;  // the display text
};

// Pixels row by row, 4 bytes each (R, G, B, A; alpha not premultiplied).
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

enum class EntryKind : std::uint8_t { Item, Check, Separator };

// Texts are shown as they are: no accelerator or mnemonic is derived from them.
struct MenuEntry {
  EntryKind kind = EntryKind::Item;
  std::string id{};  // unique and not empty for items and check items; empty for separators
  std::string text{};
  bool enabled = true;
  bool checked = false;  // check items only
};

struct IconContent {
  std::string tooltip;
  Image image;
  std::vector<MenuEntry> menu;  // top to bottom
};

// A menu entry was chosen. A check item's mark is toggled before the event is queued.
struct MenuEvent {
  std::string id;
};

enum class MouseButton : std::uint8_t { Left, Right, Middle };
enum class ButtonState : std::uint8_t { Down, Up };

struct IconEvent {
  enum class Kind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;  // Click and DoubleClick
  ButtonState state = ButtonState::Up;     // Click
  bool operator==(const IconEvent&) const = default;
};

// Each queue keeps at most this many events; later ones are dropped until it is drained.
inline constexpr std::size_t MAX_QUEUED_EVENTS = 256;

// The oldest queued event, or none; never waits.
std::optional<MenuEvent> try_recv_menu_event();
std::optional<IconEvent> try_recv_icon_event();

// The icon in the notification area; removed when destroyed.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::expected<void, Error> set_tooltip(std::string_view text) = 0;
  // Sets the mark of the check item `id`; other ids are ignored.
  virtual void set_checked(std::string_view id, bool checked) = 0;
  // The current mark of the check item `id`; none for other ids.
  virtual std::optional<bool> checked(std::string_view id) const = 0;
};

class Facility {
 public:
  virtual ~Facility() = default;
  // Shows the icon with its menu. Refuses what `check_content` refuses; on failure
  // nothing is left behind.
  virtual std::expected<std::unique_ptr<TrayIcon>, Error> create(const IconContent& content) = 0;
};

// The checks every facility makes before it builds anything, in this order: items and
// check items have a text and a unique non-empty id, separators neither; the image is not
// empty and holds width × height × 4 bytes.
std::expected<void, Error> check_content(const IconContent& content);

// The system's notification area.
Facility& system_facility();

// Makes this process's Qt application one the notification area can use (its menu is a
// widget), when none exists yet. Call on the GUI thread before the GUI toolkit starts, and
// only with a display.
void prepare_application();

}  // namespace platform::tray
