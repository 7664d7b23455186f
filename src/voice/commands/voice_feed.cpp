/*
 * Backs the list of commands waiting for the engine's sender, and words the send errors.
 */
#include "voice/commands/voice_feed.hpp"

#include <iterator>

namespace zarnu::voice::commands {

std::string_view send_error_text(SendError error) {
  return error == SendError::Full ? "queue full" : "queue closed";
}

std::expected<void, std::string> PendingCommands::push(VoiceCmd command) {
  // The size is checked before adding, so the 1024th command is kept and the 1025th refused,
  // leaving the list unchanged.
  if (commands_.size() >= LIMIT) return std::unexpected(std::string(FULL_TEXT));
  commands_.push_back(std::move(command));
  return {};
}

std::vector<VoiceCmd> PendingCommands::take() {
  std::vector<VoiceCmd> out(std::make_move_iterator(commands_.begin()),
                            std::make_move_iterator(commands_.end()));
  commands_.clear();
  return out;
}

}  // namespace zarnu::voice::commands
