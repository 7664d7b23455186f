// Voice messages in the chat: the recorder's and player's messages, the voice engine's
// recording result, and the effects they ask for (engine commands, the upload, the chat
// message with the recording, fetches, playback).
#include <utility>

#include "app/app.hpp"
#include "app/handlers.hpp"
#include "app/tasks.hpp"
#include "app/voice_note/notes.hpp"

namespace zarnu::app {

namespace cmd = voice::commands::cmd;
namespace effect = voice_note::effect;

// Applies the effects in list order. Engine commands go out at once through send_voice_cmd, while
// uploads, fetches and focus changes are collected and returned as one batch. The list is taken by
// value, so the cases may move data out of it.
Task Session::run_voice_note_effects(voice_note::Effects effects, voice_note::Instant now) {
  std::vector<Task> tasks;
  for (voice_note::VoiceNoteEffect& fx : effects) {
    std::visit(
        Overloaded{
            [&](effect::StartRecording&) {
              // The channel is fixed when recording starts. If the user records in channel A and
              // then opens B, the Send effect still posts to A.
              voice_note.recording_channel = directory.current_channel;
              send_voice_cmd(cmd::VoiceNote{cmd::note::Start{call.device_choice}});
            },
            [&](effect::FinishRecording&) { send_voice_cmd(cmd::VoiceNote{cmd::note::Finish{}}); },
            [&](effect::CancelRecording&) { send_voice_cmd(cmd::VoiceNote{cmd::note::Cancel{}}); },
            [&](effect::Upload& u) {
              tasks.push_back(voice_message_upload_task(api, token, std::move(u.ogg)));
            },
            [&](effect::Send& send) {
              // The channel open now is used only when none was open at the start of the
              // recording. With neither, the effect ends here, without a notice or a focus change.
              const std::optional<ChannelId> target = voice_note.recording_channel
                                                          ? voice_note.recording_channel
                                                          : directory.current_channel;
              if (!target) return;
              if (link_up()) {
                // The text is empty: the message carries just the id from the effect.
                net::proto::client::MsgSend msg{*target, "", {send.id}};
                // A value returned by offer is the reason for a refusal, which becomes the notice.
                if (auto refused = offer(*this, net::proto::ClientMsg{std::move(msg)}))
                  voice_note.voice_notes.notice = "Could not send: " + *refused;
              } else {
                voice_note.voice_notes.notice = "Offline: voice message not sent.";
              }
              // Reached after a send, a refusal and the offline notice alike, so the user can go
              // on typing.
              tasks.push_back(focus_composer());
            },
            [&](effect::Fetch& f) { tasks.push_back(voice_message_fetch_task(api, f.id)); },
            [&](effect::Play& p) {
              // A clip that is not in the cache means no command is sent and the message is not
              // marked as playing.
              voice_note::Bytes clip = voice_note.voice_clips.get(p.id);
              if (!clip) return;
              send_voice_cmd(
                  cmd::PlayVoiceMessage{call.device_choice, p.id, std::move(clip), p.start_ms});
              // play_duration_ms was stored by the play or seek message, so those handlers must
              // set it before their effects run.
              voice_note.voice_notes.mark_playing(p.id, voice_note.play_duration_ms, now);
            },
            [&](effect::Stop&) { send_voice_cmd(cmd::StopVoiceMessage{}); },
        },
        fx);
  }
  return Task::batch(std::move(tasks));
}

// Works in two steps: the message changes the VoiceNotes state, which answers with effects, and
// run_voice_note_effects then carries them out. Without a session the message is dropped.
Task App::on_voice_note_message(voice_note::Msg msg) {
  Session* s = session();
  if (s == nullptr) return {};
  // Read once, so the recorder's start and the effects of the same message share one instant.
  const Instant now = services.now();
  voice_note::VoiceNotes& notes = s->voice_note.voice_notes;
  std::vector<Task> tasks;
  voice_note::Effects effects = std::visit(
      Overloaded{
          [&](AppMsg::RecordStart&) { return notes.start_recording(now); },
          [&](AppMsg::RecordSend&) { return notes.finish_recording(); },
          [&](AppMsg::RecordCancel&) { return notes.cancel_recording(); },
          [&](AppMsg::VoiceMessageUploaded& m) { return notes.on_uploaded(std::move(m.result)); },
          [&](AppMsg::VoiceMessagePlay& m) {
            // Kept in the session because playback may begin only after a fetch, and
            // VoiceMessageFetched brings no duration.
            s->voice_note.play_duration_ms = m.duration_ms;
            return notes.toggle_play(m.id, s->voice_note.voice_clips.contains(m.id));
          },
          [&](AppMsg::VoiceMessageFetched& m) {
            // A failed fetch caches nothing; only the error text is passed on.
            if (!m.bytes) return notes.on_loaded(m.id, std::move(m.bytes.error()));
            voice_note::Bytes bytes = std::move(*m.bytes);
            // A null buffer becomes an empty one, because the Play effect treats a null clip as
            // not cached.
            if (!bytes) bytes = std::make_shared<const std::vector<std::uint8_t>>();
            // Must come before the insert, which moves the pointer away. The decode task shares
            // the same buffer, and messages that already have a waveform skip the decoding.
            if (notes.lacks_waveform(m.id)) tasks.push_back(voice_message_decode_task(m.id, bytes));
            // The clip has to be cached before the effects of on_loaded run, since Play reads it
            // from voice_clips.
            s->voice_note.voice_clips.insert(m.id, std::move(bytes));
            return notes.on_loaded(m.id, std::nullopt);
          },
          [&](AppMsg::VoiceMessageSeek& m) {
            s->voice_note.play_duration_ms = m.duration_ms;
            return notes.seek(m.id, m.gesture, m.x, m.duration_ms,
                              s->voice_note.voice_clips.contains(m.id));
          },
          [&](AppMsg::VoiceMessageDecoded& m) {
            notes.on_waveform(m.id, std::move(m.levels));
            return voice_note::Effects{};
          },
          // Only a redraw: the recorder's timer and the playing message's progress move.
          [&](AppMsg::PlaybackTick&) { return voice_note::Effects{}; },
      },
      msg.value);
  tasks.push_back(s->run_voice_note_effects(std::move(effects), now));
  return Task::batch(std::move(tasks));
}

// Turns the engine's variant, a recording or an error text, into the std::expected that
// on_recorded takes. Success and failure then follow the same path through the effects.
Task App::on_voice_note_done(voice::commands::event::VoiceNoteDone done) {
  Session* s = session();
  if (s == nullptr) return {};
  std::expected<voice_note::Recorded, std::string> result = std::visit(
      Overloaded{
          [](voice::commands::VoiceNoteRecording& r)
              -> std::expected<voice_note::Recorded, std::string> {
            return voice_note::Recorded{std::move(r.ogg), r.length_ms, std::move(r.waveform)};
          },
          [](std::string& error) -> std::expected<voice_note::Recorded, std::string> {
            return std::unexpected(std::move(error));
          },
      },
      done.result);
  return s->run_voice_note_effects(s->voice_note.voice_notes.on_recorded(std::move(result)),
                                   services.now());
}

}  // namespace zarnu::app
