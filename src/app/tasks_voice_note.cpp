#include <exception>
#include <memory>
#include <utility>

#include "app/tasks.hpp"
#include "attachments/attachments.hpp"
#include "audio/clip.hpp"

namespace zarnu::app {

namespace {

constexpr std::string_view VOICE_MESSAGE_NAME = "voice-message.ogg";
constexpr std::string_view VOICE_MESSAGE_MIME = "audio/ogg";
constexpr std::size_t MAX_VOICE_MESSAGE_BYTES = 8'388'608;

}  // namespace

Task voice_message_upload_task(net::api::Api api, platform::Secret token,
                               std::vector<std::uint8_t> ogg) {
  return Task::blocking([api = std::move(api), token = std::move(token), ogg = std::move(ogg)] {
    auto uploaded = net::api::upload(api, token, VOICE_MESSAGE_NAME, ogg, VOICE_MESSAGE_MIME);
    if (!uploaded)
      return AppMsg::VoiceMessageUploaded{
          std::unexpected(attachments::upload_error_text(uploaded.error()))};
    return AppMsg::VoiceMessageUploaded{std::move(*uploaded)};
  });
}

Task voice_message_fetch_task(net::api::Api api, AttachmentId id) {
  return Task::blocking([api = std::move(api), id = std::move(id)]() mutable {
    auto bytes = net::api::download_file(api, id, MAX_VOICE_MESSAGE_BYTES);
    if (!bytes)
      return AppMsg::VoiceMessageFetched{std::move(id),
                                         std::unexpected(net::api::error_text(bytes.error()))};
    return AppMsg::VoiceMessageFetched{
        std::move(id), std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes))};
  });
}

Task voice_message_decode_task(AttachmentId id,
                               std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  return Task::blocking([id = std::move(id), bytes = std::move(bytes)]() mutable {
    try {
      return AppMsg::VoiceMessageDecoded{std::move(id),
                                         audio::clip::voice_message_waveform(*bytes)};
    } catch (const std::exception& e) {
      return AppMsg::VoiceMessageDecoded{std::move(id), std::unexpected(std::string(e.what()))};
    }
  });
}

}  // namespace zarnu::app
