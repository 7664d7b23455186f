#include "ui/voice/inputs.hpp"

#include "app/session.hpp"

namespace zarnu::ui::voice {

VoiceInput voice_input(const app::Session& session) {
  return VoiceInput{{session.directory, session.avatar_cache},
                    session.voice,
                    session.stream,
                    session.friend_menu,
                    session.levels_folded,
                    session.debug_mode,
                    session.server_debug_audio};
}

}  // namespace zarnu::ui::voice
