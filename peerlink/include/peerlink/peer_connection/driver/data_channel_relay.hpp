// Data-channel events on their way from the driver to each channel's bounded queue:
// offered without waiting, in order per channel, and held in a pending store while the
// channel is not registered yet or its queue is full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include <peerlink/peer_connection/driver/log.hpp>
#include <peerlink/runtime/primitives.hpp>

namespace peerlink::peer_connection::driver {

inline constexpr std::string_view LOG_TARGET = "peerlink::peer_connection::driver";

// Kept per channel id while no sender is registered for it.
inline constexpr std::size_t MAX_UNREGISTERED_EVENTS = 256;
// Held per channel id at most, whatever the reason; newer events are dropped.
inline constexpr std::size_t MAX_HELD_EVENTS = 4096;

enum class QueueOutcome : std::uint8_t { Sent, Pending, ReceiverGone, Dropped };

template <class Event>
struct PendingDataChannelEvents {
  std::unordered_map<std::uint64_t, std::deque<Event>> entries;
  // Events refused per id since the last flush because the entry was at its limit.
  std::unordered_map<std::uint64_t, std::size_t> overflow;

  bool empty() const { return entries.empty(); }
};

template <class Event>
using DataChannelSenders = std::unordered_map<std::uint64_t, runtime::primitives::Sender<Event>>;

namespace detail {
template <class Event>
QueueOutcome hold(PendingDataChannelEvents<Event>& store, std::uint64_t id, Event event) {
  auto& entry = store.entries[id];
  if (entry.size() >= MAX_HELD_EVENTS) {
    ++store.overflow[id];
    return QueueOutcome::Dropped;
  }
  entry.push_back(std::move(event));
  return QueueOutcome::Pending;
}
}  // namespace detail

// Sent into the queue; Pending when it went into the store (an entry existed, the queue
// was full, or no sender is registered); ReceiverGone when the queue's reader has gone;
// Dropped when the store already holds its limit for the id.
template <class Event>
QueueOutcome queue_data_channel_event(PendingDataChannelEvents<Event>& store,
                                      const DataChannelSenders<Event>& senders, std::uint64_t id,
                                      Event event) {
  if (store.entries.contains(id)) return detail::hold(store, id, std::move(event));
  auto it = senders.find(id);
  if (it == senders.end()) return detail::hold(store, id, std::move(event));
  auto sent = it->second.try_send(std::move(event));
  if (sent) return QueueOutcome::Sent;
  using Reason = typename runtime::primitives::TrySendError<Event>::Reason;
  if (sent.error().reason == Reason::Closed) return QueueOutcome::ReceiverGone;
  return detail::hold(store, id, std::move(sent.error().message));
}

// True when the new queue was registered (no sender for the id, or the registered one
// is closed and is replaced); false when a live sender stays (the new one is dropped).
template <class Event>
bool register_data_channel_sender(DataChannelSenders<Event>& senders, std::uint64_t id,
                                  runtime::primitives::Sender<Event> sender) {
  auto it = senders.find(id);
  if (it == senders.end()) {
    senders.emplace(id, std::move(sender));
    return true;
  }
  if (!it->second.is_closed()) return false;
  it->second = std::move(sender);
  return true;
}

// Appends a set-aside queue behind what the store holds for the id.
template <class Event>
void append_pending_events(PendingDataChannelEvents<Event>& store, std::uint64_t id,
                           std::deque<Event> events) {
  for (auto& e : events) (void)detail::hold(store, id, std::move(e));
}

// Offers what waits to the registered senders (a copy taken under the map's lock) and
// trims what waits for none; true when events remain.
template <class Event>
bool flush_pending_data_channel_events(const DataChannelSenders<Event>& senders,
                                       PendingDataChannelEvents<Event>& store) {
  using Reason = typename runtime::primitives::TrySendError<Event>::Reason;
  for (auto& [id, queue] : store.entries) {
    auto it = senders.find(id);
    if (it != senders.end()) {
      while (!queue.empty()) {
        auto sent = it->second.try_send(std::move(queue.front()));
        if (sent) {
          queue.pop_front();
          continue;
        }
        if (sent.error().reason == Reason::Closed) {
          queue.clear();
        } else {
          queue.front() = std::move(sent.error().message);
        }
        break;
      }
    } else if (queue.size() > MAX_UNREGISTERED_EVENTS) {
      const std::size_t dropped = queue.size() - MAX_UNREGISTERED_EVENTS;
      queue.erase(queue.begin() + MAX_UNREGISTERED_EVENTS, queue.end());
      log::warn(LOG_TARGET,
                fmt::format("data channel {}: dropped {} event(s) with no registered receiver", id,
                            dropped));
    }
  }
  for (auto& [id, count] : store.overflow)
    log::warn(LOG_TARGET,
              fmt::format("data channel {}: dropped {} event(s) beyond the {} held for it", id,
                          count, MAX_HELD_EVENTS));
  store.overflow.clear();
  std::erase_if(store.entries, [](const auto& e) { return e.second.empty(); });
  return !store.entries.empty();
}

}  // namespace peerlink::peer_connection::driver
