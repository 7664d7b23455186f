// The emoji views' inputs as the session holds them.
#pragma once

#include "ui/emoji/picker.hpp"
#include "app/session_fwd.hpp"


namespace zarnu::ui::emoji {

// The picker's search text and category.
PickerInput picker_input(const app::Session& session);

}  // namespace zarnu::ui::emoji
