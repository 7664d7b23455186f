#include "stream/commands/stream_cmd.hpp"

#include <utility>

namespace zarnu::stream::commands {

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
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(StreamSendError::Closed);
    if (commands_.size() >= CAPACITY) return std::unexpected(StreamSendError::Full);
    commands_.push_back(std::move(command));
    wake = wake_;
  }
  if (wake) wake();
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
  commands_.clear();
  wake_ = nullptr;
}

void StreamCmdQueue::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void StreamCmdQueue::close_sending() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    sending_closed_ = true;
    wake = wake_;
  }
  if (wake) wake();
}

bool StreamCmdQueue::sending_closed() const {
  std::lock_guard lock(mutex_);
  return sending_closed_;
}

namespace {
class WindowEnd final : public StreamCmdSender {
 public:
  explicit WindowEnd(std::shared_ptr<StreamCmdQueue> queue) : queue_(std::move(queue)) {}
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
