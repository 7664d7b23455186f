/*
 * Translates the session into the plain records the panes are drawn from, so that the views need
 * not know the session. `layout_input` gathers them all and `page_input` picks the one for the
 * shown page, calling `settings_inputs` or the share functions only when their page is up. Most
 * values are copied, but the feedback page's record refers into the session and the What's new
 * record into the changelog's entries, so both must outlive the result. Nothing here changes the
 * session.
 */
#include "ui/shell/inputs.hpp"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "app/session.hpp"
#include "config/data_dir.hpp"
#include "ui/chat/inputs.hpp"
#include "ui/members/inputs.hpp"
#include "ui/pages/inputs.hpp"
#include "ui/settings/inputs.hpp"
#include "ui/sidebar/inputs.hpp"
#include "ui/sidebar/version_line.hpp"
#include "ui/voice/parts.hpp"
#include "voice/upkeep/health.hpp"

namespace zarnu::ui::shell {

namespace {

// Maps the call's phases to the states the settings page words: a path still being found reads as
// signaling, a dropped link as disconnected. `Failed` leaves the switch, so a value outside the
// enumerators also ends as failed.
settings::LinkRow::State row_state(zarnu::voice::commands::LinkPhase phase) {
  using State = settings::LinkRow::State;
  switch (phase) {
    case zarnu::voice::commands::LinkPhase::FindingPath:
      return State::Signaling;
    case zarnu::voice::commands::LinkPhase::Connecting:
      return State::Connecting;
    case zarnu::voice::commands::LinkPhase::Connected:
      return State::Connected;
    case zarnu::voice::commands::LinkPhase::Dropped:
      return State::Disconnected;
    case zarnu::voice::commands::LinkPhase::Failed:
      break;
  }
  return State::Failed;
}

// The call's links in the order of the room's members.
std::vector<settings::LinkRow> link_rows(const app::Session& session) {
  std::vector<settings::LinkRow> rows;
  // Outside a call the list is empty, whatever links the model may still hold.
  if (!session.call.voice.in_call()) return rows;
  for (const app::UserId user : session.call.voice.members()) {
    const zarnu::voice::model::FriendLink* link = session.call.voice.link(user);
    // A member need not have a link; such a member gets no row.
    if (link == nullptr) continue;
    settings::LinkRow row;
    row.user = user;
    row.name = session.user_name(user);
    row.state = row_state(link->phase);
    row.route = link->route_label;
    // Before the first report the row keeps its default depth and concealed count.
    // `settings::jitter_now_text` leaves a row out while its depth is 0.
    if (link->latest) {
      row.depth_ms = link->latest->buffer_ms;
      row.concealed = link->latest->concealed;
    }
    row.relay_reason = ui::voice::relay_reason_text(*link);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The microphone findings the settings page shows; the others belong to the call panel.
std::optional<settings::MicHealth> mic_health(const zarnu::voice::model::VoiceModel& voice) {
  const auto& hint = voice.mic_health();
  if (!hint) return std::nullopt;
  using Kind = zarnu::voice::commands::HintKind;
  // Only these two kinds pass, and the choice below relies on it: whatever is not silent is taken
  // as too loud. A further kind let through here needs its own case there.
  if (hint->kind != Kind::SilentMicrophone && hint->kind != Kind::ClippingMicrophone)
    return std::nullopt;
  return settings::MicHealth{hint->kind == Kind::SilentMicrophone
                                 ? settings::MicHealth::Kind::Silent
                                 : settings::MicHealth::Kind::TooLoud,
                             zarnu::voice::upkeep::health::hint_text(*hint)};
}

}  // namespace

// Starts from an empty record and fills in what the session knows, so a field left alone means
// "not known" to the page. Called for each build of the settings page, it passes on the readings
// of that moment.
settings::PageInputs settings_inputs(const app::Session& session, const app::UpdateState& update) {
  settings::PageInputs in;
  in.audio_running = session.call.audio_running;
  in.audio_error = session.call.audio_error;
  // Without a meter `mic_level` stays empty, which `settings::level_status_text` words as
  // listening while the audio runs.
  if (const auto& meter = session.call.mic_meter)
    in.mic_level = settings::MicLevel{meter->level_dbfs, meter->voice_probability, meter->agc_db};
  in.mic_health = mic_health(session.call.voice);
  in.mic_failure = session.call.voice.mic_failure();
  // The fields are filled by position: whether the microphone hears the speakers and the lag in
  // ms, then whether echo is being cancelled and by how many dB. Swapping the two numbers would
  // still compile.
  in.echo = settings::EchoReport{
      session.call.voice.mic_hears_speakers(),
      static_cast<std::int32_t>(session.call.voice.mic_hears_speakers_lag_ms()),
      session.call.voice.echo_cancelling(),
      static_cast<std::int32_t>(session.call.voice.echo_cancelling_db())};
  in.links = link_rows(session);
  in.update_line = sidebar::version_line(update);
  // Worked out once, on the first call, and kept for the run, so a later change of HOME does not
  // show. `getenv` may return null, from which no `string_view` may be built, hence the empty
  // string; `shown_folder` then leaves the path whole. The fixed text stands in when no directory
  // is found.
  static const std::string folder = [] {
    const char* home = std::getenv("HOME");
    const auto dir = config::data_dir_location();
    return dir ? settings::shown_folder(*dir, home ? home : "") : std::string("~/.config/zarnu");
  }();
  in.data_folder = folder;
  // The pair holds the H.264 label and an optional AV1 label. While it is absent, `encoders` stays
  // empty and the streaming page says it is still looking.
  if (session.settings.encoder_info)
    in.encoders = settings::Encoders{session.settings.encoder_info->first,
                                     session.settings.encoder_info->second};
  return in;
}

ShareInput share_input(const app::Session& session) {
  ShareInput in;
  // Outside a voice channel the room and the others keep their defaults, and only `av1_found` is
  // filled in.
  if (const auto channel = session.call.voice.channel()) {
    // The name and the people come from separate lookups, and either may find nothing: an unknown
    // channel leaves the name at its default, and a channel without an entry in `voice_rooms`
    // leaves the list empty.
    if (const net::proto::Channel* c = session.directory.find_channel(*channel)) in.room = c->name;
    const auto room = session.directory.voice_rooms.find(*channel);
    if (room != session.directory.voice_rooms.end())
      for (net::proto::UserId user : room->second)
        if (user != session.directory.me.id) in.others.push_back(session.user_name(user));
  }
  // False both while the encoders are unknown and when none does AV1; the two cases look the same
  // to the picker.
  in.av1_found = session.settings.encoder_info && session.settings.encoder_info->second.has_value();
  return in;
}

std::optional<SharePickerState> share_picker_state(const app::Session& session) {
  const auto& picker = session.streams.share_picker;
  if (!picker) return std::nullopt;
  SharePickerState state{picker->sources, picker->selected, picker->listing, std::nullopt};
  // An empty label is treated like an unknown one, so `encoder_label` is either absent or has text
  // to show.
  if (session.settings.encoder_info && !session.settings.encoder_info->first.empty())
    state.encoder_label = session.settings.encoder_info->first;
  return state;
}

PageInput page_input(const app::Session& session, const app::UpdateState& update,
                     WhatsNewInputs whats_new) {
  switch (session.page) {
    case app::Page::Chat:
      return chat::column_input(session);
    case app::Page::Settings:
      return SettingsPage{settings::page_state(session), settings_inputs(session, update)};
    case app::Page::Feedback:
      // A reference and not a copy: the page reads the session's own feedback state when it is
      // drawn.
      return std::cref(session.feedback);
    case app::Page::Profile:
      return pages::profile_input(session, session.profile.profile_user);
    case app::Page::WhatsNew:
      return whats_new;
    case app::Page::SharePicker:
      // The page can be named while the picker is closed. Then the break leads to `NoPage`, and
      // `share_input` is not called at all.
      if (auto picker = share_picker_state(session))
        return SharePage{share_input(session), std::move(*picker)};
      break;
  }
  return NoPage{};
}

// The rail's and the sidebar's records are both built although only one is drawn: the choice
// depends on the settings, which are not known here.
LayoutInput layout_input(const app::Session& session, const app::UpdateState& update,
                         WhatsNewInputs whats_new) {
  return {pages::rail_input(session), sidebar::sidebar_input(session),
          members::column_input(session), page_input(session, update, whats_new)};
}

}  // namespace zarnu::ui::shell
