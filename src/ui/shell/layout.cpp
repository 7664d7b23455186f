#include "ui/shell/layout.hpp"

#include <cstdlib>

#include <toolkit/controls.hpp>

#include "config/data_dir.hpp"
#include "ui/chat/column.hpp"
#include "ui/members/inputs.hpp"
#include "ui/members/members.hpp"
#include "ui/pages/feedback.hpp"
#include "ui/pages/inputs.hpp"
#include "ui/pages/profile.hpp"
#include "ui/pages/rail.hpp"
#include "ui/pages/update_banner.hpp"
#include "ui/pages/whats_new.hpp"
#include "ui/settings/settings.hpp"
#include "ui/shell/share_picker.hpp"
#include "ui/sidebar/inputs.hpp"
#include "ui/sidebar/sidebar.hpp"
#include "ui/sidebar/version_line.hpp"
#include "ui/theme/theme.hpp"
#include "ui/voice/parts.hpp"
#include "ui/widgets/widgets.hpp"
#include "voice/upkeep/health.hpp"

namespace zarnu::ui::shell {

namespace {

using app::AppMsg;
using Element = toolkit::Element<AppMsg>;
using toolkit::Fill;
using toolkit::Fixed;

constexpr float SIDEBAR_WIDTH = 232;
constexpr float RAIL_WIDTH = 56;
constexpr float MEMBERS_WIDTH = 200;

// A slot whose view is not drawn yet: a bare panel.
Element slot(toolkit::Length width) {
  return toolkit::container(toolkit::space()).width(width).height(Fill).style(theme::panel());
}

// The settings page's inputs that the session does not hold; the engines' reports join
// them when the engines run.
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
  if (!session.call.voice.in_call()) return rows;
  for (const app::UserId user : session.call.voice.members()) {
    const zarnu::voice::model::FriendLink* link = session.call.voice.link(user);
    if (link == nullptr) continue;
    settings::LinkRow row;
    row.user = user;
    row.state = row_state(link->phase);
    row.route = link->route_label;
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
  if (hint->kind != Kind::SilentMicrophone && hint->kind != Kind::ClippingMicrophone)
    return std::nullopt;
  return settings::MicHealth{hint->kind == Kind::SilentMicrophone
                                 ? settings::MicHealth::Kind::Silent
                                 : settings::MicHealth::Kind::TooLoud,
                             zarnu::voice::upkeep::health::hint_text(*hint)};
}

}  // namespace

settings::PageInputs settings_inputs(const app::Session& session, const app::UpdateState& update) {
  settings::PageInputs in;
  in.audio_running = session.call.audio_running;
  in.audio_error = session.call.audio_error;
  if (const auto& meter = session.call.mic_meter)
    in.mic_level = settings::MicLevel{meter->level_dbfs, meter->voice_probability, meter->agc_db};
  in.mic_health = mic_health(session.call.voice);
  in.mic_failure = session.call.voice.mic_failure();
  in.echo = settings::EchoReport{
      session.call.voice.mic_hears_speakers(),
      static_cast<std::int32_t>(session.call.voice.mic_hears_speakers_lag_ms()),
      session.call.voice.echo_cancelling(),
      static_cast<std::int32_t>(session.call.voice.echo_cancelling_db())};
  in.links = link_rows(session);
  in.update_line = sidebar::version_line(update);
  static const std::string folder = [] {
    const char* home = std::getenv("HOME");
    const auto dir = config::data_dir_location();
    return dir ? settings::shown_folder(*dir, home ? home : "") : std::string("~/.config/zarnu");
  }();
  in.data_folder = folder;
  if (session.settings.encoder_info)
    in.encoders = settings::Encoders{session.settings.encoder_info->first,
                                     session.settings.encoder_info->second};
  return in;
}

namespace {

Element page_of(const app::Session& session, const config::Config& settings,
                const app::UpdateState& update, WhatsNewInputs whats_new) {
  switch (session.page) {
    case app::Page::Chat:
      return chat::column(session, settings);
    case app::Page::Settings:
      return settings::frame(session, settings, settings_inputs(session, update));
    case app::Page::Feedback:
      return pages::feedback_page(session.feedback);
    case app::Page::Profile:
      return pages::profile_page(pages::profile_input(session, session.profile.profile_user));
    case app::Page::WhatsNew:
      return pages::whats_new_page(whats_new.entries, whats_new.previous_version);
    case app::Page::SharePicker:
      if (const auto& picker = session.streams.share_picker) {
        SharePickerState state{picker->sources, picker->selected, picker->listing, std::nullopt};
        if (session.settings.encoder_info && !session.settings.encoder_info->first.empty())
          state.encoder_label = session.settings.encoder_info->first;
        return share_picker(session, &state, settings.stream);
      }
      break;
  }
  return slot(Fill);
}

}  // namespace

RowMetrics row_metrics(config::RowSize rows) {
  switch (rows) {
    case config::RowSize::Compact:
      return {24, 2, 20, 18};
    case config::RowSize::Large:
      return {40, 3, 36, 26};
    case config::RowSize::Comfortable:
      break;
  }
  return {32, 3, 28, 22};
}

Element content(const app::Session& session, const config::Config& settings,
                const app::UpdateState& update, WhatsNewInputs whats_new, float width) {
  const bool rail = settings.sidebar == config::Sidebar::Rail;
  Element side = rail ? Element(toolkit::container(pages::sidebar_rail(pages::rail_input(session)))
                                    .width(Fixed(RAIL_WIDTH))
                                    .height(Fill))
                      : Element(toolkit::container(sidebar::view(sidebar::sidebar_input(session),
                                                                 settings, update))
                                    .width(Fixed(SIDEBAR_WIDTH))
                                    .height(Fill));
  auto columns = toolkit::row<AppMsg>(
                     {side, widgets::divider(), page_of(session, settings, update, whats_new)})
                     .width(Fill)
                     .height(Fill);
  if (width >= MEMBERS_MIN_WIDTH) {
    columns.push(widgets::divider());
    columns.push(toolkit::container(members::column(members::column_input(session), settings))
                     .width(Fixed(MEMBERS_WIDTH))
                     .height(Fill));
  }
  auto body = toolkit::column<AppMsg>({}).width(Fill).height(Fill);
  if (auto banner = pages::update_banner(update)) body.push(std::move(*banner));
  body.push(std::move(columns));
  return toolkit::container(body).width(Fill).height(Fill).style(theme::app_background());
}

Element main_layout(const app::Session& session, const config::Config& settings,
                    const app::UpdateState& update, WhatsNewInputs whats_new) {
  return toolkit::responsive<AppMsg>([&session, &settings, &update, whats_new](float width) {
    return content(session, settings, update, whats_new, width);
  });
}

}  // namespace zarnu::ui::shell
