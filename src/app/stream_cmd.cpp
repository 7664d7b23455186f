/*
 * Names the stream commands and events for text output and implements the bounded command queue.
 * Senders append under a mutex, the receiver takes from the front, and closing refuses further
 * sends.
 */
#include "app/stream_cmd.hpp"

#include <utility>

namespace zarnu::app {

// The variant's index picks the name, so the table must list the names in the order of the
// variant's alternatives.
std::string_view StreamCmd::name() const {
  static constexpr std::string_view NAMES[] = {"Start", "Quality",    "GameAudio", "Codec",
                                               "Boost", "VoiceShare", "Stop",      "Watch",
                                               "Leave", "Answer",     "Ice"};
  return NAMES[value.index()];
}

std::string_view StreamEvent::name() const {
  static constexpr std::string_view NAMES[] = {"Live",    "Sound",      "Codec",  "Failed",
                                               "Ended",   "Signal",     "Viewer", "Starve",
                                               "Adapted", "DropReport", "Route",  "Stats"};
  return NAMES[value.index()];
}

std::string_view stream_send_error_text(StreamSendError error) {
  return error == StreamSendError::Full ? "queue full" : "queue closed";
}

std::expected<void, StreamSendError> StreamCmdQueue::try_send(StreamCmd command) {
  std::lock_guard lock(mutex_);
  // Tested before the size, so a closed queue reports Closed and not Full.
  if (closed_) return std::unexpected(StreamSendError::Closed);
  if (commands_.size() >= CAPACITY) return std::unexpected(StreamSendError::Full);
  commands_.push_back(std::move(command));
  return {};
}

std::optional<StreamCmd> StreamCmdQueue::try_receive() {
  std::lock_guard lock(mutex_);
  if (commands_.empty()) return std::nullopt;
  StreamCmd command = std::move(commands_.front());
  commands_.pop_front();
  return command;
}

void StreamCmdQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Commands still waiting are dropped; from here on try_receive returns nullopt.
  commands_.clear();
}

}  // namespace zarnu::app
