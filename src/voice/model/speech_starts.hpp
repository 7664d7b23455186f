// Echo blame from the timing of speech starts: a friend who keeps starting to speak a
// fraction of a second after someone else starts has a microphone that returns the call.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "voice/model/friend_link.hpp"
#include "voice/model/voice_action.hpp"

namespace zarnu::voice::model {

class SpeechStarts {
 public:
  static constexpr auto KEPT = std::chrono::seconds(30);
  static constexpr auto ECHO_MIN = std::chrono::milliseconds(200);
  static constexpr auto ECHO_MAX = std::chrono::milliseconds(1000);
  static constexpr auto CLEAR_AFTER = std::chrono::seconds(60);

  struct Start {
    Instant at;
    std::optional<UserId> who;  // none: ours
  };
  struct Verdict {
    UserId user;
    bool named = false;  // false: cleared
    bool operator==(const Verdict&) const = default;
  };

  // who: none for our own start.
  void push(std::optional<UserId> who, Instant now);
  void clear();
  // The verdicts in friend-id order; the named map follows them.
  std::vector<Verdict> judge_echo(Instant now);

  const std::map<UserId, Instant>& named() const { return named_; }
  const std::deque<Start>& ring() const { return ring_; }

 private:
  void expire(Instant now);

  std::deque<Start> ring_;
  std::map<UserId, Instant> named_;
};

}  // namespace zarnu::voice::model
