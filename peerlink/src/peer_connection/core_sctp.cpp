// The core's data channels: the SCTP association over DTLS application data, the table
// of channels it carries, and the channels made before it exists.
#include <peerlink/peer_connection/core.hpp>

#include <algorithm>

#include "peer_connection/core_state.hpp"

namespace peerlink::peer_connection {

// Maps the channel table's id back to the id given to callers; the two are numbered separately.
// Gives nullopt for a channel that has no slot, such as a remote one refused at the limit in
// drain_sctp.
std::optional<std::uint64_t> Core::State::core_id_of(std::uint64_t table_id) const {
  for (const auto& [id, slot] : data_channels)
    if (slot.table_id == table_id) return id;
  return std::nullopt;
}

// Does nothing until data is negotiated and DTLS is connected, and nothing once an association
// exists, so it can be called whenever one of these may have changed.
void Core::State::maybe_start_sctp(Instant now) {
  if (association || !data_negotiated || !dtls || dtls->state() != dtls::SessionState::Connected)
    return;
  sctp::AssociationConfig config;
  // The DTLS role is passed on because data channel stream ids are split by it: the client uses
  // even ids and the server odd ones, which avoids collisions.
  config.dtls_client = dtls->role() == dtls::Role::Client;
  config.remote_max_message_size = remote_max_message_size;
  auto created = sctp::Association::create(config, now);
  if (!created) return;  // no data channels on this connection; media goes on
  association.emplace(std::move(*created));
  // Created right after the association and from it, so code that finds an association may use the
  // table without a further check.
  channel_table.emplace(*association);
  // Channels made before the association: in the order they were made.
  for (auto& [id, slot] : data_channels) {
    // Skips channels that already have a table entry and those closed while waiting, so the peer
    // never hears of a channel the caller gave up.
    if (slot.table_id || slot.entry.ready_state != sctp::DataChannelState::Connecting) continue;
    auto table_id = channel_table->create(slot.options, now);
    if (!table_id) {
      // One refused channel is marked Closed and the loop goes on, so the others still open.
      slot.entry.ready_state = sctp::DataChannelState::Closed;
      continue;
    }
    slot.table_id = *table_id;
  }
}

// Passes SCTP packets to DTLS, feeds association events to the channel table, then turns the
// table's events into core events and messages. Must run after any call that makes the association
// or table produce output.
void Core::State::drain_sctp(Instant now) {
  if (!association) return;
  // The queue is emptied even when DTLS is not connected; packets taken then are discarded.
  while (auto p = association->poll_transmit())
    if (dtls && dtls->state() == dtls::SessionState::Connected) (void)dtls->write(*p);
  while (auto e = association->poll_event()) {
    // Ended after it was up: the peer aborted or shut it down.
    if (std::holds_alternative<sctp::Established>(*e)) sctp_established = true;
    // An association that ends without ever being established does not end the connection, so
    // media can go on.
    if (std::holds_alternative<sctp::AssociationEnded>(*e) && sctp_established)
      peer_closed("SCTP association ended");
    channel_table->on_event(*e);
  }
  channel_table->refresh();
  while (auto e = channel_table->poll_event()) {
    if (const auto* remote = std::get_if<sctp::RemoteChannel>(&*e)) {
      // A remote channel over the limit is closed in the table and gets no slot or event. Messages
      // that still arrive for it find no core id and are dropped.
      if (data_channels.size() >= MAX_DATA_CHANNELS) {
        (void)channel_table->close_data_channel(remote->id);
        continue;
      }
      const std::uint64_t id = next_data_channel_id++;
      // The slot's own entry stays at its defaults, because data_channel reads from the table once
      // table_id is set.
      data_channels.emplace(id, DataChannelSlot{{}, {}, remote->id});
      push_event(PeerConnectionEvent{OnDataChannel{id}});
    } else if (auto* received = std::get_if<sctp::ChannelReceived>(&*e)) {
      const auto id = core_id_of(received->id);
      // The size is read before the message is moved away, as it would not be reliable afterwards.
      const std::size_t bytes = received->message.data.size();
      if (id && data_messages.size() < MAX_PENDING_DATA_MESSAGES)
        data_messages.push_back({*id, std::move(received->message)});
      // Credit is returned even when the message was dropped for an unknown id or a full queue.
      // Otherwise the receive window would shrink with each dropped message until the peer could
      // send nothing.
      association->release_inbound(bytes, now);
    }
  }
  // The writes at the top of this function left encrypted records in DTLS, and callers outside
  // drain have no other step that sends them.
  if (dtls)
    while (auto d = dtls->poll_transmit()) send_datagram(std::move(*d), now);
}

// Works before, during and after the connection. Without a table the channel waits in its slot for
// maybe_start_sctp; with one it is created at once. Every failure returns before an id is used or
// a slot stored.
Result<std::uint64_t> Core::create_data_channel(std::string label, RTCDataChannelInit init,
                                                Instant now) {
  auto& s = *s_;
  if (s.data_channels.size() >= MAX_DATA_CHANNELS)
    return fail(ErrorKind::Other, "too many data channels");
  sctp::ChannelOptions options;
  options.label = std::move(label);
  options.protocol = init.protocol.value_or("");
  // A channel is ordered unless the caller says otherwise, and with neither limit set it is fully
  // reliable.
  options.ordered = init.ordered.value_or(true);
  options.max_packet_life_time = init.max_packet_life_time;
  options.max_retransmits = init.max_retransmits;
  options.negotiated_id = init.negotiated;
  // The two limits are alternative forms of partial reliability, and a channel can have only one.
  if (options.max_packet_life_time && options.max_retransmits)
    return fail(ErrorKind::Other, "both max retransmits and max packet life time");
  DataChannelSlot slot;
  slot.entry = sctp::DataChannelEntry{.label = options.label,
                                      .protocol = options.protocol,
                                      .ordered = options.ordered,
                                      .max_packet_life_time = options.max_packet_life_time,
                                      .max_retransmits = options.max_retransmits,
                                      .negotiated = options.negotiated_id.has_value(),
                                      .ready_state = sctp::DataChannelState::Connecting};
  // After close the channel is made Closed: its handle reads the end at once.
  if (s.closed) slot.entry.ready_state = sctp::DataChannelState::Closed;
  if (s.channel_table && !s.closed) {
    auto table_id = s.channel_table->create(options, now);
    if (!table_id) return fail(ErrorKind::Other, table_id.error().message());
    slot.table_id = *table_id;
  }
  // Kept for a later create in maybe_start_sctp. The move comes after the last use of options
  // above.
  slot.options = std::move(options);
  const std::uint64_t id = s.next_data_channel_id++;
  // Worked out before the emplace, after which the map is never empty. Only the first channel asks
  // for negotiation, and only if no data section exists; later ones share the same association.
  const bool first = s.data_channels.empty() && !s.data_mid;
  s.data_channels.emplace(id, std::move(slot));
  if (first) s.mark_negotiation_needed();
  if (!s.closed) s.drain_sctp(now);
  return id;
}

// Returns the live entry, not a copy, or null for an unknown id. Once table_id is set the table's
// entry is the current one, and the slot's entry no longer follows the channel's state.
const sctp::DataChannelEntry* Core::data_channel(std::uint64_t id) const {
  auto it = s_->data_channels.find(id);
  if (it == s_->data_channels.end()) return nullptr;
  if (it->second.table_id) return s_->channel_table->data_channel(*it->second.table_id);
  return &it->second.entry;
}

void Core::set_buffered_amount_high_threshold(std::uint64_t id, std::uint32_t value) {
  auto it = s_->data_channels.find(id);
  if (it == s_->data_channels.end()) return;
  it->second.entry.buffered_amount_high_threshold = value;
  if (it->second.table_id)
    s_->channel_table->set_buffered_amount_high_threshold(*it->second.table_id, value);
}

void Core::set_buffered_amount_low_threshold(std::uint64_t id, std::uint32_t value) {
  auto it = s_->data_channels.find(id);
  if (it == s_->data_channels.end()) return;
  it->second.entry.buffered_amount_low_threshold = value;
  if (it->second.table_id)
    s_->channel_table->set_buffered_amount_low_threshold(*it->second.table_id, value);
}

sctp::Result<void> Core::data_channel_send(std::uint64_t id, bool is_string,
                                           std::vector<std::uint8_t> data, Instant now) {
  auto& s = *s_;
  auto it = s.data_channels.find(id);
  if (it == s.data_channels.end()) return sctp::fail(sctp::ErrorKind::ChannelClosed);
  // With no table entry the channel is either still waiting for the association, which is worth a
  // retry, or closed for good. The error kind tells the caller which.
  if (!it->second.table_id)
    return sctp::fail(it->second.entry.ready_state == sctp::DataChannelState::Connecting
                          ? sctp::ErrorKind::NotOpenYet
                          : sctp::ErrorKind::ChannelClosed);
  s.last_now = now;
  auto r =
      s.channel_table->data_channel_send(*it->second.table_id, is_string, std::move(data), now);
  // Sends what the table queued, even if the send failed; the result returned is that of the send
  // alone.
  s.drain_sctp(now);
  return r;
}

sctp::Result<void> Core::close_data_channel(std::uint64_t id) {
  auto& s = *s_;
  auto it = s.data_channels.find(id);
  if (it == s.data_channels.end()) return sctp::fail(sctp::ErrorKind::ChannelClosed);
  // The channel never reached the association, so there is nothing to tell the peer. Marking it
  // Closed makes maybe_start_sctp pass over it.
  if (!it->second.table_id) {
    it->second.entry.ready_state = sctp::DataChannelState::Closed;
    return {};
  }
  auto r = s.channel_table->close_data_channel(*it->second.table_id);
  // This call has no time argument, so the time of the latest core activity stands in.
  s.drain_sctp(s.last_now);
  return r;
}

std::optional<DataChannelReceived> Core::poll_data_channel_message() {
  auto& q = s_->data_messages;
  if (q.empty()) return std::nullopt;
  auto m = std::move(q.front());
  q.pop_front();
  return m;
}

// Tells whether data was negotiated, not whether it works yet: it can be true before the
// association exists. sctp_transport reports that part.
bool Core::has_sctp_transport() const {
  return s_->data_negotiated;
}

// Without an association only the flag is set and the limits keep their default values.
SctpTransportInfo Core::sctp_transport() const {
  SctpTransportInfo info;
  const auto& a = s_->association;
  info.association = a.has_value();
  if (a) {
    info.open = a->state() == sctp::AssociationState::Connected;
    info.max_message_size = a->max_message_size();
    info.max_channels = a->max_channels();
  }
  return info;
}

TransportInfo Core::transport_info() const {
  const auto& s = *s_;
  TransportInfo info;
  if (s.dtls) {
    // Shifted by one, so a session state whose value is 0 is reported as 1.
    info.dtls_state = static_cast<std::uint8_t>(s.dtls->state()) + 1;
    if (auto cert = s.dtls->remote_certificate()) info.remote_certificates.push_back(*cert);
  }
  // Uses the role recorded in the core when there is one, otherwise the agent's current role.
  info.controlling = s.controlling.value_or(s.agent->controlling());
  info.ice_state = s.ice_state;
  info.gathering_state = s.gathering;
  info.local_candidates = s.agent->local_candidates();
  info.remote_candidates = s.agent->remote_candidates();
  // The selected index is checked against the pair list before use. A pair holds positions in the
  // local and remote candidate lists, not the candidates themselves.
  if (auto i = s.agent->selected(); i && *i < s.agent->pairs().size()) {
    const auto& p = s.agent->pairs()[*i];
    info.selected_pair = IceCandidatePair{s.agent->local_candidates()[p.local],
                                          s.agent->remote_candidates()[p.remote]};
  }
  // Pending credentials, when present, are reported in place of those in use.
  const auto& creds = s.agent->pending_local_credentials() ? *s.agent->pending_local_credentials()
                                                           : s.agent->local_credentials();
  // The password is copied out as plain text, so the returned struct must be handled as a secret.
  info.local_parameters = {creds.ufrag, std::string(creds.pwd.expose()), false};
  if (s.remote_credentials)
    info.remote_parameters = IceParameters{s.remote_credentials->ufrag,
                                           std::string(s.remote_credentials->pwd.expose()), false};
  return info;
}

std::optional<TrackState> Core::poll_track_state() {
  auto& q = s_->track_states;
  if (q.empty()) return std::nullopt;
  auto t = std::move(q.front());
  q.pop_front();
  return t;
}

}  // namespace peerlink::peer_connection
