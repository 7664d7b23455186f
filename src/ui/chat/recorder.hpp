// The composer's voice-message recorder: the microphone button of the input row, the
// recording bar with its timer, level and buttons, the sending bar, and its notice.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <toolkit/element.hpp>

#include "app/messages.hpp"
#include "app/voice_note/notes.hpp"

namespace zarnu::ui::chat {

// The longest recording, as the bar names it.
inline constexpr std::uint64_t RECORDING_LIMIT_MS = 120'000;

// The input row's microphone button, "Record a voice message".
toolkit::Element<app::AppMsg> mic_button();

// The recording bar while recording, the sending bar while the recording is finished or
// uploaded; none while idle (the input row shows).
std::optional<toolkit::Element<app::AppMsg>> recorder_bar(
    const app::voice_note::VoiceNotes& notes, std::chrono::steady_clock::time_point now);

// The recorder's notice at 11 px in amber; none without one.
std::optional<toolkit::Element<app::AppMsg>> recorder_notice(
    const app::voice_note::VoiceNotes& notes);

// "Recording 1:05" after 65 s.
std::string recording_text(const app::voice_note::VoiceNotes& notes,
                           std::chrono::steady_clock::time_point now);

}  // namespace zarnu::ui::chat
