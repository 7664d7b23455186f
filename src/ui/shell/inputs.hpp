// The records of the window's panes, built from the session: the sidebar's, the members
// column's and the shown page's, among them the settings page's live values and the share
// picker's call, encoders and picker.
#pragma once

#include <optional>

#include "app/update_state.hpp"
#include "ui/settings/settings.hpp"
#include "ui/shell/layout.hpp"
#include "ui/shell/share_picker.hpp"
#include "app/session_fwd.hpp"


namespace zarnu::ui::shell {

// Every pane's record, the shown page's with what only it reads: the update's version line
// for the settings page, the changelog for What's new.
LayoutInput layout_input(const app::Session& session, const app::UpdateState& update,
                         WhatsNewInputs whats_new);
// The page `session.page` names; a bare panel for the share picker while it is closed.
PageInput page_input(const app::Session& session, const app::UpdateState& update,
                     WhatsNewInputs whats_new);

// What the settings page reads beyond its state and the settings: the call's links, the
// microphone's reports and the version line.
settings::PageInputs settings_inputs(const app::Session& session, const app::UpdateState& update);

// The voice channel's name, the others in it by name, and whether AV1 can be used.
ShareInput share_input(const app::Session& session);
// The open picker with the encoder's label; none while the picker is closed.
std::optional<SharePickerState> share_picker_state(const app::Session& session);

}  // namespace zarnu::ui::shell
