// The call's audio in the engine: who uses the devices, opening and reopening them, the
// pipeline and send thread of an open call, the echo guard and the audio-side events.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace zarnu::audio::pipeline {
class PipelineHandle;
}

namespace zarnu::voice::engine {

struct VoiceEngine;

// The engine's audio record: the open call audio, its users and its deadlines.
struct AudioState {};

// The running pipeline of the open call audio, or none. Links add and remove their
// friends through it.
audio::pipeline::PipelineHandle* running_pipeline(VoiceEngine& engine);

// The run loop's audio deadlines, each called once its instant is due (the loop clears it).
void monitor_off_due(VoiceEngine& engine);
void cue_off_due(VoiceEngine& engine);
void open_retry_due(VoiceEngine& engine);
void mic_retry(VoiceEngine& engine);
void release_due(VoiceEngine& engine);

// The 50 ms tick: speaking indicators, the echo guard and the meters.
void echo_guard_tick(VoiceEngine& engine);

}  // namespace zarnu::voice::engine
