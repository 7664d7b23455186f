// A stand-in voice engine for the window's tests: its sender records every command (or
// refuses them, as a full or closed queue does), and it hands the window feed items.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "voice/commands/voice_feed.hpp"

namespace zarnu::app::test_voice {

using voice::commands::VoiceCmd;

class RecordingSender final : public voice::commands::CommandSender {
 public:
  std::expected<void, voice::commands::SendError> try_send(VoiceCmd command) override {
    std::lock_guard lock(mutex_);
    if (refuse_) return std::unexpected(*refuse_);
    commands_.push_back(std::move(command));
    return {};
  }
  // Every command since the last take, oldest first.
  std::vector<VoiceCmd> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(commands_, {});
  }
  void refuse(std::optional<voice::commands::SendError> error) {
    std::lock_guard lock(mutex_);
    refuse_ = error;
  }

 private:
  std::mutex mutex_;
  std::vector<VoiceCmd> commands_;
  std::optional<voice::commands::SendError> refuse_;
};

// The names of the commands, for compact expectations.
inline std::vector<std::string_view> names(const std::vector<VoiceCmd>& commands) {
  std::vector<std::string_view> out;
  for (const VoiceCmd& c : commands) out.push_back(c.name());
  return out;
}

// The commands of one kind.
template <class T>
std::vector<T> of_kind(const std::vector<VoiceCmd>& commands) {
  std::vector<T> out;
  for (const VoiceCmd& c : commands)
    if (const T* v = std::get_if<T>(&c.value)) out.push_back(*v);
  return out;
}

// The engine as the window sees it: it hands its sender over, then emits events.
struct ScriptedEngine {
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();

  AppMsg ready() const { return AppMsg::Voice{voice::commands::feed::Ready{sender}}; }
  static AppMsg failed(std::string text) {
    return AppMsg::Voice{voice::commands::feed::Failed{std::move(text)}};
  }
  template <class E>
  static AppMsg event(E e) {
    return AppMsg::Voice{voice::commands::feed::Event{voice::commands::VoiceEvent{std::move(e)}}};
  }
};

}  // namespace zarnu::app::test_voice
