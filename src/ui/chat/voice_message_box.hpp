// A voice message inside a message row: the play button, 40 waveform bars to press and
// drag for seeking, and the elapsed and total time, all drawn from the voice-message player.
#pragma once

#include <chrono>
#include <string>

#include <toolkit/element.hpp>

#include "app/messages.hpp"
#include "app/voice_note/notes.hpp"
#include "net/proto/records.hpp"

namespace zarnu::ui::chat {

// The waveform's width: 40 bars of 3 px, 1 px apart.
inline constexpr float WAVEFORM_WIDTH = 159;

toolkit::Element<app::AppMsg> voice_message_box(const app::voice_note::VoiceNotes& notes,
                                                const net::proto::Attachment& attachment,
                                                std::chrono::steady_clock::time_point now);

// The box's time text: "loading…", the total, or the elapsed and the total joined by " / ".
std::string voice_message_time_text(const app::voice_note::VoiceNotes& notes,
                                    const net::proto::Attachment& attachment,
                                    std::chrono::steady_clock::time_point now);

}  // namespace zarnu::ui::chat
