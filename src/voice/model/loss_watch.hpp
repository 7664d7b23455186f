// Incoming loss on most links at once: our own downlink drops what friends send.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "voice/model/friend_link.hpp"
#include "voice/model/voice_action.hpp"

namespace zarnu::voice::model {

// The numbers of the watch's last judgement, read by the voice panel while it is active.
struct IncomingLossStatus {
  std::uint64_t lossy = 0;
  std::uint64_t counted = 0;
  std::uint32_t worst_percent = 0;
  bool operator==(const IncomingLossStatus&) const = default;
};

class IncomingLossWatch {
 public:
  enum class Change : std::uint8_t { Unchanged, Started, Ended };

  static constexpr auto WINDOW = std::chrono::seconds(30);
  static constexpr auto FORGET_AFTER = std::chrono::seconds(5);
  static constexpr auto START_AFTER = std::chrono::seconds(10);
  static constexpr std::uint64_t MIN_PACKETS = 500;

  Change sample(UserId user, std::uint64_t received, std::uint64_t missing, Instant now);

  bool active() const { return active_; }
  // Present while active.
  std::optional<IncomingLossStatus> status() const {
    return active_ ? std::optional(status_) : std::nullopt;
  }

 private:
  struct Point {
    Instant at;
    std::uint64_t received = 0;
    std::uint64_t missing = 0;
  };
  std::map<UserId, std::deque<Point>> rings_;
  bool active_ = false;
  IncomingLossStatus status_;
  std::optional<Instant> candidate_start_;
};

}  // namespace zarnu::voice::model
