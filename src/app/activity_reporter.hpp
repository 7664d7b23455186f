// Sharing the game being played: what was last sent, and whether the server takes it now.
// Changes go out at most once per 9.5 s; a change held back is not kept, it goes out with a
// later detection that still differs.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "net/proto/client_msg.hpp"

namespace zarnu::app {

struct ActivityReporter {
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::nanoseconds MIN_GAP =
      std::chrono::seconds(9) + std::chrono::nanoseconds(500'000'000);

  std::optional<std::string> last_sent;  // none: nothing sent, or no activity sent
  std::optional<Instant> last_sent_at;
  bool sharing = false;   // the user's "share_activity"
  bool ready = false;     // "ready" seen since the link last dropped
  bool accepted = false;  // "ready" listed activities and nothing was refused since

  // Sharing, ready and accepted: the scans run.
  bool active() const { return sharing && ready && accepted; }

  std::optional<net::proto::ClientMsg> decide(std::optional<std::string> name, Instant now);
  std::optional<net::proto::ClientMsg> set_sharing(bool on, Instant now);
  void on_ready(bool lists_activities);
  void link_lost();
  void refused();
};

}  // namespace zarnu::app
