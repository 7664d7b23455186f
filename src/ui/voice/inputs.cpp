/*
 * Gathers the session's parts that the voice views draw from into one VoiceInput; values are given
 * by position, so their order must follow that record.
 */
#include "ui/voice/inputs.hpp"

#include "app/session.hpp"

namespace zarnu::ui::voice {

VoiceInput voice_input(const app::Session& session) {
  return VoiceInput{{session.directory, session.pictures.avatar_cache},
                    session.call.voice,
                    session.streams.stream,
                    session.call.friend_menu,
                    session.call.levels_folded,
                    session.call.debug_mode,
                    session.server_debug_audio};
}

}  // namespace zarnu::ui::voice
