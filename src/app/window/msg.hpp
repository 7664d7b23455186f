// The window and the tray: window events and the title bar, keys and global shortcuts, the
// sidebar and list scrolls, the tray's tick and requests of another launch.
#pragma once

#include <cstdint>
#include <optional>

#include <toolkit/controls.hpp>
#include <toolkit/event.hpp>

#include "app/engine_seams.hpp"
#include "app/message_parts.hpp"

namespace zarnu::app::window {

struct Window {
  toolkit::Event event;
  toolkit::WindowId window;
};
struct WindowFound {
  std::optional<toolkit::WindowId> window;
};
struct TitleBarDragged : None {};
struct MinimizeClicked : None {};
struct MaximizeClicked : None {};
struct CloseClicked : None {};
struct TitleBarMenu : None {};
struct ResizeDragged {
  std::uint8_t direction = 0;
};
struct MaximizedKnown {
  bool maximized = false;
};
struct SidebarToggled : None {};
struct Redraw : None {};
struct TrayTick : None {};
// A show request of another launch, or a stop signal.
struct OutsideRequest {
  enum class Kind : std::uint8_t { Show, Stop } kind = Kind::Show;
};
struct Key {
  toolkit::Event event;
};
struct UiScaleKey {
  std::uint8_t step = 0;  // 0 larger, 1 smaller, other: back to 100 %
};
// The members column or the channel list scrolled.
struct ListScrolled {
  enum class List : std::uint8_t { Members, Channels } list = List::Members;
  toolkit::Viewport viewport;
};
struct Hotkey {
  HotkeyEvent event;
};

using Msg = FeatureMsg<Window, WindowFound, TitleBarDragged, MinimizeClicked, MaximizeClicked,
                       CloseClicked, TitleBarMenu, ResizeDragged, MaximizedKnown, SidebarToggled,
                       Redraw, TrayTick, OutsideRequest, Key, UiScaleKey, ListScrolled, Hotkey>;

}  // namespace zarnu::app::window
