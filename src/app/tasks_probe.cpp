// Tasks that look at the machine (which game runs) or carry its audio debug recordings.
#include "app/tasks.hpp"

namespace zarnu::app {

Task activity_scan_task(std::optional<ActivityDetection> previous) {
  return Task::blocking([previous = std::move(previous)] {
    auto found = activity::detect(previous ? previous->game : std::nullopt);
    ActivityDetection detection;
    if (found) {
      detection.name = found->name;
      detection.game = std::move(found);
    }
    return AppMsg::ActivityDetected{std::move(detection)};
  });
}

Task debug_audio_task(net::api::Api api, platform::Secret token, std::vector<std::uint8_t> wav,
                      std::string reason) {
  return Task::blocking([api = std::move(api), token = std::move(token), wav = std::move(wav),
                         reason = std::move(reason)] {
    auto saved = net::api::upload_debug_audio(api, token, reason, wav);
    if (!saved)
      return AppMsg::AudioDebugUploaded{
          std::unexpected(attachments::upload_error_text(saved.error()))};
    return AppMsg::AudioDebugUploaded{std::move(saved->name)};
  });
}

}  // namespace zarnu::app
