// The profile page: the status line, the accent colour and the avatar saved with one
// PUT /profile each, and the server's answer.
#include "app/app.hpp"
#include "app/handlers.hpp"
#include "app/tasks.hpp"
#include "log/log.hpp"

namespace zarnu::app {

namespace {

// The task owns all it needs and touches no session state from its thread. Success and failure
// both come back as ProfileSaved.
Task profile_save_task(net::api::Api api, platform::Secret token, net::api::ProfileUpdate body) {
  return Task::blocking([api = std::move(api), token = std::move(token), body = std::move(body)] {
    auto saved = net::api::update_profile(api, token, body);
    if (!saved) return AppMsg::ProfileSaved{std::unexpected(net::api::error_text(saved.error()))};
    return AppMsg::ProfileSaved{std::move(*saved)};
  });
}

// Uploads the picture only. The profile does not use it until AvatarUploaded passes its id to
// save_profile.
Task avatar_upload_task(net::api::Api api, platform::Secret token, std::vector<std::uint8_t> png) {
  return Task::blocking([api = std::move(api), token = std::move(token), png = std::move(png)] {
    auto uploaded = net::api::upload(api, token, "avatar.png", png, "image/png");
    if (!uploaded)
      return AppMsg::AvatarUploaded{
          std::unexpected(attachments::upload_error_text(uploaded.error()))};
    return AppMsg::AvatarUploaded{std::move(*uploaded)};
  });
}

}  // namespace

// Every change to the profile ends here. ProfileSaved brings the answer and takes the saving mark
// off again.
Task App::save_profile(std::optional<std::string> avatar, std::string status,
                       std::optional<std::string> accent) {
  Session* s = session();
  if (s == nullptr) return {};
  s->profile.profile_saving = true;
  // Kept to compare with the answer. It must be copied before the accent is moved into the request
  // below.
  s->profile.pending_accent = accent;
  return profile_save_task(
      s->api, s->token,
      net::api::ProfileUpdate{std::move(avatar), std::move(status), std::move(accent)});
}

Task App::on_profile_message(profile::Msg msg) {
  Session* s = session();
  if (s == nullptr) return {};
  // The stored profile is read afresh for each message, so a save that follows a long upload
  // carries the status and accent of that moment. An unknown profile counts as no avatar, no
  // accent and an empty status.
  const net::proto::Profile* own = s->directory.profile_of(s->directory.me.id);
  const std::optional<std::string> avatar = own ? own->avatar : std::nullopt;
  const std::string status = own ? own->status : std::string();
  // A save sends the whole profile as it stands: what it leaves out, the server clears.
  const std::optional<std::string> accent = own ? own->accent : std::nullopt;
  return std::visit(
      Overloaded{
          [&](AppMsg::StatusSaved) -> Task {
            // Only this save takes the text being typed. The others send the stored status, so
            // picking a colour does not publish a half-written line.
            return save_profile(avatar, s->profile.status_text, accent);
          },
          [&](AppMsg::AccentPicked m) -> Task {
            return save_profile(avatar, status, std::move(m.text));
          },
          [&](AppMsg::AvatarRemoved) -> Task { return save_profile(std::nullopt, status, accent); },
          [&](AppMsg::AvatarPrepared m) -> Task {
            if (!m.png) {
              // The mark was set when the picture was pasted or dropped, and no save follows that
              // could clear it.
              s->profile.profile_saving = false;
              s->profile.profile_notice = std::move(m.png.error());
              return {};
            }
            // Stays on through the upload and the save after it, until ProfileSaved or an error.
            s->profile.profile_saving = true;
            return avatar_upload_task(s->api, s->token, std::move(*m.png));
          },
          [&](AppMsg::AvatarUploaded m) -> Task {
            if (!m.result) {
              s->profile.profile_saving = false;
              s->profile.profile_notice = std::move(m.result.error());
              return {};
            }
            // The second half of an avatar change: the id of the uploaded file goes into a full
            // save.
            return save_profile(m.result->id.value, status, accent);
          },
          [&](AppMsg::ProfileSaved m) -> Task {
            s->profile.profile_saving = false;
            if (!m.result) {
              s->profile.profile_notice = std::move(m.result.error());
              return {};
            }
            // Taken out only on success; after a failure the old value stays until the next save
            // overwrites it.
            const std::optional<std::string> sent =
                std::exchange(s->profile.pending_accent, std::nullopt);
            // True when a colour was sent but the answer has none. Sending no colour or an empty
            // one is a wish to clear it, so a missing accent is then the right result.
            const bool dropped = sent && !sent->empty() && !m.result->accent;
            // The server's answer replaces the stored profile, so the next save starts from what
            // was really kept.
            s->directory.profiles[m.result->user] = *m.result;
            s->profile.profile_notice =
                dropped ? "Saved. Accent colours need the updated server." : "Saved.";
            return fetch_missing_avatars();
          },
          [&](AppMsg::OpenProfile m) -> Task {
            s->page = Page::Profile;
            s->profile.profile_user = m.user;
            s->profile.profile_notice.reset();
            // Opening one's own page fills the field with the saved status and drops text typed
            // earlier but not saved.
            if (m.user == s->directory.me.id) s->profile.status_text = status;
            // Needed after the page change: coming here from the settings must stop the monitor.
            update_monitor();
            return {};
          },
          [&](AppMsg::StatusEdited m) -> Task {
            s->profile.status_text = std::move(m.text);
            return {};
          },
          [&](AppMsg::ProfileClosed) -> Task { return back_to_chat(); },
          [&](AppMsg::ActivityTick) -> Task {
            // A tick while sharing is off starts no scan.
            if (!s->profile.activity.active()) return {};
            return activity_scan_task(s->profile.detection);
          },
          [&](AppMsg::ActivityDetected m) -> Task {
            // Kept because the next scan is given the last detection to start from.
            s->profile.detection = std::move(m.detection);
            // The activity model decides from the detected name and the time what is to be sent.
            s->send_activity(
                s->profile.activity.decide(s->profile.detection->name, services.now()));
            return {};
          },
      },
      std::move(msg.value));
}

}  // namespace zarnu::app
