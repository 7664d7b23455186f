/*
 * Builds the view of the open channel from a ColumnInput and keeps no state between calls.
 * column() stacks the header, the message list, the new-message pill and the composer, and falls
 * back to a plain waiting text when no channel is selected. composer() decides which strips stand
 * above the input and whether the input row or the recorder bar closes the column. Presses, edits
 * and submits leave as AppMsg values; nothing here changes the session, so a change shows only
 * once the column is built again from new inputs.
 */
#include "ui/chat/column.hpp"

#include <chrono>

#include <fmt/format.h>

#include <toolkit/controls.hpp>

#include "app/pending_attachments.hpp"
#include "attachments/attachments.hpp"
#include "ui/chat/recorder.hpp"
#include "ui/emoji/picker.hpp"
#include "ui/messages/message_list.hpp"
#include "ui/theme/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace zarnu::ui::chat {

namespace {

using app::AppMsg;
using Element = toolkit::Element<AppMsg>;
using toolkit::Align;
using toolkit::Fill;
using toolkit::Fixed;
using toolkit::TooltipSide;

constexpr std::size_t ICON_MIC = 0;
// Glyph numbers as widgets::icon takes them. recorder.cpp and voice_message_box.cpp keep constants
// of their own, so renumbering the icons means changing each of these files.
constexpr std::size_t ICON_HASH = 5;
constexpr std::size_t ICON_ARROW_DOWN = 14;
constexpr std::size_t ICON_X = 20;
constexpr std::size_t ICON_SMILE = 27;
constexpr std::size_t ICON_PLUS = 28;

Element header(const app::Channel& channel) {
  auto row = toolkit::row(widgets::icon(ICON_HASH).size(15).color(theme::MUTED),
                          toolkit::text(channel.name).size(16))
                 .spacing(8)
                 .align_items(Align::Center);
  return toolkit::container(row).padding({12, 16}).width(Fill).style(theme::panel());
}

// column() adds the pill only for a count above 0. The whole pill is one button, and the jump
// itself is left to whoever handles JumpToNewest.
Element new_messages_pill(std::uint32_t unread) {
  auto label = toolkit::row(widgets::icon(ICON_ARROW_DOWN).size(12),
                            toolkit::text(new_messages_text(unread)).size(12))
                   .spacing(6)
                   .align_items(Align::Center);
  auto button = toolkit::button<AppMsg>(label)
                    .padding({4, 12})
                    .style(theme::primary_button())
                    .on_press(AppMsg::JumpToNewest{});
  return toolkit::container(button).padding({4, 0}).center_x();
}

// The size limit is formatted from attachments::MAX_POST_MB, so the hint follows that constant;
// the list of picture formats is fixed text and has to be kept in step by hand.
Element drop_hint() {
  auto row =
      toolkit::row(widgets::icon(ICON_PLUS).size(14),
                   toolkit::text(fmt::format("Drop to attach: PNG, JPEG, GIF or WebP, up to {} MB",
                                             attachments::MAX_POST_MB))
                       .size(13))
          .spacing(8)
          .align_items(Align::Center);
  return toolkit::container(row).padding({10, 12}).width(Fill).style(theme::accent_card());
}

// One pending picture: a 56 px box above a line with its state and the remove button. The state is
// read as failed, uploaded or, for whatever else it holds, uploading.
Element chip(const app::PendingAttachment& item) {
  const bool failed = item.state.failed() != nullptr;
  toolkit::ContainerStyle box_style = theme::chip();
  if (failed) box_style.border.color = theme::DANGER;
  // The preview wins over the state: a failed picture that has a preview still shows it, and only
  // the red border and the word "failed" mark it. The "!" and "…" stand in when there is no
  // preview.
  Element inside = item.preview ? Element(toolkit::image(*item.preview)
                                              .width(Fixed(56))
                                              .height(Fixed(56))
                                              .content_fit(toolkit::ContentFit::Contain))
                   : failed     ? Element(toolkit::text("!").size(16).color(theme::DANGER))
                                : Element(toolkit::text("…").size(16).color(theme::MUTED));
  auto box = toolkit::container(inside)
                 .width(Fixed(56))
                 .height(Fixed(56))
                 .align_x(Align::Center)
                 .align_y(Align::Center)
                 .style(box_style);

  const bool uploaded = std::holds_alternative<app::AttachmentState::Uploaded>(item.state.value);
  // Failure is tested before success, and the last branch takes the rest, so a newly added state
  // would read as "uploading…" until it gets a branch here.
  auto state = failed     ? toolkit::text("failed").size(11).color(theme::DANGER)
               : uploaded ? toolkit::text("ready").size(11).color(theme::ACCENT)
                          : toolkit::text("uploading…").size(11).color(theme::MUTED);
  // The button is there in each state, also during the upload. It names the picture by local_id
  // rather than by its place in the row, so the message still means the same picture if the list
  // has changed meanwhile.
  auto remove = widgets::tip(toolkit::button<AppMsg>(widgets::icon(ICON_X).size(11))
                                 .padding({1, 4})
                                 .style(theme::ghost())
                                 .on_press(AppMsg::AttachmentRemoved{item.local_id}),
                             "Remove", TooltipSide::Top);
  // The line is 64 px wide, 8 px more than the box above it; the flexible space pushes the remove
  // button to its right end.
  auto line = toolkit::row(state, toolkit::horizontal_space(), remove)
                  .width(Fixed(64))
                  .align_items(Align::Center);
  return widgets::tip_owned(toolkit::column(box, line).spacing(2), item.name, TooltipSide::Top);
}

// The chips scroll sideways in one strip, so many pictures widen the strip's content and not the
// composer.
Element pending_pictures(const app::PendingAttachments& pending) {
  auto chips = toolkit::row<AppMsg>().spacing(8).padding({0, 0, 6, 0});
  for (const app::PendingAttachment& item : pending.items) chips.push(chip(item));
  auto strip = toolkit::scrollable(chips)
                   .direction(toolkit::Direction::Horizontal)
                   .horizontal_scrollbar({4, 4, 0})
                   .width(Fill);
  auto column = toolkit::column<AppMsg>({strip}).spacing(4);
  // At most one line follows the strip, and a failure text takes precedence over the waiting line.
  // The waiting line needs both a requested send and an upload still in flight; without the second
  // test it would stay after the last upload had ended.
  if (auto failure = app::attachment_failure_text(pending.items)) {
    column.push(toolkit::text(*failure).size(12).color(theme::DANGER));
  } else if (pending.send_when_ready && pending.any_in_flight()) {
    column.push(toolkit::text("Sends when the upload finishes…").size(12).color(theme::MUTED));
  }
  return toolkit::container(column).padding(8).width(Fill).style(theme::card());
}

// Cancel sends CancelEdit. Saving has no message of its own: Enter in the input sends
// ComposerSubmitted, the same as for a new message, so its handler has to tell the two apart by
// the session's edit state.
Element editing_bar() {
  auto cancel = toolkit::button<AppMsg>(toolkit::text("Cancel").size(12))
                    .padding({3, 10})
                    .style(theme::ghost())
                    .on_press(AppMsg::CancelEdit{});
  return toolkit::row(toolkit::text("Editing a message · Enter saves · Esc cancels")
                          .size(12)
                          .color(theme::ACCENT),
                      cancel)
      .spacing(8)
      .align_items(Align::Center);
}

Element input_row(const ComposerInput& c, const app::Channel& channel) {
  // The text is a view into the session, so the input gets its own copy. What the user types comes
  // back whole through ComposerEdited and is drawn from the next ComposerInput.
  auto input = toolkit::text_input<AppMsg>("Message #" + channel.name, std::string(c.text))
                   .id(std::string(app::COMPOSER_ID))
                   .size(14)
                   .padding(10)
                   .width(Fill)
                   .style(theme::text_input())
                   .on_input([](const std::string& t) { return AppMsg::ComposerEdited{{t}}; })
                   .on_submit(AppMsg::ComposerSubmitted{});
  // The open state changes only the look and the tooltip; a press sends the same toggle message
  // either way.
  const bool open = c.emoji_open;
  auto emoji_button =
      widgets::tip(toolkit::button<AppMsg>(widgets::icon(ICON_SMILE).size(18))
                       .padding({9, 10})
                       .style(theme::icon_button_style(open ? theme::IconButton::Accent
                                                            : theme::IconButton::Plain))
                       .on_press(AppMsg::EmojiPickerToggled{}),
                   open ? "Close emoji (Esc)" : "Emoji", TooltipSide::Top);
  auto row = toolkit::row(input, emoji_button).spacing(6).align_items(Align::Center);
  // The microphone depends on the server alone, so it also shows while text is typed or a message
  // is being edited.
  if (c.voice_messages) row.push(mic_button());
  return row;
}

// The order of the pushes is the order on screen from top to bottom. Each strip has its own
// condition, so several can show at once, for example the picker, the suggestions and the pending
// pictures.
Element composer(const ComposerInput& c, const app::Channel& channel) {
  auto column = toolkit::column<AppMsg>().spacing(8).padding({10, 16}).width(Fill);
  if (c.notice)
    column.push(toolkit::container(toolkit::text(std::string(*c.notice)).size(12))
                    .padding({6, 10})
                    .width(Fill)
                    .style(theme::amber_note()));
  if (c.emoji_open) column.push(ui::emoji::picker(c.picker));
  if (auto suggestions = ui::emoji::suggestions(c.text)) column.push(std::move(*suggestions));
  if (c.file_hovering) column.push(drop_hint());
  if (!c.attachments.items.empty()) column.push(pending_pictures(c.attachments));
  if (auto notice = recorder_notice(c.voice_notes)) column.push(std::move(*notice));
  if (c.editing) column.push(editing_bar());
  // The bar takes the place of the input row while the recorder is busy. The typed text isn't lost
  // by that: it lives in the input's source and is drawn again once recorder_bar returns nothing.
  // The clock is read at each build, so the timer advances only when the column is rebuilt.
  if (auto bar = recorder_bar(c.voice_notes, std::chrono::steady_clock::now()))
    column.push(std::move(*bar));
  else
    column.push(input_row(c, channel));
  return column;
}

}  // namespace

std::string new_messages_text(std::uint32_t count) {
  return count == 1 ? std::string("1 new message") : fmt::format("{} new messages", count);
}

Element column(const ColumnInput& input, const config::Config& settings) {
  const app::Channel* channel = input.channel;
  // This test has to come first, since the header and the composer below dereference the channel.
  if (channel == nullptr)
    return toolkit::container(toolkit::text("Connecting…").color(theme::MUTED))
        .center()
        .width(Fill)
        .height(Fill);
  auto column = toolkit::column<AppMsg>({header(*channel)}).width(Fill).height(Fill);
  column.push(ui::messages::scroll_area(input.list, settings));
  // With nothing unread the pill is left out entirely, so it takes no height between the list and
  // the composer.
  if (input.unread > 0) column.push(new_messages_pill(input.unread));
  column.push(composer(input.composer, *channel));
  return column;
}

}  // namespace zarnu::ui::chat
