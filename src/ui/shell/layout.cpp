/*
 * Arranges the logged-in window from its records: the sidebar or rail, the shown page and, given
 * enough width, the members column, with an update banner on top when there is one. `main_layout`
 * keeps the records and hands `content` to a size-aware element, so the arrangement is made only
 * when the width is known. `content` lets `PageView` choose the page's view by the type of its
 * record. The settings and the update state are held by reference throughout and must live as long
 * as the element.
 */
#include "ui/shell/layout.hpp"

#include <memory>
#include <utility>

#include <toolkit/controls.hpp>

#include "ui/chat/column.hpp"
#include "ui/members/members.hpp"
#include "ui/pages/feedback.hpp"
#include "ui/pages/profile.hpp"
#include "ui/pages/rail.hpp"
#include "ui/pages/update_banner.hpp"
#include "ui/pages/whats_new.hpp"
#include "ui/settings/settings.hpp"
#include "ui/shell/share_picker.hpp"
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
// At the 980 px threshold the full sidebar and this column leave 548 px for the page, less the
// dividers; with the rail it is 724 px.
constexpr float MEMBERS_WIDTH = 200;

// A slot whose view is not drawn yet: a bare panel.
Element slot(toolkit::Length width) {
  return toolkit::container(toolkit::space()).width(width).height(Fill).style(theme::panel());
}

// The shown page, by its record.
struct PageView {
  // The variant's type decides the view, so there is no page enum to keep in step. `std::visit`
  // needs a call that fits each alternative of `PageInput`, which is why a new page record needs
  // an overload here. The visitor is a temporary and lives only for that one call.
  const config::Config& settings;

  Element operator()(const NoPage&) const { return slot(Fill); }
  Element operator()(const chat::ColumnInput& in) const { return chat::column(in, settings); }
  Element operator()(const SettingsPage& in) const {
    return settings::frame(in.state, settings, in.inputs);
  }
  Element operator()(std::reference_wrapper<const app::FeedbackState> in) const {
    return pages::feedback_page(in.get());
  }
  Element operator()(const pages::ProfileInput& in) const { return pages::profile_page(in); }
  Element operator()(const WhatsNewInputs& in) const {
    return pages::whats_new_page(in.entries, in.previous_version);
  }
  Element operator()(const SharePage& in) const {
    // The picker goes in by address, pointing into the kept record; `NoPage` covers the closed
    // picker, so the pointer is never null here.
    return share_picker(in.input, &in.picker, settings.stream);
  }
};

}  // namespace

// The values follow the field order of `RowMetrics`: voice avatar, voice ring, members avatar,
// occupant avatar. Compact thus gives a 24 px voice avatar with a 2 px ring.
RowMetrics row_metrics(config::RowSize rows) {
  switch (rows) {
    case config::RowSize::Compact:
      return {24, 2, 20, 18};
    case config::RowSize::Large:
      return {40, 3, 36, 26};
    case config::RowSize::Comfortable:
      break;
  }
  // These equal the defaults in `RowMetrics`, so a default-made record means Comfortable; change
  // both together.
  return {32, 3, 28, 22};
}

// Depends on its arguments alone, so it can be called again at each new width with the same
// records.
Element content(const LayoutInput& input, const config::Config& settings,
                const app::UpdateState& update, float width) {
  const bool rail = settings.sidebar == config::Sidebar::Rail;
  // Both branches are wrapped in `Element` because the conditional needs one common type. Only the
  // chosen view is built.
  Element side = rail ? Element(toolkit::container(pages::sidebar_rail(input.rail))
                                    .width(Fixed(RAIL_WIDTH))
                                    .height(Fill))
                      : Element(toolkit::container(sidebar::view(input.sidebar, settings, update))
                                    .width(Fixed(SIDEBAR_WIDTH))
                                    .height(Fill));
  auto columns =
      toolkit::row<AppMsg>({side, widgets::divider(), std::visit(PageView{settings}, input.page)})
          .width(Fill)
          .height(Fill);
  // The divider is added together with the column, so a narrow window ends at the page without a
  // stray line.
  if (width >= MEMBERS_MIN_WIDTH) {
    columns.push(widgets::divider());
    columns.push(toolkit::container(members::column(input.members, settings))
                     .width(Fixed(MEMBERS_WIDTH))
                     .height(Fill));
  }
  auto body = toolkit::column<AppMsg>({}).width(Fill).height(Fill);
  // Pushed before the columns so that it lies above them. Without a banner the columns are the
  // body's only child.
  if (auto banner = pages::update_banner(update)) body.push(std::move(*banner));
  body.push(std::move(columns));
  return toolkit::container(body).width(Fill).height(Fill).style(theme::app_background());
}

Element main_layout(LayoutInput input, const config::Config& settings,
                    const app::UpdateState& update) {
  // Laid out after the view returns: the records are kept, what they refer to, the
  // settings and the update state live in the window's state.
  auto kept = std::make_shared<const LayoutInput>(std::move(input));
  // The lambda outlives this call, so it holds the records through a shared pointer; copies of it
  // share one `LayoutInput` instead of duplicating the lists. `settings` and `update` are captured
  // by reference, so passing a temporary for either would leave it dangling.
  return toolkit::responsive<AppMsg>(
      [kept, &settings, &update](float width) { return content(*kept, settings, update, width); });
}

}  // namespace zarnu::ui::shell
