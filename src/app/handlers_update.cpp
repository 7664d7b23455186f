// The self-update as the user sees it: checks, the offer, the download, and the hand-over of
// the call and the server link before the executable is swapped.
#include <chrono>
#include <thread>

#include "app/app.hpp"
#include "app/handlers.hpp"
#include "log/log.hpp"

namespace zarnu::app {

namespace {

// The longest time the closing link gets to send what is queued before the executable is swapped
// anyway.
constexpr std::chrono::milliseconds HAND_OVER_WAIT{1500};

}  // namespace

Task App::check_for_update(bool manual) {
  const Session* s = session();
  // Neither a check on the user's request nor a running download may be disturbed by another
  // check.
  if (s == nullptr || update.checking() || update.downloading()) return {};
  // A manual check while a version is offered keeps the banner.
  if (manual && !std::holds_alternative<UpdateState::Available>(update.value) &&
      !std::holds_alternative<UpdateState::Failed>(update.value))
    update.value = UpdateState::Checking{true};
  // The address and the options are copied into the closure, as the check runs off the main thread
  // and the session may be gone before it ends.
  return Task::blocking([server = s->server_url, options = services.update_options] {
    return AppMsg::UpdateChecked{update::check(server, options)};
  });
}

Task App::on_update_checked(std::expected<std::optional<update::Manifest>, std::string> result) {
  // The message does not say who asked. The result counts as manual if the Checking state set by
  // check_for_update() is still there when it arrives.
  const auto* checking = std::get_if<UpdateState::Checking>(&update.value);
  const bool manual = checking != nullptr && checking->manual;
  if (!result) {
    log::debug(TARGET, "update check failed",
               {{"error", result.error()}, {"manual", manual ? "true" : "false"}});
    // An automatic check that fails leaves only the debug line; the user sees nothing of it.
    if (manual) update.value = UpdateState::CheckFailed{std::move(result.error())};
    return {};
  }
  if (!*result) {
    if (!update.downloading()) update.value = UpdateState::UpToDate{};
    return {};
  }
  update::Manifest& manifest = **result;
  // A late result must not replace the Downloading state, which holds the manifest and without
  // which on_update_download() ignores the download's events.
  if (update.downloading()) return {};
  // A version put off stays hidden; a manual check shows it again.
  if (const auto* dismissed = std::get_if<UpdateState::Dismissed>(&update.value);
      dismissed != nullptr && dismissed->version == manifest.version)
    return {};
  log::info(TARGET, "update available",
            {{"available", manifest.version}, {"current", std::string(net::ws::CLIENT_VERSION)}});
  update.value = UpdateState::Available{std::move(manifest)};
  return {};
}

Task App::on_update_start() {
  // Taken from the offer or from a failed download, so the same action also retries. In any other
  // state, such as a second click while downloading, nothing happens.
  update::Manifest manifest;
  if (const auto* available = std::get_if<UpdateState::Available>(&update.value))
    manifest = available->manifest;
  else if (const auto* failed = std::get_if<UpdateState::Failed>(&update.value))
    manifest = failed->manifest;
  else
    return {};
  log::info(TARGET, "downloading update", {{"version", manifest.version}, {"url", manifest.url}});
  // Read before the manifest is moved into the new state below.
  update.download_total = manifest.size;
  // The download itself runs while the state is Downloading: see the subscription.
  update.value = UpdateState::Downloading{std::move(manifest), 0};
  return {};
}

Task App::on_update_download(update::DownloadEvent event) {
  auto* down = std::get_if<UpdateState::Downloading>(&update.value);
  // The state has moved on, so events still arriving from the download are dropped.
  if (down == nullptr) return {};
  using E = update::DownloadEvent;
  if (const auto* progress = std::get_if<E::Progress>(&event.kind)) {
    down->received = progress->received;
    // A total of 0 keeps the size taken from the manifest.
    if (progress->total != 0) update.download_total = progress->total;
    return {};
  }
  if (auto* failed = std::get_if<E::Failed>(&event.kind)) {
    log::warn(TARGET, "update download failed", {{"error", failed->text}});
    // The manifest moves along so that on_update_start() can try again. `down` points into the
    // value replaced here and must not be used afterwards.
    update.value = UpdateState::Failed{std::move(down->manifest), std::move(failed->text)};
    return {};
  }
  // With the two other kinds handled above, Staged is what remains; std::get would throw on a
  // different one.
  const std::filesystem::path staged = std::get<E::Staged>(event.kind).path;
  log::info(TARGET, "update staged; swapping and restarting", {{"path", staged.string()}});
  Session* s = session();
  // Without a session there is no call to leave and no link to drain, so the swap can happen at
  // once.
  if (s == nullptr) {
    apply_update(staged, std::nullopt);
    return {};
  }
  // Asked before the sender is reset below, since it decides whether there is anything to wait
  // for.
  const bool link_up = s->link_sender.has_value();
  std::optional<update::RejoinNote> note;
  std::vector<Task> tasks;
  if (const auto channel = s->call.voice.channel()) {
    // Taken before LeaveVoice is handled, while the channel and the mute and deafen states can
    // still be read from the call.
    note = update::RejoinNote{s->directory.me.id, *channel, s->call.voice.audio().muted,
                              s->call.voice.audio().deafened};
    // "voice_leave" goes out while the link is still open.
    tasks.push_back(handle(AppMsg{AppMsg::LeaveVoice{}}));
  }
  // Closing the outgoing queue ends the link once what is queued is sent.
  s->link_sender.reset();
  if (note)
    log::info(TARGET, "left voice for the update; the new version rejoins",
              {{"note", update::rejoin_note(*note)}});
  // No link was open, so nothing is queued and there is no reason to wait.
  if (!link_up) {
    apply_update(staged, note);
    return Task::batch(std::move(tasks));
  }
  // Kept until finish_update_hand_over() picks it up. The task below guarantees a call to it even
  // if the link's end is not noticed.
  hand_over = HandOver{staged, std::move(note)};
  tasks.push_back(Task::blocking([] {
    std::this_thread::sleep_for(HAND_OVER_WAIT);
    return AppMsg::HandOverTimeout{};
  }));
  return Task::batch(std::move(tasks));
}

Task App::finish_update_hand_over(std::string_view why) {
  // Emptied as it is read: whichever reason comes first applies the update, and a later one, such
  // as the timeout after the link has closed, finds nothing to do.
  std::optional<HandOver> pending = std::exchange(hand_over, std::nullopt);
  if (!pending) return {};
  log::info(TARGET, "update hand-over finished", {{"why", why}});
  apply_update(pending->staged, pending->note);
  return {};
}

void App::apply_update(const std::filesystem::path& staged,
                       const std::optional<update::RejoinNote>& note) {
  auto applied = update::apply_and_restart(staged, note, services.update_options);
  // What follows is the failure path. The app keeps running, and the banner turns to Failed with
  // the manifest kept for a retry, provided the state is still Downloading.
  if (applied) return;
  log::error(TARGET, "update could not be applied", {{"error", applied.error()}});
  if (auto* down = std::get_if<UpdateState::Downloading>(&update.value))
    update.value = UpdateState::Failed{std::move(down->manifest), std::move(applied.error())};
}

// The update's checks, download and banner.
Task App::on_updater(updater::Msg msg) {
  // The message is moved into the visit and the branches take their part by value, so results and
  // errors can be moved on to the handlers.
  return std::visit(
      Overloaded{
          [&](AppMsg::UpdateChecked m) -> Task { return on_update_checked(std::move(m.result)); },
          [&](AppMsg::UpdateCheckTick) -> Task { return check_for_update(false); },
          [&](AppMsg::CheckForUpdates) -> Task { return check_for_update(true); },
          [&](AppMsg::DownloadUpdate) -> Task { return on_update_start(); },
          [&](AppMsg::UpdateProgress m) -> Task { return on_update_download(std::move(m.event)); },
          [&](AppMsg::HandOverTimeout) -> Task { return finish_update_hand_over("timed out"); },
          [&](AppMsg::UpdateDismissed) -> Task {
            update.dismiss();
            return {};
          },
      },
      std::move(msg.value));
}

}  // namespace zarnu::app
