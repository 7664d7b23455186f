// Voice messages: recording one, and playing and seeking those in the chat.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/message_parts.hpp"
#include "net/proto/ids.hpp"
#include "net/proto/records.hpp"

namespace zarnu::app::voice_note {

using net::proto::AttachmentId;

struct RecordStart : None {};
struct RecordSend : None {};
struct RecordCancel : None {};
struct VoiceMessageUploaded {
  std::expected<net::proto::Attachment, std::string> result;
};
struct VoiceMessagePlay {
  AttachmentId id;
  std::uint32_t duration_ms = 0;
};
struct VoiceMessageFetched {
  AttachmentId id;
  // Shared by the clip cache, the waveform decoder and the player.
  std::expected<std::shared_ptr<const std::vector<std::uint8_t>>, std::string> bytes;
};
struct VoiceMessageSeek {
  AttachmentId id;
  std::uint8_t gesture = 0;  // 0 move, 1 press, 2 release, 3 exit
  float x = 0;               // the position over the waveform, 0..159 (moves only)
  std::uint32_t duration_ms = 0;
};
// The message's waveform levels, or why it has none.
struct VoiceMessageDecoded {
  AttachmentId id;
  std::expected<std::vector<std::uint8_t>, std::string> levels;
};
struct PlaybackTick : None {};

using Msg =
    FeatureMsg<RecordStart, RecordSend, RecordCancel, VoiceMessageUploaded, VoiceMessagePlay,
               VoiceMessageFetched, VoiceMessageSeek, VoiceMessageDecoded, PlaybackTick>;

}  // namespace zarnu::app::voice_note
