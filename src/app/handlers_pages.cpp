// The What's new page and the settings page: opening and leaving them, and the settings
// page's own messages.
#include <filesystem>
#include <system_error>

#include "app/app.hpp"
#include "app/handlers.hpp"
#include "audio/owner.hpp"
#include "config/data_dir.hpp"
#include "log/log.hpp"
#include "logring/reports.hpp"
#include "stream/encode/encoders.hpp"

namespace zarnu::app {

namespace {

// The input and output device names, listed on the audio owner thread.
AppMsg list_devices() {
  // Both lists arrive or neither does: a failure gives only its text.
  auto lists = audio::owner::run_list_devices();
  if (!lists) return AppMsg::DevicesListed{std::unexpected(lists.error().display())};
  return AppMsg::DevicesListed{
      AppMsg::DevicesListed::Lists{std::move(lists->inputs), std::move(lists->outputs)}};
}

// The encoders the stream would use: the H.264 one and the AV1 one, if any.
AppMsg probe_encoders() {
  stream::encode::EncoderTexts texts = stream::encode::list_encoders();
  return AppMsg::EncodersProbed{std::move(texts.h264), std::move(texts.av1)};
}

}  // namespace

// The common way back from the What's new, settings and profile pages.
Task App::back_to_chat() {
  Session* s = session();
  if (s == nullptr) return {};
  // Leaving while the page waits for a key ends the wait.
  s->settings.key_capture = CAPTURE_NONE;
  s->page = Page::Chat;
  // Comes after the page change, because the monitor's state is worked out from the page.
  update_monitor();
  return Task::batch({scroll_messages_to_newest(), focus_composer()});
}

// Works out from the page, the section and the tray state whether the monitor should run. Call it
// after a change to one of them; it does nothing if the state is already right.
void App::update_monitor() {
  Session* s = session();
  if (s == nullptr) return;
  const bool wanted =
      s->page == Page::Settings && s->settings.settings_section == 0 && !hidden_to_tray;
  if (s->call.monitor_on == wanted) return;
  s->call.monitor_on = wanted;
  s->sync_monitor();
}

// Starts a probe only while its section is open, and only if there is no result and no probe under
// way. The result stays in the session, so each session probes once at most.
Task App::probe_encoders_if_needed() {
  Session* s = session();
  if (s == nullptr || s->settings.settings_section != 3 || s->settings.encoder_info ||
      s->settings.encoders_probing)
    return {};
  // Stays set until EncodersProbed arrives; switching tabs back and forth meanwhile starts no
  // second probe.
  s->settings.encoders_probing = true;
  return Task::blocking(probe_encoders);
}

// Keeps the section that is already chosen. OpenSettingsAt relies on this and sets the section
// before it calls here.
Task App::open_settings() {
  Session* s = session();
  if (s == nullptr) return {};
  s->page = Page::Settings;
  update_monitor();
  std::vector<Task> tasks;
  // The devices are listed once per session. A failed listing counts too, since it leaves empty
  // lists behind.
  if (!s->settings.device_lists && !s->settings.devices_listing) {
    s->settings.devices_listing = true;
    tasks.push_back(Task::blocking(list_devices));
  }
  tasks.push_back(probe_encoders_if_needed());
  return Task::batch(std::move(tasks));
}

// Failures end in the log at most; the user gets no notice.
void App::open_folder(bool logs) {
  const std::string_view what =
      logs ? "could not open the logs folder" : "could not open the config folder";
  const auto dir = config::data_dir();
  if (!dir) return;
  std::filesystem::path folder = *dir;
  // Only the logs folder is created on demand. One that already exists is no error, and the error
  // code form reports a failure without throwing.
  if (logs) {
    folder /= "logs";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      log::warn(TARGET, what, {{"error", ec.message()}});
      return;
    }
  }
  // The opener is an optional service; without one the request ends quietly.
  if (!services.open_link) return;
  if (auto opened = services.open_link(folder.string()); !opened)
    log::warn(TARGET, what, {{"error", opened.error()}});
}

Task App::on_pages(pages::Msg msg) {
  Session* s = session();
  if (s == nullptr) return {};
  return std::visit(Overloaded{
                        [&](AppMsg::OpenWhatsNew) -> Task {
                          s->page = Page::WhatsNew;
                          update_monitor();
                          return {};
                        },
                        [&](AppMsg::WhatsNewClosed) -> Task { return back_to_chat(); },
                    },
                    std::move(msg.value));
}

// The session may be null here, as some messages also come from the login screen. Each handler
// that needs a session checks for it itself.
Task App::on_settings(settings::Msg msg) {
  Session* s = session();
  return std::visit(
      Overloaded{
          // These three act on the login screen too.
          [&](AppMsg::OpenConfigFolder) -> Task {
            open_folder(false);
            return {};
          },
          [&](AppMsg::OpenLogsFolder) -> Task {
            open_folder(true);
            return {};
          },
          [&](AppMsg::EncodersProbed m) -> Task {
            // Recorded before the texts are moved into the session. "A" and "B" become "A, B", and
            // "A" without an AV1 encoder stays "A". With no H.264 text nothing is recorded, even
            // if there is an AV1 one.
            if (!m.h264.empty()) logring::add_encoders(m.av1 ? m.h264 + ", " + *m.av1 : m.h264);
            // The user may have logged out while the probe ran; the report still gets the encoders
            // then.
            if (s != nullptr) {
              s->settings.encoders_probing = false;
              s->settings.encoder_info.emplace(std::move(m.h264), std::move(m.av1));
            }
            return {};
          },
          [&](AppMsg::OpenSettings) -> Task { return open_settings(); },
          [&](AppMsg::OpenSettingsAt m) -> Task {
            if (s == nullptr) return {};
            // An unknown tab falls back to the first section, so 7 opens 0. It is set before
            // opening because the monitor and the encoder probe both depend on it.
            s->settings.settings_section = m.tab <= 4 ? m.tab : 0;
            return open_settings();
          },
          [&](AppMsg::SettingsTabSelected m) -> Task {
            // Unlike above, an unknown tab is ignored here and the open section stays.
            if (s == nullptr || m.tab > 4) return {};
            s->settings.settings_section = m.tab;
            s->settings.key_capture = CAPTURE_NONE;
            update_monitor();
            return probe_encoders_if_needed();
          },
          [&](AppMsg::SettingsClosed) -> Task { return back_to_chat(); },
          [&](AppMsg::SettingChanged m) -> Task { return on_setting_changed(std::move(m.change)); },
          // A slider let go: what it changed on every step is written now.
          [&](AppMsg::SaveSettings) -> Task {
            if (s != nullptr) config::Config::save(config, *services.store);
            return {};
          },
          [&](AppMsg::CapturePttKey m) -> Task {
            if (s == nullptr) return {};
            // Starting or stopping a capture also clears the notice of the previous one.
            s->settings.key_capture = m.on ? CAPTURE_PUSH_TO_TALK : CAPTURE_NONE;
            s->settings.shortcut_notice.reset();
            return {};
          },
          [&](AppMsg::CaptureShortcut m) -> Task {
            if (s == nullptr) return {};
            // A slot must be below CAPTURE_NONE and at most 3. Any other value, such as 4, ends
            // the capture instead of starting one.
            s->settings.key_capture = m.slot < CAPTURE_NONE && m.slot <= 3 ? m.slot : CAPTURE_NONE;
            s->settings.shortcut_notice.reset();
            return {};
          },
          [&](AppMsg::MicTestSound) -> Task {
            if (s != nullptr) s->send_voice_cmd(voice::commands::cmd::TestTone{});
            return {};
          },
          [&](AppMsg::PreviewCue) -> Task {
            // The join chime, in voice or not.
            if (s != nullptr)
              s->send_voice_cmd(voice::commands::cmd::PlayAlert{
                  s->call.device_choice, static_cast<std::uint8_t>(audio::pipeline::Cue::Joined)});
            return {};
          },
          [&](AppMsg::DevicesListed m) -> Task {
            if (s == nullptr) return {};
            // Cleared for both outcomes, or a failure would look like a listing that is still
            // running.
            s->settings.devices_listing = false;
            if (!m.result) {
              log::warn(TARGET, "could not list audio devices", {{"error", m.result.error()}});
              // Empty lists mark the listing as done, so opening the settings again does not
              // repeat it.
              s->settings.device_lists = DeviceLists{};
            } else {
              s->settings.device_lists =
                  DeviceLists{std::move(m.result->inputs), std::move(m.result->outputs)};
            }
            return {};
          },
      },
      std::move(msg.value));
}

}  // namespace zarnu::app
