/*
 * Draws one voice message from the shared player state. look_of reduces that state to what is
 * visible, namely the button, the lit part of the waveform and the loading mark, and both the box
 * and its time text are derived from it. Pressing the button sends VoiceMessagePlay, and pointer
 * events on the waveform send VoiceMessageSeek; the player answers through VoiceNotes, which the
 * next build reads.
 */
#include "ui/chat/voice_message_box.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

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

constexpr std::size_t ICON_SQUARE = 18;  // U+E167
constexpr std::size_t ICON_PLAY = 24;    // U+E13C
constexpr float BAR_WIDTH = 3;
constexpr float WAVE_HEIGHT = 24;

// What the box shows of one message.
struct Look {
  bool stop = false;            // the square glyph, accent, "Stop"
  // Unset means neither played nor dragged: no bar is lit and the time text shows the total alone.
  std::optional<float> played;  // the fraction whose bars are ACCENT
  bool loading = false;
};

Look look_of(const vn::VoiceNotes& notes, const net::proto::Attachment& a,
             std::chrono::steady_clock::time_point now) {
  const auto state = notes.state_of(a.id, now);
  Look look;
  // Set as soon as the player has a state for this message, loading included, so the button
  // already offers "Stop" before any sound plays.
  look.stop = state.has_value();
  // A drag comes before loading and playback, so the bars and the time follow the pointer and not
  // the running position. The clamp keeps a position outside the waveform within 0 to 1.
  if (const vn::Pointer* scrub = notes.scrub_of(a.id)) {
    look.played = std::clamp(scrub->position / vn::SEEK_SPAN, 0.0f, 1.0f);
  } else if (state && state->loading) {
    look.loading = true;
  } else if (state) {
    look.played = state->progress;
  }
  return look;
}

// d·x in milliseconds, in single precision, truncated; negative as 0.
std::uint64_t elapsed_ms(std::uint32_t duration, float fraction) {
  const float ms = float(duration) * fraction;
  // The comparison guards the cast, as converting a negative float to an unsigned integer is
  // undefined. The fraction of a millisecond is dropped: 1001 ms at 0.5 gives 500.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

std::string voice_message_time_text(const vn::VoiceNotes& notes,
                                    const net::proto::Attachment& attachment,
                                    std::chrono::steady_clock::time_point now) {
  // A message without a duration counts as 0 ms long, so its elapsed time is 0 as well.
  const std::uint32_t d = attachment.duration_ms.value_or(0);
  const Look look = look_of(notes, attachment, now);
  if (look.loading) return "loading…";
  if (!look.played) return vn::duration_text(d);
  // At a fraction of 0.5, a message of 130000 ms gives 65000 ms elapsed and reads "1:05 / 2:10".
  return vn::duration_text(elapsed_ms(d, *look.played)) + " / " + vn::duration_text(d);
}

Element voice_message_box(const vn::VoiceNotes& notes, const net::proto::Attachment& attachment,
                          std::chrono::steady_clock::time_point now) {
  const std::uint32_t d = attachment.duration_ms.value_or(0);
  const Look look = look_of(notes, attachment, now);
  const app::AttachmentId& id = attachment.id;

  const Element play = widgets::tip(
      toolkit::button<AppMsg>(widgets::icon(look.stop ? ICON_SQUARE : ICON_PLAY).size(14))
          .padding(toolkit::Padding(7, 9))
          .style(theme::icon_button_style(look.stop ? theme::IconButton::Accent
                                                    : theme::IconButton::Plain))
          .on_press(AppMsg::VoiceMessagePlay{id, d}),
      look.stop ? "Stop" : "Play", toolkit::TooltipSide::Top);

  const std::size_t covered = look.played ? vn::bars_covered(*look.played, vn::BARS) : 0;
  const std::vector<float> heights = vn::waveform_bars(notes.waveform_of(id), vn::BARS);
  std::vector<Element> bars;
  bars.reserve(heights.size());
  for (std::size_t k = 0; k < heights.size(); ++k)
    bars.push_back(toolkit::container(toolkit::space())
                       .width(Fixed(BAR_WIDTH))
                       .height(Fixed(heights[k]))
                       .style(theme::fill(k < covered ? theme::ACCENT : theme::MUTED)));
  // The fixed width must agree with bar count, bar width and spacing: 40 × 3 + 39 × 1 = 159.
  // Changing one of them without WAVEFORM_WIDTH would leave the bars cut off or short of the edge.
  const Element row = toolkit::row<AppMsg>(std::move(bars))
                          .spacing(1)
                          .width(Fixed(WAVEFORM_WIDTH))
                          .height(Fixed(WAVE_HEIGHT))
                          .align_items(Align::Center);
  // Press, release and exit carry 0 as their position; only a move carries the pointer's x. The
  // handler must therefore take the place of a press from the moves around it.
  const Element wave = toolkit::mouse_area<AppMsg>(row)
                           .cursor(toolkit::CursorShape::Pointer)
                           .on_press(AppMsg::VoiceMessageSeek{id, vn::SEEK_PRESS, 0, d})
                           .on_release(AppMsg::VoiceMessageSeek{id, vn::SEEK_RELEASE, 0, d})
                           .on_exit(AppMsg::VoiceMessageSeek{id, vn::SEEK_EXIT, 0, d})
                           .on_move([id, d](toolkit::Point p) -> AppMsg {
                             return AppMsg::VoiceMessageSeek{id, vn::SEEK_MOVE, p.x, d};
                           });

  // Works out the look a second time from the same notes and the same now, which keeps the text in
  // step with the bars.
  const Element time =
      toolkit::text(voice_message_time_text(notes, attachment, now)).size(11).color(theme::MUTED);
  return toolkit::container(toolkit::row(play, wave, time).spacing(10).align_items(Align::Center))
      .padding(toolkit::Padding(4, 10, 4, 4))
      .style(theme::chip());
}

}  // namespace zarnu::ui::chat
