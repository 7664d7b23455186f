// The call model's record of one friend's link: phase and re-call bookkeeping, the last
// 30 seconds of figures, the latest statistics and an open drop episode.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "voice/commands/voice_event.hpp"
#include "voice/model/link_trouble.hpp"

namespace zarnu::voice::model {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using commands::LinkPhase;

// One second of a link.
struct LinkSample {
  std::optional<std::uint32_t> rtt_ms;
  std::uint64_t received = 0;
  std::uint64_t concealed = 0;
  std::uint32_t buffer_ms = 0;
  bool relayed = false;
  bool operator==(const LinkSample&) const = default;
};

inline constexpr std::size_t SAMPLES_KEPT = 30;
inline constexpr std::size_t REDUCTIONS_KEPT = 3;

// What the latest LinkStats said of the link.
struct LatestStats {
  std::string route;  // route_text
  std::optional<std::uint32_t> rtt_ms;
  std::uint8_t local_kind = 4;
  std::uint8_t remote_kind = 4;
  std::uint32_t buffer_ms = 0;
  std::uint64_t received = 0;
  std::uint64_t concealed = 0;
  std::optional<commands::RelayReason> relay_reason;
  float level_correction_db = 0.0f;
  std::deque<float> reductions_db;  // the last three leveller reductions, oldest first
};

// From the moment a link fell until it is connected again.
struct DropEpisode {
  std::deque<LinkSample> samples;  // the seconds before the drop, oldest first
  Instant down_since{};
  Recovery recovery = Recovery::None;
  std::optional<Instant> recovery_start;
  LinkTrouble trouble = LinkTrouble::Unknown;
};

struct FriendLink {
  bool they_call = false;  // the friend stands after us and sends the offer
  LinkPhase phase = LinkPhase::FindingPath;
  Instant phase_since{};
  std::uint32_t retries = 0;
  std::optional<Instant> recall_due;
  std::optional<Instant> dropped_at;
  std::optional<Instant> last_restart;
  std::optional<Instant> our_side_mark;
  bool speaking = false;
  bool counters_seen = false;
  std::uint64_t last_received = 0;
  std::uint64_t last_concealed = 0;
  std::deque<LinkSample> samples;  // oldest first, at most 30
  std::optional<LatestStats> latest;
  std::optional<std::string> route_label;
  std::optional<DropEpisode> episode;
  bool connected_since_drop = false;

  static FriendLink fresh(bool they_call, Instant now);
  // A fresh start of the same friend's link: counters, samples, the open episode, the
  // route label and the our-side mark stay; the episode's recovery becomes a new
  // connection. The caller sets the retries.
  void reset(Instant now);
  // A record for a new offer: fresh with they-call true, keeping what a reset keeps.
  FriendLink renewed(Instant now) const;

  void push_second(std::uint64_t received_total, std::uint64_t concealed_total,
                   std::optional<std::uint32_t> rtt_ms, bool relayed, std::uint32_t buffer_ms,
                   std::optional<std::string> route = std::nullopt);
  // Over the newest 10 samples: whether any packet was counted, and the concealed share
  // in percent.
  std::pair<bool, double> recent_concealed_percent() const;

  bool connected() const { return phase == LinkPhase::Connected; }
};

// "{local}→{remote} {protocol}", then " {rtt} ms" when the round trip is known.
std::string route_text(const commands::LinkRoute& route);

}  // namespace zarnu::voice::model
