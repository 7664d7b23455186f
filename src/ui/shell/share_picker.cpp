/*
 * Builds the page that starts a stream, from the call, the picker state and the stream settings
 * passed in. share_picker lays out the page and takes its wording from the plain text functions,
 * which build no widgets. The page keeps no state of its own: a press or toggle becomes an AppMsg,
 * and a change shows once the page is built again from new input. The picker may be null or still
 * listing, so it is tested before its sources are read.
 */
#include "ui/shell/share_picker.hpp"

#include <utility>

#include <fmt/format.h>

#include "ui/theme/theme.hpp"
#include "ui/voice/live_box.hpp"
#include "ui/widgets/widgets.hpp"

namespace zarnu::ui::shell {

namespace {

using app::AppMsg;
using app::CaptureSource;
using Element = toolkit::Element<AppMsg>;
using config::ResolutionCap;
using toolkit::Align;
using toolkit::Fill;

constexpr std::size_t MONITOR_ICON = 23;

// Recommended kbit/s at 30 and 60 fps.
struct Rates {
  // Both rates are in kbit/s, while EncoderTarget carries bit/s, so a comparison has to multiply
  // by 1000.
  std::uint32_t at30;
  std::uint32_t at60;
  // Only 30 selects the lower rate; 60 and any other frame rate get at30's higher neighbour, at60.
  std::uint32_t at(std::uint32_t fps) const { return fps == 30 ? at30 : at60; }
};
constexpr Rates H264_720{3'000, 5'000}, H264_1080{6'000, 10'000}, H264_1440{10'000, 16'000},
    H264_2160{20'000, 30'000};
constexpr Rates AV1_720{2'000, 3'000}, AV1_1080{4'000, 6'000}, AV1_1440{6'000, 10'000},
    AV1_2160{12'000, 18'000};

// Turns kbit/s into the number shown before "Mbps": 6'000 gives "6", and 2'500 would give "2.5".
std::string mbps(std::uint32_t kbps) {
  // Whole Mbit/s where the rate has no fraction, else one decimal.
  if (kbps % 1000 == 0) return std::to_string(kbps / 1000);
  return fmt::format("{:.1f}", kbps / 1000.0);
}

// One source as a card that can be pressed. The index is the source's position in the full list,
// not within its group, because SourcePicked carries it and the page compares it with
// picker->selected.
Element source_row(const CaptureSource& source, std::size_t index, bool selected) {
  // The text column fills the free width, which pushes the "detected" tag to the card's right
  // edge.
  auto texts = toolkit::column(toolkit::text(source.title).size(13),
                               toolkit::text(source_subtitle(source)).size(11).color(theme::MUTED))
                   .spacing(2)
                   .width(Fill);
  auto row = toolkit::row<AppMsg>(toolkit::container(toolkit::space())
                                      .width(toolkit::Fixed(64))
                                      .height(toolkit::Fixed(36))
                                      .style(theme::inset()),
                                  texts)
                 .spacing(12)
                 .align_items(Align::Center);
  if (source.game)
    row.push(toolkit::container(toolkit::text("detected").size(10))
                 .padding({2, 6})
                 .style(theme::accent_tag()));
  return toolkit::button<AppMsg>(row)
      .width(Fill)
      .padding({8, 10})
      .style(theme::choice_card(selected))
      .on_press(AppMsg::SourcePicked{index});
}

// A null picker, a running listing and a missing list all show the waiting text; an empty list is
// a finished search that found nothing and gets its own text. The tests must stay in this order,
// since the list is dereferenced right after the first one.
Element source_list(const SharePickerState* picker) {
  if (picker == nullptr || picker->listing || !picker->sources)
    return toolkit::text("Looking at your windows…").size(12).color(theme::MUTED);
  const std::vector<CaptureSource>& sources = *picker->sources;
  if (sources.empty())
    return toolkit::text("No window or monitor to share was found.").size(12).color(theme::MUTED);
  auto col = toolkit::column<AppMsg>();
  const std::vector<GroupHeading> headings = group_headings(sources);
  // The headings come in ascending order of `before`, so one iterator moving along with the loop
  // meets each of them at its source.
  auto heading = headings.begin();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (heading != headings.end() && heading->before == i) {
      // The first heading has no gap above it; later ones get 8 px to set their group apart from
      // the previous one.
      col.push(toolkit::container(
                   toolkit::text(std::string(heading->group)).size(11).color(theme::MUTED))
                   .padding({i == 0 ? 0.0f : 8.0f, 0, 2, 2}));
      ++heading;
    }
    col.push(source_row(sources[i], i, i == picker->selected));
  }
  return col;
}

// Chooses the rate table for the recommendation: AV1 needs both an encoder found by the probe and
// a codec setting that doesn't force H.264.
bool av1_possible(const ShareInput& input, const config::StreamSettings& settings) {
  return input.av1_found && settings.codec != config::CodecChoice::H264;
}

}  // namespace

// The game flag is tested first, so a source that has it is grouped as a game whatever its monitor
// flag says. The returned views point at string literals and stay valid for good, which
// GroupHeading relies on.
std::string_view source_group(const CaptureSource& source) {
  if (source.game) return "Game";
  return source.monitor ? "Whole screen" : "Other windows";
}

// Compares each source with the last heading written. Game, game, window, monitor gives headings
// before 0, 2 and 3. The sources are not sorted here, so a group that comes back after another one
// gets a second heading.
std::vector<GroupHeading> group_headings(const std::vector<CaptureSource>& sources) {
  std::vector<GroupHeading> out;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::string_view group = source_group(sources[i]);
    if (out.empty() || out.back().group != group) out.push_back({i, group});
  }
  return out;
}

// Only monitors show a refresh rate, and the note on exclusive fullscreen appears when the source
// has exclusive_games set. A game window differs from other windows by its "Running now" prefix.
std::string source_subtitle(const CaptureSource& s) {
  if (s.monitor)
    return s.exclusive_games ? fmt::format("{}×{} · {} Hz · for games in exclusive fullscreen",
                                           s.width, s.height, s.refresh_hz)
                             : fmt::format("{}×{} · {} Hz", s.width, s.height, s.refresh_hz);
  return s.game ? fmt::format("Running now · {}×{} · window", s.width, s.height)
                : fmt::format("{}×{} · window", s.width, s.height);
}

std::string describe_settings(const config::EncoderTarget& t) {
  std::string size;
  // There is no default case: a resolution cap added to the enum needs a case here, or the
  // sentence starts with an empty size.
  switch (t.resolution) {
    case ResolutionCap::Native:
      size = "The game's own size";
      break;
    case ResolutionCap::P1440:
      size = "Up to 1440p";
      break;
    case ResolutionCap::P1080:
      size = "Up to 1080p";
      break;
    case ResolutionCap::P720:
      size = "Up to 720p";
      break;
  }
  // The cap is held in bit/s and shown in Mbit/s, so 8'000'000 reads as 8.
  return fmt::format("{} at {} fps, {} Mbps per viewer at most.", size, t.fps,
                     t.bitrate_bps / 1'000'000);
}

// Picks the table by codec, then the row by resolution and the column by frame rate. 1080p at 60
// fps gives 10 Mbps with H.264 and 6 with AV1.
Recommendation recommendation_text(const config::EncoderTarget& t, bool av1) {
  constexpr std::string_view COST = "Three friends watching cost three times that.";
  const Rates r720 = av1 ? AV1_720 : H264_720;
  const Rates r1080 = av1 ? AV1_1080 : H264_1080;
  const Rates r1440 = av1 ? AV1_1440 : H264_1440;
  const Rates r2160 = av1 ? AV1_2160 : H264_2160;
  // With the game's own size the pixel count isn't known here, so three typical sizes are listed
  // and no warning is given: there is no single rate to hold the cap against.
  if (t.resolution == ResolutionCap::Native)
    return {fmt::format("Recommended for the game's own size at {} fps: a 1080p game needs about "
                        "{} Mbps per viewer, 1440p about {}, 4K about {}. {}",
                        t.fps, mbps(r1080.at(t.fps)), mbps(r1440.at(t.fps)), mbps(r2160.at(t.fps)),
                        COST),
            std::nullopt};
  // Native has returned above, so the last branch stands for 720p. std::pair deduces const char*
  // for each name, which gives the three branches one common type despite the different literal
  // lengths.
  const auto [name, rates] = t.resolution == ResolutionCap::P1440   ? std::pair{"1440p", r1440}
                             : t.resolution == ResolutionCap::P1080 ? std::pair{"1080p", r1080}
                                                                    : std::pair{"720p", r720};
  const std::uint32_t n = rates.at(t.fps);
  Recommendation out{fmt::format("Recommended for {} at {} fps: about {} Mbps per viewer. {}", name,
                                 t.fps, mbps(n), COST),
                     std::nullopt};
  // n is in kbit/s and the cap in bit/s. H.264 at 1080p and 30 fps has n = 6'000, so a cap of
  // 4'000'000 is below 6'000'000 and warns; a cap of exactly 6'000'000 does not.
  if (t.bitrate_bps < n * 1000)
    out.warning = fmt::format(
        "Your cap is {} Mbps, under the {} recommended: the picture will be "
        "softer.",
        t.bitrate_bps / 1'000'000, mbps(n));
  return out;
}

std::string share_subtitle(const ShareInput& input) {
  const std::vector<std::string>& names = input.others;
  std::string who;
  if (names.empty()) {
    who = "nobody else is here yet";
  } else {
    // The separator goes before each name but the first, so two names A and B read "A, B can
    // watch".
    for (std::size_t i = 0; i < names.size(); ++i) who += (i ? ", " : "") + names[i];
    who += " can watch";
  }
  return fmt::format("in {} · {}", input.room, who);
}

// Puts the header above a scrolling body with three parts: the source list, the quality card and
// the start row.
Element share_picker(const ShareInput& input, const SharePickerState* picker,
                     const config::StreamSettings& settings) {
  auto header =
      toolkit::container(
          toolkit::row<AppMsg>(
              widgets::icon(MONITOR_ICON).size(16).color(theme::DANGER),
              toolkit::text("Go live").size(16),
              toolkit::text(share_subtitle(input)).size(11).color(theme::MUTED).width(Fill),
              widgets::icon_button(widgets::icons::X, "Close (Esc)", AppMsg::SharePickerClosed{},
                                   theme::IconButton::Plain))
              .spacing(10)
              .align_items(Align::Center))
          .width(Fill)
          .padding({10, 16})
          .style(theme::panel());

  auto body = toolkit::column<AppMsg>().spacing(14).padding({16, 20, 24, 20}).max_width(760);
  body.push(voice::share_card("WHAT TO SHARE", source_list(picker)));

  // Each later read of picker->sources sits behind this flag, which proves that the pointer is set
  // and the optional holds a list.
  const bool ready = picker != nullptr && !picker->listing && picker->sources;
  // The selected index is checked against the list's size before use, because it is stored apart
  // from the list and could point past a shorter one.
  if (ready && picker->selected < picker->sources->size() &&
      (*picker->sources)[picker->selected].game)
    body.push(toolkit::container(
                  toolkit::text("Cap the game at 60 fps for a steady stream (the game's own "
                                "limit).")
                      .size(11)
                      .color(theme::MUTED))
                  .padding({0, 4}));

  // The description and the recommendation both work from this one target, so they speak of the
  // same resolution, frame rate and cap.
  const config::EncoderTarget target = settings.encoder_target();
  const Recommendation rec = recommendation_text(target, av1_possible(input, settings));
  auto quality = toolkit::column<AppMsg>().spacing(4);
  quality.push(toolkit::text(describe_settings(target)).size(12));
  quality.push(toolkit::text(rec.text).size(11).color(theme::MUTED));
  if (rec.warning) quality.push(toolkit::text(*rec.warning).size(11).color(theme::AMBER));
  quality.push(toolkit::row<AppMsg>(toolkit::text("Game audio").size(12).width(Fill),
                                    toolkit::toggler<AppMsg>(settings.game_audio)
                                        .size(20)
                                        .style(theme::toggle())
                                        .on_toggle([](bool on) -> AppMsg {
                                          // The toggler shows settings.game_audio and only reports
                                          // the press; it moves once the setting itself has
                                          // changed.
                                          return AppMsg::SettingChanged{app::SettingChange{
                                              app::SettingChange::GameAudio{on}}};
                                        }))
                   .spacing(8)
                   .align_items(Align::Center));
  // The label is optional inside a picker that may be null, so both are tested, and the waiting
  // text stands in for either.
  const std::string label =
      picker && picker->encoder_label ? *picker->encoder_label : "looking for an encoder…";
  quality.push(
      toolkit::row<AppMsg>(toolkit::text(label).size(11).color(theme::MUTED).width(Fill),
                           toolkit::button<AppMsg>(toolkit::text("Settings → Streaming").size(11))
                               .padding({2, 8})
                               .style(theme::ghost())
                               .on_press(AppMsg::OpenSettingsAt{3}))
          .spacing(8)
          .align_items(Align::Center));
  body.push(voice::share_card("QUALITY", quality));

  auto go_content = toolkit::row(toolkit::text("●").size(9), toolkit::text("Go live").size(12))
                        .spacing(6)
                        .align_items(Align::Center);
  auto go = toolkit::button<AppMsg>(go_content).padding({6, 14}).style(theme::danger_button());
  // The start button gets its message only when there is a finished list with something in it;
  // until then it is drawn but sends nothing.
  if (ready && !picker->sources->empty()) go.on_press(AppMsg::GoLive{});
  body.push(toolkit::row<AppMsg>(
                toolkit::text(fmt::format("Friends in {} get a Watch button. Leaving voice stops "
                                          "the stream.",
                                          input.room))
                    .size(11)
                    .color(theme::MUTED)
                    .width(Fill),
                toolkit::button<AppMsg>(toolkit::text("Cancel").size(12))
                    .padding({6, 12})
                    .style(theme::ghost())
                    .on_press(AppMsg::SharePickerClosed{}),
                go)
                .spacing(10)
                .align_items(Align::Center));

  // The header stays outside the scrollable, so the close button remains in reach however long the
  // source list is.
  return toolkit::column<AppMsg>(
      header, toolkit::scrollable(toolkit::container(body).center_x()).width(Fill).height(Fill));
}

}  // namespace zarnu::ui::shell
