/*
 * Draws the window's own decorations and turns presses on them into `AppMsg` values; moving,
 * resizing and closing are left to whoever handles those messages. `title_bar` sets a wide drag
 * area beside the window buttons, and `window_frame` stacks a ring of invisible grab areas with
 * the outlined content. Each area comes from `grab`, which ties one direction to both its message
 * and its cursor. No state is kept here, so both functions must be given the current `maximized`
 * value whenever the window is drawn.
 */
#include "ui/shell/frame.hpp"

#include <cstdint>
#include <utility>

#include "ui/theme/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace zarnu::ui::shell {

namespace {

using app::AppMsg;
using Element = toolkit::Element<AppMsg>;
using toolkit::CursorShape;
using toolkit::Fill;
using toolkit::Fixed;

// Thickness of the ring and side length of its corners. The outline takes only 1 px, so the ring
// reaches 5 px over the content.
constexpr float GRAB = 6;

// Resize directions as `AppMsg::ResizeDragged` carries them.
enum : std::uint8_t { NORTH, SOUTH, EAST, WEST, NORTH_EAST, NORTH_WEST, SOUTH_EAST, SOUTH_WEST };

// Opposite directions share a shape, since the cursor shows an axis and not a side. The default
// stands for the remaining diagonal, NORTH_WEST and SOUTH_EAST.
CursorShape cursor_of(std::uint8_t direction) {
  switch (direction) {
    case NORTH:
    case SOUTH:
      return CursorShape::ResizeVertical;
    case EAST:
    case WEST:
      return CursorShape::ResizeHorizontal;
    case NORTH_EAST:
    case SOUTH_WEST:
      return CursorShape::ResizeNeSw;
    default:
      return CursorShape::ResizeNwSe;
  }
}

// The `Space` draws nothing and only gives the mouse area its size. The message goes out on the
// press, so the drag can begin while the button is still down.
Element grab(std::uint8_t direction, toolkit::Length width, toolkit::Length height) {
  return toolkit::mouse_area<AppMsg>(toolkit::Space(width, height))
      .on_press(AppMsg::ResizeDragged{direction})
      .cursor(cursor_of(direction));
}

}  // namespace

Element title_bar(std::string title, bool maximized) {
  auto label =
      toolkit::row(widgets::icon(widgets::icons::AUDIO_LINES).size(12).color(theme::ACCENT),
                   toolkit::text(std::move(title)).size(12).color(theme::MUTED))
          .spacing(8)
          .align_items(toolkit::Align::Center);
  // Filling both directions makes the whole bar up to the buttons react, not just the label. A
  // double click sends the same message as the maximise button.
  auto drag_area = toolkit::mouse_area<AppMsg>(toolkit::container(label)
                                                   .width(Fill)
                                                   .height(Fill)
                                                   .padding({0, 12})
                                                   .align_x(toolkit::Align::Start)
                                                   .align_y(toolkit::Align::Center))
                       .on_press(AppMsg::TitleBarDragged{})
                       .on_double_click(AppMsg::MaximizeClicked{})
                       .on_right_press(AppMsg::TitleBarMenu{});
  // The middle button sends `MaximizeClicked` in both states and only its icon changes, so the
  // receiver has to tell maximising from restoring.
  auto bar = toolkit::row<AppMsg>(
                 {drag_area,
                  widgets::window_button(widgets::icons::MINUS, AppMsg::MinimizeClicked{}, false),
                  widgets::window_button(maximized ? widgets::icons::COPY : widgets::icons::SQUARE,
                                         AppMsg::MaximizeClicked{}, false),
                  widgets::window_button(widgets::icons::X, AppMsg::CloseClicked{}, true)})
                 .height(Fixed(32))
                 .width(Fill);
  return toolkit::container(bar).width(Fill).style(theme::panel());
}

Element window_frame(Element content, bool maximized) {
  // A maximised window gets neither outline nor grab areas, so its content reaches the very edge.
  if (maximized) return content;
  auto outline = toolkit::container(content).width(Fill).height(Fill).padding(1).style(
      theme::window_outline());
  // The corners are fixed and the edge between them takes the rest: at a width of 800 the north
  // strip is 788 wide. The bottom row is built the same way.
  auto top =
      toolkit::row(grab(NORTH_WEST, Fixed(GRAB), Fixed(GRAB)), grab(NORTH, Fill, Fixed(GRAB)),
                   grab(NORTH_EAST, Fixed(GRAB), Fixed(GRAB)))
          .width(Fill);
  // The centre is a bare `Space` with no mouse area, there to push the side strips to the edges.
  auto middle = toolkit::row<AppMsg>({grab(WEST, Fixed(GRAB), Fill), toolkit::Space(Fill, Fill),
                                      grab(EAST, Fixed(GRAB), Fill)})
                    .width(Fill)
                    .height(Fill);
  auto bottom =
      toolkit::row(grab(SOUTH_WEST, Fixed(GRAB), Fixed(GRAB)), grab(SOUTH, Fill, Fixed(GRAB)),
                   grab(SOUTH_EAST, Fixed(GRAB), Fixed(GRAB)))
          .width(Fill);
  auto grabs = toolkit::column(top, middle, bottom).width(Fill).height(Fill);
  // Both layers fill the window, so the ring lines up with the outline. The ring comes second,
  // over the content it overlaps.
  return toolkit::stack(Element(outline), Element(grabs)).width(Fill).height(Fill);
}

}  // namespace zarnu::ui::shell
