// The stack's record of one data channel as its handle reads it, the message the handle
// delivers, and what the handle asks of the core that holds the channels. No runtime
// here: the stack's channel table builds on it alone.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <peerlink/proto/time.hpp>
#include <peerlink/sctp/error.hpp>

namespace peerlink::sctp {

struct RTCDataChannelMessage {
  bool is_string = false;
  std::vector<std::uint8_t> data;
  bool operator==(const RTCDataChannelMessage&) const = default;
};

enum class DataChannelState : std::uint8_t {
  Unspecified = 0,
  Connecting = 1,
  Open = 2,
  Closing = 3,
  Closed = 4,
};

// The data-channel buffer limit that means none.
inline constexpr std::uint64_t NO_BUFFER_LIMIT = std::numeric_limits<std::uint64_t>::max();
// A flow-control wait looks again at least this often.
inline constexpr proto::Duration WRITABLE_RECHECK = proto::Duration::from_millis(50);

// The core's entry for one channel, as the handle reads it.
struct DataChannelEntry {
  std::string label;
  std::string protocol;
  bool ordered = true;
  std::optional<std::uint16_t> max_packet_life_time;
  std::optional<std::uint16_t> max_retransmits;
  bool negotiated = false;
  DataChannelState ready_state = DataChannelState::Connecting;
  std::uint64_t buffered_amount = 0;
  std::uint32_t buffered_amount_high_threshold = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t buffered_amount_low_threshold = 0;
};

// What the handle asks of the core: the entry of a channel it knows (null otherwise),
// both thresholds set, a message sent stamped with an instant (failing as the core
// decides, with the buffer released), and the channel closed.
template <class Core, class Id>
concept DataChannelCore = requires(Core& core, const Core& ccore, Id id,
                                   std::vector<std::uint8_t> bytes, proto::Instant now,
                                   std::uint32_t value) {
  { ccore.data_channel(id) } -> std::same_as<const DataChannelEntry*>;
  core.set_buffered_amount_high_threshold(id, value);
  core.set_buffered_amount_low_threshold(id, value);
  { core.data_channel_send(id, true, std::move(bytes), now) } -> std::same_as<Result<void>>;
  { core.close_data_channel(id) } -> std::same_as<Result<void>>;
};

}  // namespace peerlink::sctp
