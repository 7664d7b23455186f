// The main window's own frame: the 32 px title bar and, while not maximised, the 1 px
// outline with grab areas for resizing.
#pragma once

#include <string>

#include <toolkit/widgets.hpp>

#include "app/messages.hpp"

namespace zarnu::ui::shell {

toolkit::Element<app::AppMsg> title_bar(std::string title, bool maximized);

// The content inside the outline and grab areas; the content itself while maximised.
toolkit::Element<app::AppMsg> window_frame(toolkit::Element<app::AppMsg> content, bool maximized);

}  // namespace zarnu::ui::shell
