/*
 * Builds the feedback page as a tree of elements from a const state. Nothing here changes that
 * state: edits, votes and submits leave as messages, and the page shows their outcome once it is
 * built again from the new state. The header and form sit above a scrolling list of item cards, so
 * they stay in view while the list moves. A button that must not act during a running request is
 * built without a message.
 */
#include "ui/pages/feedback.hpp"

#include <array>
#include <ctime>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "ui/smooth_scroll.hpp"
#include "ui/theme/theme.hpp"

namespace zarnu::ui::pages {

namespace {

using app::AppMsg;
using net::api::Feedback;
using net::api::FeedbackKind;
using net::api::FeedbackStatus;
using Element = toolkit::Element<AppMsg>;
using toolkit::Align;
using toolkit::Fill;
using toolkit::Fixed;

// Indexed by tm_mon, which counts from 0, so the order matters. The names stay English whatever
// the locale is.
constexpr std::array<const char*, 12> MONTHS{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The titles take all the spare width, which pushes the back button to the right edge.
Element header() {
  auto titles =
      toolkit::column(toolkit::text("FEEDBACK").size(16).color(theme::ACCENT),
                      toolkit::text("Bugs and ideas from everyone. Upvote what matters to you.")
                          .size(12)
                          .color(theme::MUTED))
          .spacing(2)
          .width(Fill);
  auto back = toolkit::button<AppMsg>(toolkit::text("Back to chat").size(12))
                  .padding({4, 10})
                  .style(theme::ghost())
                  .on_press(AppMsg::FeedbackClosed{});
  return toolkit::container(toolkit::row<AppMsg>({titles, back}).align_items(Align::Center))
      .width(Fill)
      .padding({12, 16})
      .style(theme::panel());
}

// The button draws itself as selected when its own kind equals the picked one. The message carries
// the kind as a plain byte, so its receiver has to turn it back into a FeedbackKind.
Element kind_button(std::string label, FeedbackKind kind, FeedbackKind picked) {
  return toolkit::button<AppMsg>(toolkit::text(std::move(label)).size(12))
      .padding({4, 10})
      .style(theme::selectable(kind == picked))
      .on_press(AppMsg::FeedbackKindPicked{static_cast<std::uint8_t>(kind)});
}

Element form(const FeedbackState& state) {
  const bool bug = state.kind == FeedbackKind::Bug;
  auto kinds = toolkit::row<AppMsg>({kind_button("Bug", FeedbackKind::Bug, state.kind),
                                     kind_button("Idea", FeedbackKind::Feature, state.kind),
                                     toolkit::text(bug ? "Something broke or behaves oddly."
                                                       : "Something you wish Zarnu did.")
                                         .size(12)
                                         .color(theme::MUTED)})
                   .spacing(6)
                   .align_items(Align::Center);
  auto title =
      toolkit::text_input<AppMsg>("Title: one line, what and where", state.title)
          .on_input([](const std::string& text) { return AppMsg::FeedbackTitleEdited{{text}}; })
          .on_submit(AppMsg::FeedbackSubmitted{})
          .size(14)
          .padding(8)
          .style(theme::text_input());
  // The title reports its whole new text, but the editor reports an action, which the message
  // passes on unapplied.
  auto body = toolkit::text_editor<AppMsg>(state.body)
                  .placeholder("Details: what you did, what happened, what you expected. Optional.")
                  .on_action([](const toolkit::EditorAction& action) {
                    return AppMsg::FeedbackBodyEdited{action};
                  })
                  .size(13)
                  .height(Fixed(96))
                  .padding(8);
  // An empty optional leaves the button without a message, so pressing it again during a send does
  // not submit a second time.
  std::optional<AppMsg> submit;
  if (!state.sending) submit = AppMsg::FeedbackSubmitted{};
  auto send =
      toolkit::button<AppMsg>(toolkit::text(state.sending ? "Sending\u2026" : "Send").size(12))
          .padding({6, 14})
          .style(theme::primary_button())
          .on_press_maybe(std::move(submit));
  auto fields =
      toolkit::column<AppMsg>(
          {kinds, title, body, toolkit::row<AppMsg>({send}).spacing(10).align_items(Align::Center)})
          .spacing(8);
  if (state.notice) fields.push(toolkit::text(*state.notice).size(12).color(theme::ACCENT));
  return toolkit::container(fields).width(Fill).padding({12, 14}).style(theme::card());
}

// The switch has no default, so a compiler can warn when a new status is not handled. Open and any
// value outside the enum end at the muted colour.
toolkit::Color status_colour(FeedbackStatus status) {
  switch (status) {
    case FeedbackStatus::Planned:
      return theme::ACCENT;
    case FeedbackStatus::Done:
      return theme::ACCENT.with_alpha(0.18f);
    case FeedbackStatus::Declined:
      return theme::DANGER;
    case FeedbackStatus::Open:
      break;
  }
  return theme::MUTED;
}

// vote_running is about a vote on any item, not just this one: while it is true, no card's vote
// button sends anything. The message holds only the item's id, the same whether or not the user
// has voted, so the receiver must tell a new vote from one taken back.
Element item_card(const Feedback& item, bool vote_running) {
  std::optional<AppMsg> vote;
  if (!vote_running) vote = AppMsg::FeedbackVote{item.id};
  auto vote_button =
      toolkit::button<AppMsg>(toolkit::text(fmt::format("\u25B2 {}", item.votes)).size(12))
          .padding({4, 8})
          .style(item.voted ? theme::primary_button() : theme::ghost())
          .on_press_maybe(std::move(vote));

  const bool bug = item.kind == FeedbackKind::Bug;
  // Done and declined items get a muted title, so the ones still open to votes stand out.
  const bool settled =
      item.status == FeedbackStatus::Done || item.status == FeedbackStatus::Declined;
  // The status value is used directly as an index into FEEDBACK_STATUS_WORDS, so that table must
  // keep the enum's order and have a word for each status.
  auto top =
      toolkit::row(
          toolkit::text(bug ? "BUG" : "IDEA").size(10).color(bug ? theme::AMBER : theme::ACCENT),
          toolkit::text(item.title).size(14).color(settled ? theme::MUTED : theme::TEXT),
          toolkit::text(
              std::string(net::api::FEEDBACK_STATUS_WORDS[static_cast<std::size_t>(item.status)]))
              .size(11)
              .color(status_colour(item.status)))
          .spacing(8)
          .align_items(Align::Center);
  auto details = toolkit::column<AppMsg>(
                     {top, toolkit::text(feedback_meta(item)).size(11).color(theme::MUTED)})
                     .spacing(2)
                     .width(Fill);
  if (!item.body.empty()) details.push(toolkit::text(item.body).size(13).color(theme::MUTED));
  return toolkit::container(
             toolkit::row<AppMsg>({vote_button, details}).spacing(12).align_items(Align::Start))
      .width(Fill)
      .padding({10, 12})
      .style(theme::card());
}

Element item_list(const FeedbackState& state) {
  auto list = toolkit::column<AppMsg>().spacing(8).padding({12, 16}).width(Fill);
  if (state.list_error) list.push(toolkit::text(*state.list_error).size(12).color(theme::DANGER));
  // The loading line shows only before the first load has succeeded; a later reload leaves the old
  // items in view. The empty line needs a finished load, so a first load that failed shows its
  // error without also claiming that nothing was filed.
  if (state.loading && !state.loaded)
    list.push(status_line("Loading\u2026"));
  else if (state.loaded && state.items.empty())
    list.push(status_line("Nothing filed yet. Be the first."));
  const bool vote_running = state.vote_in_flight.has_value();
  for (const Feedback& item : state.items) list.push(item_card(item, vote_running));
  Element scroll = toolkit::scrollable(list).width(Fill).height(Fill);
  return smooth::smooth_scroll<AppMsg>(scroll, AppMsg(AppMsg::Redraw{}));
}

}  // namespace

Element status_line(std::string text) {
  return toolkit::container(toolkit::text(std::move(text)).size(12).color(theme::MUTED))
      .width(Fill)
      .padding({6, 0})
      .align_x(Align::Center);
}

std::string feedback_date(std::int64_t created_at_ms) {
  // Floor division: times before the epoch stay in their own second.
  std::int64_t seconds = created_at_ms / 1000;
  // Integer division rounds toward zero, so -1 ms gives 0 with remainder -1, and the step down
  // makes it second -1. For -1000 ms the remainder is 0 and the result stays -1.
  if (created_at_ms % 1000 < 0) --seconds;
  // Where time_t is narrower than 64 bits, the cast below would turn a far date into a wrong one,
  // so such times give an empty string.
  if (seconds < std::numeric_limits<std::time_t>::min() ||
      seconds > std::numeric_limits<std::time_t>::max())
    return {};
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // localtime_r fills the caller's own tm, not a shared one, and returns null when the year does
  // not fit. The month check keeps the index into MONTHS in range.
  if (localtime_r(&t, &local) == nullptr || local.tm_mon < 0 || local.tm_mon > 11) return {};
  return fmt::format("{} {:02}", MONTHS[static_cast<std::size_t>(local.tm_mon)], local.tm_mday);
}

// Author "ann", a time on 7 October and version "1.4" give "ann · Oct 07 · v1.4"; with no version
// the text ends after the date.
std::string feedback_meta(const Feedback& item) {
  std::string meta = fmt::format("{} \u00B7 {}", item.author, feedback_date(item.created_at));
  if (!item.client_version.empty()) meta += fmt::format(" \u00B7 v{}", item.client_version);
  return meta;
}

// Only the list is set to fill the height, so it takes what the header and form leave.
Element feedback_page(const FeedbackState& state) {
  return toolkit::column<AppMsg>({header(), form(state), item_list(state)})
      .width(Fill)
      .height(Fill);
}

}  // namespace zarnu::ui::pages
