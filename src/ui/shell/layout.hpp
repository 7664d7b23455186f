// The logged-in window's layout under the title bar: the sidebar (full or folded), the
// shown page, the members column when there is room, and the update banner above, each
// drawn from its record.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <variant>

#include <toolkit/widgets.hpp>

#include "app/state_names.hpp"
#include "app/messages.hpp"
#include "app/update_state.hpp"
#include "changelog/changelog.hpp"
#include "config/config.hpp"
#include "ui/chat/column.hpp"
#include "ui/members/members.hpp"
#include "ui/pages/profile.hpp"
#include "ui/pages/rail.hpp"
#include "ui/settings/settings.hpp"
#include "ui/shell/share_picker.hpp"
#include "ui/sidebar/sidebar.hpp"

namespace zarnu::ui::shell {

// The sizes the `rows` setting gives the side views.
struct RowMetrics {
  float voice_avatar = 32;
  float voice_ring = 3;
  float members_avatar = 28;
  float occupant_avatar = 22;
  bool operator==(const RowMetrics&) const = default;
};
RowMetrics row_metrics(config::RowSize rows);

// The members column shows from this content width on.
inline constexpr float MEMBERS_MIN_WIDTH = 980;

// What the What's new page is given.
struct WhatsNewInputs {
  std::span<const changelog::Entry> entries;
  std::string_view previous_version;
};

// The shown page with what it is drawn from.
struct SettingsPage {
  settings::PageState state;
  settings::PageInputs inputs;
};
struct SharePage {
  ShareInput input;
  SharePickerState picker;
};
struct NoPage {};  // a page with nothing to draw yet: a bare panel
using PageInput = std::variant<NoPage, chat::ColumnInput, SettingsPage,
                               std::reference_wrapper<const app::FeedbackState>,
                               pages::ProfileInput, WhatsNewInputs, SharePage>;

// What the window under the title bar is drawn from. The parts its records refer to must
// outlive the element: the layout is built at its width, after the view returns.
struct LayoutInput {
  pages::RailInput rail;  // the folded sidebar
  sidebar::SidebarInput sidebar;
  members::ColumnInput members;
  PageInput page;
};

// A size-aware element that lays out `content` at its current width.
toolkit::Element<app::AppMsg> main_layout(LayoutInput input, const config::Config& settings,
                                          const app::UpdateState& update);
toolkit::Element<app::AppMsg> content(const LayoutInput& input, const config::Config& settings,
                                      const app::UpdateState& update, float width);

}  // namespace zarnu::ui::shell
