#include "voice/engine/call_audio.hpp"

#include "voice/engine/engine.hpp"

namespace zarnu::voice::engine {

audio::pipeline::PipelineHandle* running_pipeline(VoiceEngine&) { return nullptr; }

void monitor_off_due(VoiceEngine&) {}
void cue_off_due(VoiceEngine&) {}
void open_retry_due(VoiceEngine&) {}
void mic_retry(VoiceEngine&) {}
void release_due(VoiceEngine&) {}
void echo_guard_tick(VoiceEngine&) {}

}  // namespace zarnu::voice::engine
