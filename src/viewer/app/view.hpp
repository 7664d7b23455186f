// The viewer window's view, title and event mapping.
#pragma once

#include <optional>
#include <string>

#include <toolkit/element.hpp>
#include <toolkit/event.hpp>
#include <toolkit/geometry.hpp>

#include "viewer/app/state.hpp"

namespace zarnu::viewer::app {

inline const toolkit::Color WINDOW_BACKGROUND{14 / 255.0f, 16 / 255.0f, 19 / 255.0f, 1};

// The picture's box in a window of `window`: the picture's shape (16 × 9 without one)
// scaled to touch two opposite edges.
toolkit::Size picture_box(const DecodedFrame* picture, toolkit::Size window);

toolkit::Element<ViewerMsg> view(const ViewerApp& app);

// "Zarnu stream" before the hello; then the streamer's name, and " · " and the title when
// there is one.
std::string title(const ViewerApp& app);

// Escape pressed: leave fullscreen; a window event: the window-event message; otherwise none.
std::optional<ViewerMsg> map_event(const toolkit::Event& event, toolkit::WindowId window);

}  // namespace zarnu::viewer::app
