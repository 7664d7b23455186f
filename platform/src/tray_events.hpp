// The sending side of the process-wide tray event queues, for the facility forms.
#pragma once

#include "platform/tray_icon.hpp"

namespace platform::tray {

// Thread-safe; an event beyond MAX_QUEUED_EVENTS is dropped.
void push_menu_event(MenuEvent event);
void push_icon_event(IconEvent event);

// Empties both queues.
void clear_events();

}  // namespace platform::tray
