// Echo guard: pulls the outgoing microphone down by up to 20 dB while only the far end
// talks (10 dB a frame) and lets it back up by 2.5 dB a frame otherwise.
#pragma once

#include <span>

#include "audio/sample.hpp"

namespace zarnu::audio::echo {

inline constexpr float GUARD_FLOOR_DB = -20.0f;

// Moves `gain_db` one step and ramps the frame from the old gain to the new one. A
// non-finite gain starts again from 0 dB.
void echo_guard_ramp(float& gain_db, std::span<float, FRAME_SAMPLES> frame, bool duck);

}  // namespace zarnu::audio::echo
