// The stack's table of one connection's data channels over its SCTP association: each
// channel has a handle id from a per-connection counter (not its stream id), the entry
// its DataChannel handle reads, and the stream it is attached to. The driver hands every
// association event to `on_event` and calls `refresh` after each pass over the
// association; what the owner must hear comes out of `poll_event`.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include <peerlink/sctp/association.hpp>
#include <peerlink/sctp/data_channel_entry.hpp>

namespace peerlink::sctp {

// The peer opened a channel: the driver builds its handle.
struct RemoteChannel {
  std::uint64_t id = 0;
};
struct ChannelReceived {
  std::uint64_t id = 0;
  RTCDataChannelMessage message;
};
using TableEvent = std::variant<RemoteChannel, ChannelReceived>;

class ChannelTable {
 public:
  // The association outlives the table; the table never polls it itself.
  explicit ChannelTable(Association& association) : association_(&association) {}

  // A channel we open: Connecting until its stream is attached.
  Result<std::uint64_t> create(ChannelOptions options, Instant now);

  // What a DataChannel handle asks of the core.
  const DataChannelEntry* data_channel(std::uint64_t id) const;
  void set_buffered_amount_high_threshold(std::uint64_t id, std::uint32_t value);
  void set_buffered_amount_low_threshold(std::uint64_t id, std::uint32_t value);
  Result<void> data_channel_send(std::uint64_t id, bool is_string, std::vector<std::uint8_t> data,
                                 Instant now);
  Result<void> close_data_channel(std::uint64_t id);

  void on_event(const AssociationEvent& event);
  // Buffered amounts follow what the association still holds.
  void refresh();
  std::optional<TableEvent> poll_event();

 private:
  struct Slot {
    DataChannelEntry entry;
    std::optional<std::uint16_t> stream;  // attached once the association takes it
    std::uint16_t pending_stream = 0;     // ours, while Connecting
  };

  std::optional<std::uint64_t> id_of(std::uint16_t stream) const;

  Association* association_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Slot> slots_;
  std::deque<TableEvent> events_;
};

static_assert(DataChannelCore<ChannelTable, std::uint64_t>);

}  // namespace peerlink::sctp
