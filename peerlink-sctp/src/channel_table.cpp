#include <peerlink/sctp/channel_table.hpp>

namespace peerlink::sctp {

Result<std::uint64_t> ChannelTable::create(ChannelOptions options, Instant now) {
  DataChannelEntry entry{.label = options.label,
                         .protocol = options.protocol,
                         .ordered = options.ordered,
                         .max_packet_life_time = options.max_packet_life_time,
                         .max_retransmits = options.max_retransmits,
                         .negotiated = options.negotiated_id.has_value(),
                         .ready_state = DataChannelState::Connecting};
  auto stream = association_->open_channel(std::move(options), now);
  if (!stream) return std::unexpected(stream.error());
  const std::uint64_t id = next_id_++;
  slots_[id] = Slot{std::move(entry), std::nullopt, *stream};
  return id;
}

const DataChannelEntry* ChannelTable::data_channel(std::uint64_t id) const {
  auto it = slots_.find(id);
  return it == slots_.end() ? nullptr : &it->second.entry;
}

void ChannelTable::set_buffered_amount_high_threshold(std::uint64_t id, std::uint32_t value) {
  if (auto it = slots_.find(id); it != slots_.end()) {
    it->second.entry.buffered_amount_high_threshold = value;
  }
}

void ChannelTable::set_buffered_amount_low_threshold(std::uint64_t id, std::uint32_t value) {
  if (auto it = slots_.find(id); it != slots_.end()) {
    it->second.entry.buffered_amount_low_threshold = value;
  }
}

Result<void> ChannelTable::data_channel_send(std::uint64_t id, bool is_string,
                                             std::vector<std::uint8_t> data, Instant now) {
  auto it = slots_.find(id);
  if (it == slots_.end()) return fail(ErrorKind::ChannelClosed);
  Slot& slot = it->second;
  if (!slot.stream) {
    return fail(slot.entry.ready_state == DataChannelState::Connecting ? ErrorKind::NotOpenYet
                                                                       : ErrorKind::ChannelClosed);
  }
  if (auto r = association_->send(*slot.stream, is_string, data, now); !r) return r;
  slot.entry.buffered_amount = association_->buffered_amount(*slot.stream);
  return {};
}

Result<void> ChannelTable::close_data_channel(std::uint64_t id) {
  auto it = slots_.find(id);
  if (it == slots_.end()) return fail(ErrorKind::ChannelClosed);
  Slot& slot = it->second;
  if (slot.entry.ready_state == DataChannelState::Closed) return {};
  slot.entry.ready_state = DataChannelState::Closing;
  if (auto r = association_->close_channel(slot.stream.value_or(slot.pending_stream)); !r) {
    return r;
  }
  slot.stream.reset();
  slot.entry.ready_state = DataChannelState::Closed;
  return {};
}

std::optional<std::uint64_t> ChannelTable::id_of(std::uint16_t stream) const {
  for (const auto& [id, slot] : slots_) {
    if (slot.stream == stream) return id;
  }
  return std::nullopt;
}

void ChannelTable::on_event(const AssociationEvent& event) {
  if (const auto* open = std::get_if<ChannelOpen>(&event)) {
    for (auto& [id, slot] : slots_) {
      if (!slot.stream && slot.entry.ready_state == DataChannelState::Connecting &&
          slot.pending_stream == open->stream_id) {
        slot.stream = open->stream_id;
        slot.entry.ready_state = DataChannelState::Open;
      }
    }
  } else if (const auto* opened = std::get_if<ChannelOpened>(&event)) {
    const std::uint64_t id = next_id_++;
    const auto& o = opened->options;
    slots_[id] = Slot{DataChannelEntry{.label = o.label,
                                       .protocol = o.protocol,
                                       .ordered = o.ordered,
                                       .max_packet_life_time = o.max_packet_life_time,
                                       .max_retransmits = o.max_retransmits,
                                       .negotiated = false,
                                       .ready_state = DataChannelState::Open},
                      opened->stream_id, opened->stream_id};
    events_.emplace_back(RemoteChannel{id});
  } else if (const auto* m = std::get_if<ChannelMessage>(&event)) {
    if (auto id = id_of(m->stream_id)) {
      events_.emplace_back(ChannelReceived{*id, RTCDataChannelMessage{m->is_string, m->data}});
    }
  } else if (const auto* closed = std::get_if<ChannelClosed>(&event)) {
    if (auto id = id_of(closed->stream_id)) {
      Slot& slot = slots_[*id];
      slot.stream.reset();
      slot.entry.ready_state = DataChannelState::Closed;
    }
  } else if (std::holds_alternative<AssociationEnded>(event)) {
    for (auto& [id, slot] : slots_) {
      slot.stream.reset();
      slot.entry.ready_state = DataChannelState::Closed;
    }
  }
}

void ChannelTable::refresh() {
  for (auto& [id, slot] : slots_) {
    if (slot.stream) slot.entry.buffered_amount = association_->buffered_amount(*slot.stream);
  }
}

std::optional<TableEvent> ChannelTable::poll_event() {
  if (events_.empty()) return std::nullopt;
  auto out = std::move(events_.front());
  events_.pop_front();
  return out;
}

}  // namespace peerlink::sctp
