// The voice messages of a session: the recorder and player, the clips fetched, and where
// a recording started.
#pragma once

#include <cstdint>
#include <optional>

#include "app/voice_note/notes.hpp"
#include "net/proto/ids.hpp"

namespace zarnu::app::voice_note {

struct State {
  VoiceNotes voice_notes;
  VoiceClipCache voice_clips;
  std::uint32_t play_duration_ms = 0;                      // of the latest play or seek request
  std::optional<net::proto::ChannelId> recording_channel;  // where the recording started
};

}  // namespace zarnu::app::voice_note
