// The background tasks of the chat: each is built from copies, runs off the main thread
// and yields exactly one message.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <toolkit/clipboard.hpp>
#include <toolkit/task.hpp>

#include "app/messages.hpp"
#include "net/api.hpp"

namespace zarnu::app {

using Task = toolkit::Task<AppMsg>;

// Pictures larger than this are never fetched or posted.
inline constexpr std::size_t MAX_PICTURE_BYTES = 8'388'608;
// Pictures with more pixels than this are never fetched for the message list.
inline constexpr std::uint64_t MAX_INLINE_PIXELS = 16'000'000;
// At most this many attachments are looked at for fetching per call.
inline constexpr std::size_t PREFETCH_ATTACHMENTS = 32;

// One history page: the newest, or the one before `before`.
Task history_task(net::api::Api api, platform::Secret token, ChannelId channel,
                  std::optional<MessageId> before);
// One picture of the message list, decoded to fit 720 × 480.
Task picture_fetch_task(net::api::Api api, AttachmentId id);
// The pictures on the clipboard: the copied picture files, else its PNG, else its bitmap.
Task paste_task();
// The clipboard's content as picked items (run on the worker pool).
std::vector<PickedItem> read_clipboard_pictures(const std::vector<std::string>& files,
                                                const std::optional<toolkit::EncodedImage>& image);
// A dropped picture file, with its preview.
Task picture_file_task(std::filesystem::path path, std::uint64_t local_id);
// A pasted picture's preview.
Task picture_preview_task(attachments::PickedImage picture, std::uint64_t local_id);
// One composer picture to the server.
Task picture_upload_task(net::api::Api api, platform::Secret token, std::uint64_t local_id,
                         attachments::PickedImage picture);
// An audio debug recording to the server, with the word that says why it was made.
Task debug_audio_task(net::api::Api api, platform::Secret token, std::vector<std::uint8_t> wav,
                      std::string reason);
// Which game runs now, from the previous scan's result. The scan comes with the desktop
// integration; until then it finds none.
Task activity_scan_task(std::optional<ActivityDetection> previous);
// A new avatar, 128 × 128 PNG, from a dropped picture file or from a pasted picture's bytes.
Task avatar_file_task(std::filesystem::path path);
Task avatar_paste_task(std::vector<std::uint8_t> bytes);
// One avatar for display, round, 128 px.
Task avatar_fetch_task(net::api::Api api, std::string avatar_id);

// Voice messages (tasks_voice_note.cpp): a recording to the server as "voice-message.ogg",
// one message's file (at most 8 MiB), and its waveform decoded from the shared bytes.
Task voice_message_upload_task(net::api::Api api, platform::Secret token,
                               std::vector<std::uint8_t> ogg);
Task voice_message_fetch_task(net::api::Api api, AttachmentId id);
Task voice_message_decode_task(AttachmentId id,
                               std::shared_ptr<const std::vector<std::uint8_t>> bytes);

}  // namespace zarnu::app
