// An element built at layout from the size it is given (width and height), filling its
// room: for content that depends on the height it is given (the message list, the sidebar).
#pragma once

#include <functional>

#include <toolkit/element.hpp>
#include <toolkit/widget.hpp>

#include "app/messages.hpp"

namespace zarnu::ui::widgets {

using BuildFromSize = std::function<toolkit::Element<app::AppMsg>(toolkit::Size)>;

toolkit::Element<app::AppMsg> sized_area(BuildFromSize build);

}  // namespace zarnu::ui::widgets
