/*
 * Draws the voice-message recorder for the composer from VoiceNotes and the time the caller passes
 * in. recorder_bar picks the bar by the recorder's state, and its empty result tells the composer
 * to show the input row, where mic_button starts a recording. The buttons only send messages; the
 * recorder's state changes elsewhere and is read afresh at the next build.
 */
#include "ui/chat/recorder.hpp"

#include <toolkit/controls.hpp>
#include <toolkit/widgets.hpp>

#include "ui/theme/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace zarnu::ui::chat {

namespace {

using app::AppMsg;
using Element = toolkit::Element<AppMsg>;
namespace vn = app::voice_note;
using toolkit::Align;
using toolkit::Fixed;
using toolkit::TooltipSide;

constexpr std::size_t ICON_MIC = 0;  // U+E118
// Left end of the level bar, whose right end is 0: a meter_db() of -30 fills half of it.
constexpr float METER_FLOOR = -60;

// Needs a running recording for a meaningful timer and level, which recorder_bar checks before
// calling it.
Element recording_bar(const vn::VoiceNotes& notes, std::chrono::steady_clock::time_point now) {
  auto level =
      toolkit::progress_bar(METER_FLOOR, 0, notes.meter_db())
          .width(Fixed(100))
          .height(6)
          .style({theme::RAISED, theme::ACCENT, toolkit::Border{0, toolkit::TRANSPARENT, 4}});
  auto cancel = widgets::tip(toolkit::button<AppMsg>(toolkit::text("Cancel").size(12))
                                 .padding({6, 12})
                                 .style(theme::ghost())
                                 .on_press(AppMsg::RecordCancel{}),
                             "Throw it away (Esc)", TooltipSide::Top);
  auto send = widgets::tip(toolkit::button<AppMsg>(toolkit::text("Send").size(12))
                               .padding({6, 14})
                               .style(theme::primary_button())
                               .on_press(AppMsg::RecordSend{}),
                           "Send it (Enter)", TooltipSide::Top);
  auto row = toolkit::row(toolkit::text("●").size(14).color(theme::DANGER),
                          toolkit::text(recording_text(notes, now)).size(13), level,
                          toolkit::text("up to " + vn::duration_text(RECORDING_LIMIT_MS))
                              .size(11)
                              .color(theme::MUTED),
                          toolkit::horizontal_space(), cancel, send)
                 .spacing(10)
                 .align_items(Align::Center);
  return toolkit::container(row).padding({6, 12}).width(toolkit::Fill).style(theme::raised());
}

// Offers no button, so once this bar shows, the composer gives no way to cancel the message.
Element sending_bar() {
  auto row = toolkit::row(widgets::icon(ICON_MIC).size(14).color(theme::MUTED),
                          toolkit::text("Sending voice message…").size(13).color(theme::MUTED))
                 .spacing(8)
                 .align_items(Align::Center);
  return toolkit::container(row).padding(12).width(toolkit::Fill).style(theme::raised());
}

}  // namespace

Element mic_button() {
  return widgets::tip(toolkit::button<AppMsg>(widgets::icon(ICON_MIC).size(18))
                          .padding({9, 10})
                          .style(theme::icon_button_style(theme::IconButton::Plain))
                          .on_press(AppMsg::RecordStart{}),
                      "Record a voice message", TooltipSide::Top);
}

// The tests run from idle to recording, and whatever remains counts as sending. A new recorder
// state would therefore show the sending bar unless it is tested before the last line.
std::optional<Element> recorder_bar(const vn::VoiceNotes& notes,
                                    std::chrono::steady_clock::time_point now) {
  if (std::holds_alternative<vn::recorder::Idle>(notes.recorder)) return std::nullopt;
  if (notes.recording()) return recording_bar(notes, now);
  return sending_bar();
}

// Independent of the recorder's state, so a notice can stand above the plain input row as well as
// above a bar.
std::optional<Element> recorder_notice(const vn::VoiceNotes& notes) {
  if (!notes.notice) return std::nullopt;
  return Element(toolkit::text(*notes.notice).size(11).color(theme::AMBER));
}

std::string recording_text(const vn::VoiceNotes& notes, std::chrono::steady_clock::time_point now) {
  // With no elapsed time to report the text counts from 0 ms instead of failing.
  const auto elapsed = notes.recording_elapsed(now).value_or(std::chrono::milliseconds(0));
  return "Recording " + vn::duration_text(static_cast<std::uint64_t>(elapsed.count()));
}

}  // namespace zarnu::ui::chat
