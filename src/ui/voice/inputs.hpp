// The voice views' records built from the session: the one place that reads its fields for
// them.
#pragma once

#include "ui/voice/voice.hpp"
#include "app/session_fwd.hpp"


namespace zarnu::ui::voice {

VoiceInput voice_input(const app::Session& session);

}  // namespace zarnu::ui::voice
