#include "ui/shell/layout.hpp"

#include <toolkit/controls.hpp>

#include "ui/chat/column.hpp"
#include "ui/members/members.hpp"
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

Element page_of(const app::Session& session, const config::Config& settings) {
  switch (session.page) {
    case app::Page::Chat:
      return chat::column(session, settings);
    case app::Page::Feedback:
    case app::Page::WhatsNew:
    case app::Page::Settings:
    case app::Page::SharePicker:
    case app::Page::Profile:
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
                const app::UpdateState& update, WhatsNewInputs, float width) {
  const bool rail = settings.sidebar == config::Sidebar::Rail;
  Element side = rail ? slot(Fixed(RAIL_WIDTH))
                      : Element(toolkit::container(sidebar::view(session, settings, update))
                                    .width(Fixed(SIDEBAR_WIDTH))
                                    .height(Fill));
  auto columns = toolkit::row<AppMsg>({side, widgets::divider(), page_of(session, settings)})
                     .width(Fill)
                     .height(Fill);
  if (width >= MEMBERS_MIN_WIDTH) {
    columns.push(widgets::divider());
    columns.push(toolkit::container(members::column(session, settings))
                     .width(Fixed(MEMBERS_WIDTH))
                     .height(Fill));
  }
  auto body = toolkit::column(columns).width(Fill).height(Fill);
  return toolkit::container(body).width(Fill).height(Fill).style(theme::app_background());
}

Element main_layout(const app::Session& session, const config::Config& settings,
                    const app::UpdateState& update, WhatsNewInputs whats_new) {
  return toolkit::responsive<AppMsg>([&session, &settings, &update, whats_new](float width) {
    return content(session, settings, update, whats_new, width);
  });
}

}  // namespace zarnu::ui::shell
