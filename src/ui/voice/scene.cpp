/*
 * Copies what the voice views need out of the stream model into a VoiceScene, once per call. User
 * ids become names here, and optional model parts stay optional, so a view can tell "absent" from
 * a zero. The own stream is filled only while the model holds one.
 */
#include "ui/voice/scene.hpp"

#include "stream/starve/live_status.hpp"

namespace zarnu::ui::voice {

namespace {

// Only a failure carries a text; each state other than Failed and Off counts as fine.
GameSound game_sound_of(const app::SoundState& state) {
  if (const auto* failed = std::get_if<app::sound::Failed>(&state))
    return game_sound::Failed{failed->text};
  if (std::holds_alternative<app::sound::Off>(state)) return game_sound::OffInSettings{};
  return game_sound::Fine{};
}

OwnStream own_stream(const VoiceInput& in, const app::MyStream& mine) {
  OwnStream own;
  own.title = mine.title;
  own.started = mine.started;
  LiveBoxInput& box = own.box;
  box.codec = mine.codec != 0 ? "AV1" : "H.264";
  box.encoder = mine.encoder;
  for (const auto user : mine.held_back) box.held_back.push_back(user_name(in.directory, user));
  for (const auto user : mine.viewers) {
    LiveViewer viewer{user_name(in.directory, user), std::nullopt, false};
    // A viewer with no route entry, or with an empty route text, is still listed, but without a
    // route.
    if (const auto it = mine.routes.find(user); it != mine.routes.end()) {
      if (!it->second.route.empty()) viewer.route = it->second.route;
      viewer.relayed = it->second.relayed;
    }
    box.viewers.push_back(std::move(viewer));
  }
  box.game_sound = game_sound_of(mine.sound);
  box.state = 1;
  box.sending_fps = mine.stats_fps;
  box.kbps = mine.stats_kbps;
  box.height = mine.height;
  box.fps = mine.fps;
  box.adapted = mine.adaptation_note.has_value();
  own.adaptation_notice = mine.adaptation_note;
  // Left empty unless the stream is yielding, so its presence alone tells the views that the share
  // applies.
  if (in.stream.yielding_to_voice()) own.voice_first_share = in.stream.voice_share();
  own.fps_advice = mine.fps_hint;
  if (mine.verdict) {
    own.verdict_text = stream::starve::live_status_text(
        static_cast<std::uint8_t>(mine.verdict->verdict), mine.verdict->fps);
    own.verdict_calm = mine.verdict->verdict == app::StarveVerdict::Steady ||
                       mine.verdict->verdict == app::StarveVerdict::Still;
  }
  return own;
}

}  // namespace

VoiceScene scene_of(const VoiceInput& in) {
  VoiceScene scene = VoiceScene::at_now();
  // Only the ids of the watched streamers are taken over.
  for (const auto& [streamer, watch] : in.stream.watches()) scene.streams.watching.insert(streamer);
  scene.starting = in.stream.starting_title().has_value();
  if (const auto& mine = in.stream.mine()) scene.own = own_stream(in, *mine);
  return scene;
}

}  // namespace zarnu::ui::voice
