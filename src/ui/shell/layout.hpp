// The logged-in window's layout under the title bar: the sidebar (full or folded), the
// session's page, the members column when there is room, and the update banner above.
// This is where the session meets the views: each pane is drawn from the record its
// builder makes of the session, and no view below reads the session itself.
#pragma once

#include <span>
#include <string>

#include <toolkit/widgets.hpp>

#include "app/messages.hpp"
#include "app/session.hpp"
#include "app/update_state.hpp"
#include "changelog/changelog.hpp"
#include "config/config.hpp"
#include "ui/settings/settings.hpp"
#include "ui/shell/inputs.hpp"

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

// A size-aware element that lays out `content` at its current width.
toolkit::Element<app::AppMsg> main_layout(const app::Session& session,
                                          const config::Config& settings,
                                          const app::UpdateState& update, WhatsNewInputs whats_new);
toolkit::Element<app::AppMsg> content(const app::Session& session, const config::Config& settings,
                                      const app::UpdateState& update, WhatsNewInputs whats_new,
                                      float width);

}  // namespace zarnu::ui::shell
