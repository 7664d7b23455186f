// The records of the shell's pages, built from the session: the settings page's state and
// live values, and the share picker's call, encoders and picker.
#pragma once

#include <optional>

#include "app/update_state.hpp"
#include "ui/settings/settings.hpp"
#include "ui/shell/share_picker.hpp"

namespace zarnu::app {
class Session;
}

namespace zarnu::ui::shell {

// What the settings page reads beyond its state and the settings: the call's links, the
// microphone's reports and the version line.
settings::PageInputs settings_inputs(const app::Session& session, const app::UpdateState& update);

// The voice channel's name, the others in it by name, and whether AV1 can be used.
ShareInput share_input(const app::Session& session);
// The open picker with the encoder's label; none while the picker is closed.
std::optional<SharePickerState> share_picker_state(const app::Session& session);

}  // namespace zarnu::ui::shell
