// An element built at layout from the size it is given (width and height), filling its
// room: the message list needs the viewport's height to choose the rows it builds.
#pragma once

#include <functional>

#include <toolkit/element.hpp>
#include <toolkit/widget.hpp>

#include "app/messages.hpp"

namespace zarnu::ui::messages {

using BuildFromSize = std::function<toolkit::Element<app::AppMsg>(toolkit::Size)>;

toolkit::Element<app::AppMsg> sized_area(BuildFromSize build);

}  // namespace zarnu::ui::messages
