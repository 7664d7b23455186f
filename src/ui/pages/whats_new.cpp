#include "ui/pages/whats_new.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "net/ws_link.hpp"
#include "ui/theme/theme.hpp"
#include "update/version.hpp"

namespace zarnu::ui::pages {

namespace {

using app::AppMsg;
using Element = toolkit::Element<AppMsg>;
using toolkit::Align;
using toolkit::Fill;

Element header(std::string subtitle) {
  auto titles = toolkit::column(toolkit::text("WHAT'S NEW").size(16).color(theme::ACCENT),
                                toolkit::text(std::move(subtitle)).size(12).color(theme::MUTED))
                    .spacing(2)
                    .width(Fill);
  auto back = toolkit::button<AppMsg>(toolkit::text("Back to chat").size(12))
                  .padding({4, 10})
                  .style(theme::ghost())
                  .on_press(AppMsg::WhatsNewClosed{});
  return toolkit::container(toolkit::row<AppMsg>({titles, back}).align_items(Align::Center))
      .width(Fill)
      .padding({12, 16})
      .style(theme::panel());
}

Element entry_card(const changelog::Entry& entry, bool fresh) {
  const toolkit::Color text = fresh ? theme::TEXT : theme::MUTED;
  auto heading =
      toolkit::row<AppMsg>({toolkit::text("Zarnu " + entry.version).size(15).color(text)})
          .spacing(8)
          .align_items(Align::Center);
  if (fresh)
    heading.push(toolkit::container(toolkit::text("NEW").size(10))
                     .padding({1, 6})
                     .style(theme::accent_badge()));
  if (!entry.date.empty()) heading.push(toolkit::text(entry.date).size(11).color(theme::MUTED));

  auto lines = toolkit::column<AppMsg>({heading}).spacing(6);
  for (const std::string& bullet : entry.bullets)
    lines.push(
        toolkit::row(toolkit::text("\u2022").size(13).color(fresh ? theme::ACCENT : theme::MUTED),
                     toolkit::text(bullet).size(13).color(text).width(Fill))
            .spacing(8)
            .align_items(Align::Start));
  return toolkit::container(lines).width(Fill).padding({10, 14}).style(theme::card());
}

}  // namespace

bool is_new_entry(std::string_view version, std::string_view last_seen) {
  const auto seen = update::parse_version(last_seen);
  const auto own = update::parse_version(version);
  return seen && own && *own > *seen;
}

std::string whats_new_subtitle(std::span<const changelog::Entry> entries,
                               std::string_view last_seen) {
  const std::string head = fmt::format("You are on Zarnu {}", net::ws::CLIENT_VERSION);
  if (!update::parse_version(last_seen)) return head + ". Everything so far:";
  const bool any_new = std::ranges::any_of(
      entries, [&](const changelog::Entry& e) { return is_new_entry(e.version, last_seen); });
  if (!any_new) return head + ". Nothing newer than what you had.";
  return fmt::format("{} (updated from {}).", head, last_seen);
}

Element whats_new_page(std::span<const changelog::Entry> entries, std::string_view last_seen) {
  auto list = toolkit::column<AppMsg>().spacing(8).padding({12, 16}).width(Fill);
  bool previous_new = false;
  for (const changelog::Entry& entry : entries) {
    const bool fresh = is_new_entry(entry.version, last_seen);
    if (!fresh && previous_new) list.push(toolkit::text("Earlier").size(11).color(theme::MUTED));
    list.push(entry_card(entry, fresh));
    previous_new = fresh;
  }
  if (entries.empty())
    list.push(toolkit::text("No release notes in this build.").size(12).color(theme::MUTED));
  return toolkit::column<AppMsg>({header(whats_new_subtitle(entries, last_seen)),
                                  toolkit::scrollable(list).width(Fill).height(Fill)})
      .width(Fill)
      .height(Fill);
}

}  // namespace zarnu::ui::pages
