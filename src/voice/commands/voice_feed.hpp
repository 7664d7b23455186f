// The items of the voice engine's subscription, the sending end of its command queue, and
// the bounded list that keeps commands while no engine has handed its sender over.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "voice/commands/voice_cmd.hpp"
#include "voice/commands/voice_event.hpp"

namespace zarnu::voice::commands {

// Why a command did not go into the engine's queue.
enum class SendError : std::uint8_t { Full, Closed };

// "queue full", "queue closed".
std::string_view send_error_text(SendError error);

// One handle on the engine's command queue; offering never waits.
class CommandSender {
 public:
  virtual ~CommandSender() = default;
  virtual std::expected<void, SendError> try_send(VoiceCmd command) = 0;
};

namespace feed {

// One engine event, passed on unchanged.
struct Event {
  VoiceEvent event;
};
// Sent once, first: the engine runs and takes commands through this sender.
struct Ready {
  std::shared_ptr<CommandSender> sender;
};
// Sent instead of Ready when the engine could not start; nothing follows.
struct Failed {
  std::string text;
};

}  // namespace feed

using VoiceFeed = std::variant<feed::Event, feed::Ready, feed::Failed>;

// Commands kept in order until the engine's sender arrives. The list is bounded, so that
// signalling cannot pile up while no engine starts; a command beyond the bound is refused
// and the caller drops it as it drops one the queue refuses.
class PendingCommands {
 public:
  static constexpr std::size_t LIMIT = 1024;
  static constexpr std::string_view FULL_TEXT = "pending list full";

  // The command is kept, or refused with "pending list full".
  std::expected<void, std::string> push(VoiceCmd command);
  // Every kept command, oldest first; the list is empty afterwards.
  std::vector<VoiceCmd> take();

  std::size_t size() const { return commands_.size(); }
  bool empty() const { return commands_.empty(); }

 private:
  std::deque<VoiceCmd> commands_;
};

}  // namespace zarnu::voice::commands
