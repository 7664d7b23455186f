#include "ui/shell/layout.hpp"

#include <toolkit/controls.hpp>

#include "ui/chat/column.hpp"
#include "ui/chat/inputs.hpp"
#include "ui/members/inputs.hpp"
#include "ui/members/members.hpp"
#include "ui/pages/feedback.hpp"
#include "ui/pages/inputs.hpp"
#include "ui/pages/profile.hpp"
#include "ui/pages/rail.hpp"
#include "ui/pages/update_banner.hpp"
#include "ui/pages/whats_new.hpp"
#include "ui/settings/inputs.hpp"
#include "ui/settings/settings.hpp"
#include "ui/shell/inputs.hpp"
#include "ui/shell/share_picker.hpp"
#include "ui/sidebar/inputs.hpp"
#include "ui/sidebar/sidebar.hpp"
#include "ui/theme/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace zarnu::ui::shell {

namespace {

using app::AppMsg;
using Element = toolkit::Element<AppMsg>;
using toolkit::Fill;
using toolkit::Fixed;

constexpr float SIDEBAR_WIDTH = 232;
constexpr float RAIL_WIDTH = 56;
constexpr float MEMBERS_WIDTH = 200;

// A slot whose view is not drawn yet: a bare panel.
Element slot(toolkit::Length width) {
  return toolkit::container(toolkit::space()).width(width).height(Fill).style(theme::panel());
}

Element page_of(const app::Session& session, const config::Config& settings,
                const app::UpdateState& update, WhatsNewInputs whats_new) {
  switch (session.page) {
    case app::Page::Chat:
      return chat::column(chat::column_input(session), settings);
    case app::Page::Settings:
      return settings::frame(settings::page_state(session), settings,
                             settings_inputs(session, update));
    case app::Page::Feedback:
      return pages::feedback_page(session.feedback);
    case app::Page::Profile:
      return pages::profile_page(pages::profile_input(session, session.profile_user));
    case app::Page::WhatsNew:
      return pages::whats_new_page(whats_new.entries, whats_new.previous_version);
    case app::Page::SharePicker:
      if (const auto state = share_picker_state(session))
        return share_picker(share_input(session), &*state, settings.stream);
      break;
  }
  return slot(Fill);
}

}  // namespace

RowMetrics row_metrics(config::RowSize rows) {
  switch (rows) {
    case config::RowSize::Compact:
      return {24, 2, 20, 18};
    case config::RowSize::Large:
      return {40, 3, 36, 26};
    case config::RowSize::Comfortable:
      break;
  }
  return {32, 3, 28, 22};
}

Element content(const app::Session& session, const config::Config& settings,
                const app::UpdateState& update, WhatsNewInputs whats_new, float width) {
  const bool rail = settings.sidebar == config::Sidebar::Rail;
  Element side = rail ? Element(toolkit::container(pages::sidebar_rail(pages::rail_input(session)))
                                    .width(Fixed(RAIL_WIDTH))
                                    .height(Fill))
                      : Element(toolkit::container(sidebar::view(sidebar::sidebar_input(session),
                                                                 settings, update))
                                    .width(Fixed(SIDEBAR_WIDTH))
                                    .height(Fill));
  auto columns = toolkit::row<AppMsg>(
                     {side, widgets::divider(), page_of(session, settings, update, whats_new)})
                     .width(Fill)
                     .height(Fill);
  if (width >= MEMBERS_MIN_WIDTH) {
    columns.push(widgets::divider());
    columns.push(toolkit::container(members::column(members::column_input(session), settings))
                     .width(Fixed(MEMBERS_WIDTH))
                     .height(Fill));
  }
  auto body = toolkit::column<AppMsg>({}).width(Fill).height(Fill);
  if (auto banner = pages::update_banner(update)) body.push(std::move(*banner));
  body.push(std::move(columns));
  return toolkit::container(body).width(Fill).height(Fill).style(theme::app_background());
}

Element main_layout(const app::Session& session, const config::Config& settings,
                    const app::UpdateState& update, WhatsNewInputs whats_new) {
  return toolkit::responsive<AppMsg>([&session, &settings, &update, whats_new](float width) {
    return content(session, settings, update, whats_new, width);
  });
}

}  // namespace zarnu::ui::shell
