// Streaming: what the own stream sends, the encoders found, and how friends' streams are
// watched.
#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <toolkit/controls.hpp>

#include "ui/settings/parts.hpp"
#include "ui/settings/settings.hpp"
#include "ui/theme/theme.hpp"

namespace zarnu::ui::settings {

namespace {

using app::AppMsg;
using config::CodecChoice;
using config::ResolutionCap;
using toolkit::Align;
using toolkit::Fill;

// `Kind` appears only inside the body, so each caller names it, as in `option<Res>`, while `Enum`
// is deduced from the two values, which must have the same type. The choice travels as one byte,
// so an enumerator above 255 would be cut off by the cast. The last field marks the option that
// equals the stored setting.
template <class Kind, class Enum>
ChoiceOption option(std::string label, Enum value, Enum current) {
  return {std::move(label), SettingChange{Kind{static_cast<std::uint8_t>(value)}},
          value == current};
}

// Gathers the rows in a vector because the notes after the controls depend on what `inputs`
// offers. The description and the recommendation are both given the same `target`, so the two
// texts speak of one configuration.
Element quality_card(const config::StreamSettings& stream, const PageInputs& inputs) {
  using Res = SettingChange::StreamResolution;
  const config::EncoderTarget target = stream.encoder_target();
  // A rate other than 30 marks the "60" option, so exactly one of the two is marked whatever
  // number is stored.
  const bool thirty = stream.fps == 30;
  // True only once the encoders are known, one of them does AV1 and the codec is not fixed to
  // H.264. Auto and AV1 count alike here, and while the encoders are still unknown the
  // recommendation is asked for without AV1.
  const bool av1 = inputs.encoders && inputs.encoders->av1 && stream.codec != CodecChoice::H264;
  // The upload slider stands at `upload_value`, the rate taken from the encoder target, and not at
  // the raw stored cap. With no cap set it therefore rests on the recommended rate, and
  // `upload_value_text` beside it adds the word "recommended".
  std::vector<Element> rows{
      choice_row("Resolution", "A cap: a smaller game is sent as it is.",
                 {option<Res>("Native", ResolutionCap::Native, stream.resolution),
                  option<Res>("1440p", ResolutionCap::P1440, stream.resolution),
                  option<Res>("1080p", ResolutionCap::P1080, stream.resolution),
                  option<Res>("720p", ResolutionCap::P720, stream.resolution)}),
      choice_row("Frame rate",
                 "30 gives each frame twice the bits: a sharper picture at the same upload (the "
                 "slider below).",
                 {{"60", SettingChange{SettingChange::StreamFps{60}}, !thirty},
                  {"30", SettingChange{SettingChange::StreamFps{30}}, thirty}}),
      slider_block("Upload per viewer, at most",
                   "Each friend watching costs this much of your upload. The stream goes lower by "
                   "itself when their connection cannot take it.",
                   upload_value_text(stream),
                   {2, 30, 1, static_cast<float>(upload_value(stream).mbps),
                    [](float v) { return SettingChange{SettingChange::StreamMaxMbps{v}}; }})};
  // `describe_target` is optional and tested before the call. Without it the note keeps just the
  // fixed sentence; with it the description comes first, in the same note.
  rows.push_back(parts::note(
      inputs.describe_target ? inputs.describe_target(target) + " Changes reach a running stream."
                             : "Changes reach a running stream.",
      theme::MUTED));
  // Optional as well: without it the card ends at the note above. The result is a local copy, so
  // its strings can be moved into the notes, and a warning gets a note of its own in amber below
  // the muted text.
  if (inputs.recommend) {
    Recommendation r = inputs.recommend(target, av1);
    rows.push_back(parts::note(std::move(r.text), theme::MUTED));
    if (r.warning) rows.push_back(parts::note(std::move(*r.warning), theme::AMBER));
  }
  return card("QUALITY", std::move(rows));
}

Element sound_card(const config::StreamSettings& stream) {
  // The setting is a factor and the page shows percent: 0.85 becomes 85. A value that is not
  // finite is caught first, since `std::lround` gives no specified result for it, and shows as 0.
  // The text and the slider both use this rounded number, so they agree.
  const long volume =
      std::isfinite(stream.viewer.volume) ? std::lround(stream.viewer.volume * 100) : 0;
  return card(
      "SOUND",
      {toggle_row("Game audio",
                  "The sound of the app you share goes with the picture. Only that app is heard; "
                  "for a whole screen, everything but Zarnu. Your voices never go this way.",
                  stream.game_audio,
                  [](bool on) { return SettingChange{SettingChange::GameAudio{on}}; }),
       slider_block("Game audio in the viewer",
                    "How loud a friend's stream plays for you, on top of the system volume. 100 % "
                    "is as sent. Changes reach an open viewer.",
                    fmt::format("{} %", volume),
                    {0, 200, 5, static_cast<float>(volume),
                     [](float v) { return SettingChange{SettingChange::ViewerVolumePct{v}}; }})});
}

// `inputs.encoders` is empty until the search has reported, and the first row then shows the
// searching text. Afterwards `h264` is a plain label, while `av1` is itself optional and is read
// only after both checks.
Element encoder_card(const config::StreamSettings& stream, const PageInputs& inputs) {
  using Codec = SettingChange::StreamCodec;
  const auto& found = inputs.encoders;
  std::vector<Element> rows{
      value_row("Found on this PC", std::nullopt,
                found ? found->h264 : "looking for an encoder\u2026", theme::TEXT),
      value_row("AV1 encoder", std::nullopt,
                found && found->av1 ? *found->av1 : "none: this PC streams H.264", theme::TEXT),
      choice_row("Codec",
                 "Auto sends AV1 when this PC encodes it and everyone watching decodes it (a third "
                 "fewer bits for the same picture); H.264 otherwise, and for anyone on an older "
                 "Zarnu.",
                 {option<Codec>("Auto", CodecChoice::Auto, stream.codec),
                  option<Codec>("H.264", CodecChoice::H264, stream.codec),
                  option<Codec>("AV1", CodecChoice::Av1, stream.codec)})};
  // Shown only when the search has finished without an AV1 encoder, not while it is still running.
  // The AV1 option stays selectable in that case, so the note tells what choosing it does.
  if (found && !found->av1)
    rows.push_back(parts::note("No AV1 encoder here: Auto and AV1 both send H.264.", theme::MUTED));
  return card("ENCODER", std::move(rows));
}

// Takes only the viewer's settings, since nothing here changes what the own stream sends. The
// delay takes one or two rows, depending on whether it is automatic.
Element watching_card(const config::ViewerSettings& viewer) {
  const bool automatic = automatic_delay(viewer);
  std::vector<Element> rows{
      toggle_row("Open streams fullscreen",
                 "The viewer starts fullscreen; Esc or the button leaves it.", viewer.fullscreen,
                 [](bool on) { return SettingChange{SettingChange::ViewerFullscreen{on}}; }),
      toggle_row("Remember the viewer window", "The next stream opens where you left the last one.",
                 viewer.remember_window,
                 [](bool on) { return SettingChange{SettingChange::ViewerRememberWindow{on}}; }),
      toggle_row("Show stats in the viewer",
                 "Size, frame rate, bitrate, delay and recovered packets, top right.",
                 viewer.show_stats,
                 [](bool on) { return SettingChange{SettingChange::ViewerShowStats{on}}; }),
      toggle_row("Automatic delay",
                 "A small buffer before the picture shows, just big enough for how late frames "
                 "arrive on this link: a few dozen ms on a good connection, more on shaky Wi-Fi. "
                 "Changes reach an open viewer.",
                 automatic,
                 [](bool on) { return SettingChange{SettingChange::ViewerDelayAuto{on}}; })};
  // The slider exists only while the delay is the user's own. Switching the toggle above sends a
  // message, and the row appears or goes when the page is next built from the changed settings.
  if (!automatic) {
    // The slider's position is held to its 500 ms end while the text shows the stored number: with
    // 800 stored, the text reads "800 ms" and the handle stands at 500. The minimum is taken on
    // the unsigned value, before the conversion to float.
    rows.push_back(slider_block(
        "Delay",
        "Your own buffer instead: more rides out a shaky connection, less is closer to live. 0 "
        "shows frames the moment they arrive. Changes reach an open viewer.",
        fmt::format("{} ms", viewer.delay_ms),
        {0, 500, 10, static_cast<float>(std::min<std::uint32_t>(viewer.delay_ms, 500)),
         [](float v) { return SettingChange{SettingChange::ViewerDelayMs{v}}; }}));
  }
  return card("WATCHING", std::move(rows));
}

}  // namespace

// The view points at a string literal, so it stays valid for the whole run and a caller may keep
// it. `streaming_page` makes a `std::string` of it for its toggle row.
std::string_view boost_hint() {
  return "While you stream, Zarnu's capture and encoder threads run ahead of other work, so a "
         "game in front costs fewer frames. Turn it off if your game stutters while you "
         "stream. The real headroom comes from capping the game's frame rate.";
}

// Builds the page afresh from the configuration and the inputs and keeps nothing between calls.
// The page state is left unnamed because no card here depends on it. Controls do not write to
// `config`: each one yields a `SettingChange`, and the new value shows once the page is built
// again.
Element streaming_page(const PageState&, const config::Config& config, const PageInputs& inputs) {
  const config::StreamSettings& stream = config.stream;
  // Built ahead of the column so that the last card can take it as its single row. The button
  // carries a ready message instead of a function, as it has no value to pass on.
  auto reset =
      toolkit::row<AppMsg>(
          {label_block("Reset this section", "Quality and viewer options back to defaults."),
           parts::text_button("Reset", parts::changed(SettingChange::ResetSection{3}),
                              theme::danger_ghost())})
          .spacing(16)
          .align_items(Align::Center);
  // The sound card gets the whole stream settings because it mixes both directions: `game_audio`
  // concerns the sent stream, `viewer.volume` the watched ones. The watching card needs
  // `stream.viewer` alone.
  return toolkit::column<AppMsg>(
             {quality_card(stream, inputs), sound_card(stream), encoder_card(stream, inputs),
              card("PRIORITY",
                   {toggle_row(
                       "Boost while live", std::string(boost_hint()), stream.boost,
                       [](bool on) { return SettingChange{SettingChange::StreamBoost{on}}; })}),
              watching_card(stream.viewer), card("RESET", {reset})})
      .spacing(14)
      .width(Fill);
}

}  // namespace zarnu::ui::settings
