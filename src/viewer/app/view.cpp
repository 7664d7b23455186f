/*
 * Builds the viewer window's element tree from a const ViewerApp, so nothing here changes the
 * state: widgets and events only yield messages. The view function lays a column of top bar,
 * middle and bottom bar over the picture, and those parts ask the plain functions further down for
 * their sizes and texts. These functions turn a missing picture, NaN or an empty string into
 * something that can still be drawn. Atomics under app.shared are read relaxed, as they only
 * decide what is drawn.
 */
#include "viewer/app/view.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <toolkit/controls.hpp>
#include <toolkit/primitive.hpp>
#include <toolkit/widgets.hpp>

#include "viewer/video_renderer.hpp"

namespace zarnu::viewer::app {

namespace {

using namespace toolkit;
using El = Element<ViewerMsg>;

// Shared by the badges, the buttons and the bottom bar, so changing it reshapes them together.
constexpr float BADGE_RADIUS = 6;

ContainerStyle filled(Color colour, float radius = 0) {
  ContainerStyle style;
  style.background = colour;
  style.border.radius = radius;
  return style;
}

ButtonStyle plain_button() {
  ButtonAppearance look;
  look.background = BUTTON_BACKGROUND;
  look.text_color = LIGHT_TEXT;
  look.border.radius = BADGE_RADIUS;
  return ButtonStyle::from([&](ButtonStatus) { return look; });
}

El small_button(std::string label, Color colour, ViewerMsg message) {
  return button<ViewerMsg>(text(std::move(label)).size(12).color(colour))
      .padding(Padding(4, 10))
      .style(plain_button())
      .on_press(std::move(message));
}

// Rounded to a whole number: negative (and NaN) gives 0, above the range the largest value.
std::uint32_t whole_fps(float fps) {
  const double rounded = std::round(static_cast<double>(fps));
  // Negated so that NaN lands here too, as comparing NaN is false. A rate of 0.4 rounds to 0 and
  // also stops here; 59.94 goes on as 60.
  if (!(rounded > 0)) return 0;
  // Must come before the cast, which is undefined for a value that does not fit. The comparison is
  // in double because a float cannot hold 4294967295 exactly.
  if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

// The primitive gets exactly the size from picture_box, and the filling container centres it; what
// the picture leaves free shows the container's black as bars.
El picture_layer(const ViewerApp& app) {
  const Size box = picture_box(app.current_picture.get(), app.size);
  El picture =
      primitive<ViewerMsg>(std::make_shared<VideoPrimitive>(app.current_picture, app.shared.shown),
                           Fixed(box.width), Fixed(box.height));
  return container(picture)
      .width(Fill)
      .height(Fill)
      .align_x(Align::Center)
      .align_y(Align::Center)
      .style(filled(BLACK));
}

El live_badge(const ViewerApp& app) {
  El row_ = row(text("●").size(10).color(LIVE_RED), text("LIVE").size(11).color(LIVE_RED),
                text(live_clock_text(live_clock(app))).size(11).color(SECONDARY_GREY))
                .spacing(6)
                .align_items(Align::Center);
  return container(row_).padding(Padding(5, 10)).style(filled(BADGE_BACKGROUND, BADGE_RADIUS));
}

// The LIVE badge is there in both cases; with statistics on, the flexible space between the two
// pushes the second badge to the right edge.
El top_bar(const ViewerApp& app) {
  El live = container(live_badge(app)).padding(12);
  if (!app.show_stats) return live;
  const auto& delay = *app.shared.delay;
  // Without a picture both sizes are 0, which stats_text takes as its sign to show the waiting
  // text instead of figures.
  const std::uint32_t width = app.current_picture ? app.current_picture->width : 0;
  const std::uint32_t height = app.current_picture ? app.current_picture->height : 0;
  const std::string stats = stats_text(
      width, height, app.fps, app.kbps, app.recovered, app.gaps_given_up,
      delay.delay_ms.load(std::memory_order_relaxed),
      delay.automatic.load(std::memory_order_relaxed), app.sound_kbps, app.codec, app.route);
  El badge = container(text(stats).size(11).color(SECONDARY_GREY))
                 .padding(Padding(5, 10))
                 .style(filled(BADGE_BACKGROUND, BADGE_RADIUS));
  return row<ViewerMsg>({live, horizontal_space(), container(badge).padding(12)}).width(Fill);
}

// Fills the space between the bars even when there is no text: without this filling box the bottom
// bar would move up under the top bar.
El middle(const ViewerApp& app) {
  const std::string content = middle_text(app);
  if (content.empty()) return container(text("")).width(Fill).height(Fill);
  // On the badge background, so the text reads over a bright picture too.
  El badge = container(text(content).size(16).color(LIGHT_TEXT))
                 .padding(Padding(8, 16))
                 .style(filled(BADGE_BACKGROUND, BADGE_RADIUS));
  return container(badge).width(Fill).height(Fill).align_x(Align::Center).align_y(Align::Center);
}

// The checks run from the most basic down: a stream without sound, then a missing output device,
// and only then the controls, which would do nothing useful in the first two cases.
El sound_controls(const ViewerApp& app) {
  if (!app.has_sound) return text("no sound").size(11).color(SECONDARY_GREY);
  if (app.shared.sound->output_state.load(std::memory_order_relaxed) == 2)
    return text("sound: no output device").size(11).color(WARNING_RED);
  const bool muted = app.shared.playback->muted.load(std::memory_order_relaxed);
  const std::int32_t percent = volume_percent(app.volume);
  El mute = small_button(muted ? "Unmute" : "Mute", muted ? WARNING_RED : LIGHT_TEXT,
                         ViewerMsg{msg::ToggleMute{}});
  // The slider works in percent, so msg::Volume carries 0 to 200 and not the 0 to 2 scale of
  // app.volume. The release is a message of its own, apart from the changes sent while dragging.
  El volume = slider<ViewerMsg>(0, 200, static_cast<float>(percent))
                  .step(5)
                  .on_change([](float value) { return ViewerMsg{msg::Volume{value}}; })
                  .on_release(ViewerMsg{msg::VolumeReleased{}})
                  .width(Fixed(120))
                  .height(16);
  El label = text(fmt::format("{} %", percent)).size(11).color(SECONDARY_GREY);
  return row<ViewerMsg>({mute, volume, label}).spacing(8).align_items(Align::Center);
}

El bottom_bar(const ViewerApp& app) {
  // Either text takes all spare width, which keeps the sound controls and buttons at the right.
  // The warning replaces the hint, so the bar never shows both.
  El hint = app.struggling
                ? text(std::string(STRUGGLING_TEXT)).size(11).color(AMBER).width(Fill)
                : text(std::string(HINT_TEXT)).size(11).color(SECONDARY_GREY).width(Fill);
  El fullscreen = small_button(app.fullscreen ? "Leave fullscreen" : "Fullscreen", LIGHT_TEXT,
                               ViewerMsg{msg::ToggleFullscreen{}});
  El stop = small_button("Stop watching", LIGHT_TEXT, ViewerMsg{msg::StopWatching{}});
  El content = row<ViewerMsg>({hint, sound_controls(app), fullscreen, stop})
                   .spacing(10)
                   .align_items(Align::Center);
  return container(content)
      .width(Fill)
      .padding(Padding(8, 14))
      .style(filled(BADGE_BACKGROUND, BADGE_RADIUS));
}

}  // namespace

// The smaller of the two ratios wins, so the picture is neither cropped nor distorted. A 1280×720
// picture in a 1000×1000 window has the ratios 0.78 and 1.39; the first gives a box of 1000×562.5.
toolkit::Size picture_box(const DecodedFrame* picture, toolkit::Size window) {
  const float w = picture ? static_cast<float>(picture->width) : 16.0f;
  const float h = picture ? static_cast<float>(picture->height) : 9.0f;
  const float by_width = window.width / w;
  const float by_height = window.height / h;
  const float scale = std::isnan(by_height) ? by_width : std::fmin(by_width, by_height);
  return {w * scale, h * scale};
}

// A notice freezes the clock at the moment it appeared. An end at or before the start gives 0, and
// part seconds are cut off: 7.9 s shows as 7.
std::chrono::seconds live_clock(const ViewerApp& app) {
  const auto* notice = app.phase.notice();
  const Instant until = notice ? notice->since : app.seams.now();
  if (until <= app.started) return std::chrono::seconds(0);
  return std::chrono::duration_cast<std::chrono::seconds>(until - app.started);
}

// There is no hour field: 3725 seconds give "62:05". Negative input counts as 0, since the
// remainder would otherwise print with a minus sign.
std::string live_clock_text(std::chrono::seconds since_start) {
  const auto seconds = std::max<std::int64_t>(since_start.count(), 0);
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

// The order sets the priority: waiting hides a notice, and a notice hides the AV1 line. The empty
// result makes the middle draw no badge.
std::string middle_text(const ViewerApp& app) {
  if (app.phase.waiting()) return "connecting…";
  if (const auto* notice = app.phase.notice()) return notice->text;
  if (app.no_av1) return std::string(NO_AV1_TEXT);
  return {};
}

std::int32_t volume_percent(float volume) {
  // Tested first because std::clamp passes NaN through and rounding it gives no defined number.
  // Infinity needs no test: it clamps to 200.
  if (std::isnan(volume)) return 0;
  const float percent = std::clamp(volume * 100.0f, 0.0f, 200.0f);
  return static_cast<std::int32_t>(std::lround(percent));
}

// A part with nothing to tell is left out together with its separator. For example, 59.94 fps,
// 4200 kbps and an automatic delay of 120 ms at 1280×720 give "1280×720 · 60 fps · 4.2 Mbps · 120
// ms delay (auto)". With a delay of 0 the automatic flag is not shown either.
std::string stats_text(std::uint32_t width, std::uint32_t height, float fps, std::uint32_t kbps,
                       std::uint64_t recovered, std::uint64_t gaps_given_up, std::uint32_t delay_ms,
                       bool automatic_delay, std::uint32_t sound_kbps,
                       std::optional<VideoCodec> codec, const std::optional<std::string>& route) {
  if (width == 0 || height == 0) return "waiting for the picture";
  std::string out = fmt::format("{}×{} · {} fps · {:.1f} Mbps", width, height, whole_fps(fps),
                                static_cast<double>(kbps) / 1000.0);
  if (delay_ms != 0) {
    out += fmt::format(" · {} ms delay", delay_ms);
    if (automatic_delay) out += " (auto)";
  }
  if (recovered != 0) out += fmt::format(" · {} recovered", recovered);
  if (gaps_given_up != 0) out += fmt::format(" · {} lost", gaps_given_up);
  if (sound_kbps != 0) out += fmt::format(" · sound {} kbps", sound_kbps);
  if (codec) out += fmt::format(" · {}", codec_text(codec));
  if (route) out += fmt::format(" · {}", *route);
  return out;
}

toolkit::Element<ViewerMsg> view(const ViewerApp& app) {
  El overlay = column<ViewerMsg>({top_bar(app), middle(app), bottom_bar(app)})
                   .spacing(0)
                   .width(Fill)
                   .height(Fill);
  // The order matters: the first layer lies at the bottom, so the picture must come before the
  // overlay.
  El layers = stack<ViewerMsg>({picture_layer(app), overlay}).width(Fill).height(Fill);
  // Wraps both layers, as the filling overlay covers the picture and a press on its empty middle
  // must still count as one on the picture.
  El clickable = mouse_area(layers).on_press(ViewerMsg{msg::PictureClicked{}});
  return container(clickable).width(Fill).height(Fill).style(filled(WINDOW_BACKGROUND));
}

// The stream's title is ignored until the streamer is known. An empty title gives the bare name,
// without a dangling separator.
std::string title(const ViewerApp& app) {
  if (!app.streamer) return "Zarnu stream";
  if (app.title.empty()) return app.streamer->username;
  return fmt::format("{} · {}", app.streamer->username, app.title);
}

// Escape gives its message whether or not the window is fullscreen. Other keys stop here and are
// not passed on as window events.
std::optional<ViewerMsg> map_event(const toolkit::Event& event, toolkit::WindowId window) {
  if (const auto* key = std::get_if<toolkit::KeyPressed>(&event)) {
    if (key->key == toolkit::Key::Escape) return ViewerMsg{msg::LeaveFullscreen{}};
    return std::nullopt;
  }
  if (toolkit::is_window_event(event)) return ViewerMsg{msg::WindowEvent{event, window}};
  return std::nullopt;
}

}  // namespace zarnu::viewer::app
