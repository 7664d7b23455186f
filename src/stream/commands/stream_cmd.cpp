/*
 * Turns command and event variants into the names a log line shows, and gives the engine's command
 * queue its two ends over one shared channel. A command goes from the window's end through
 * `try_send` into the channel, and the engine draws it out with `try_receive`. Either end can
 * finish the queue: the engine with `close`, the window by dropping its last sender.
 */
#include "stream/commands/stream_cmd.hpp"

#include <utility>

namespace zarnu::stream::commands {

std::string_view StreamCmd::name() const {
  // Indexed by the variant's position, so the order here must match the alternatives of `value`:
  // `Start` is 0, `Ice` is 10.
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
  if (commands_.send(std::move(command))) return {};
  // The reason is read after the refusal: a closed channel reports `Closed`, otherwise the lack of
  // room is the cause.
  return std::unexpected(commands_.closed() ? StreamSendError::Closed : StreamSendError::Full);
}

std::optional<StreamCmd> StreamCmdQueue::try_receive() {
  return commands_.try_receive();
}

void StreamCmdQueue::close() {
  // The wake goes first, so discarding the channel can no longer call into an engine that has
  // ended.
  commands_.on_send(nullptr);
  commands_.discard();
}

void StreamCmdQueue::set_wake(std::function<void()> wake) {
  commands_.on_send(std::move(wake));
}

void StreamCmdQueue::close_sending() {
  commands_.close();
}

bool StreamCmdQueue::sending_closed() const {
  return commands_.closed();
}

namespace {
class WindowEnd final : public StreamCmdSender {
 public:
  explicit WindowEnd(std::shared_ptr<StreamCmdQueue> queue) : queue_(std::move(queue)) {}
  // Runs when the last shared copy goes; the queue itself lives on while the engine holds it.
  ~WindowEnd() override { queue_->close_sending(); }
  std::expected<void, StreamSendError> try_send(StreamCmd command) override {
    return queue_->try_send(std::move(command));
  }

 private:
  std::shared_ptr<StreamCmdQueue> queue_;
};
}  // namespace

std::shared_ptr<StreamCmdSender> window_end(std::shared_ptr<StreamCmdQueue> queue) {
  return std::make_shared<WindowEnd>(std::move(queue));
}

}  // namespace zarnu::stream::commands
