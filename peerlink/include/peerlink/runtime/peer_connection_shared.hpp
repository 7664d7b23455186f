// The record every object of one peer connection shares with its driver task, and the
// rules by which the API side tells the driver what changed.
//
// The connection's own types come in through `Types`:
//   Types::Core, Types::EventHandler, Types::DriverMessage, Types::Transceiver,
//   Types::DataChannelMessage, Types::RemoteTrackEntry, Types::LocalTrackRtcp,
//   static DriverMessage Types::write_notify(), static DriverMessage Types::close().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include <peerlink/runtime/primitives.hpp>
#include <peerlink/runtime/runtime.hpp>

namespace peerlink::runtime {

inline constexpr std::size_t DRIVER_CHANNEL_CAPACITY = 256;
inline constexpr std::size_t DATA_CHANNEL_QUEUE_CAPACITY = 256;
// Every this many coalesced wakes a producer yields once.
inline constexpr std::uint64_t WAKE_YIELD_EVERY = 128;

template <class Types>
struct PeerConnectionShared {
  using DriverMessage = typename Types::DriverMessage;

  PeerConnectionShared(std::shared_ptr<Runtime> rt,
                       std::shared_ptr<typename Types::EventHandler> handler,
                       typename Types::Core core_state, primitives::Sender<DriverMessage> sender,
                       std::uint64_t buffer_limit, bool restart_detection)
      : runtime(std::move(rt)),
        event_handler(std::move(handler)),
        data_channel_buffer_limit(buffer_limit),
        core(std::move(core_state)),
        driver_sender(std::move(sender)),
        ice_restart_detection(restart_detection) {}

  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<typename Types::EventHandler> event_handler;
  std::atomic<std::uint64_t> wake_counter{0};
  const std::uint64_t data_channel_buffer_limit = std::numeric_limits<std::uint64_t>::max();
  primitives::Mutex<typename Types::Core> core;
  primitives::Mutex<std::unordered_map<std::size_t, std::shared_ptr<typename Types::Transceiver>>>
      transceiver_objects;
  primitives::Sender<DriverMessage> driver_sender;
  std::shared_ptr<primitives::Notify> progress = primitives::Notify::create();
  primitives::Mutex<
      std::unordered_map<std::uint64_t, primitives::Sender<typename Types::DataChannelMessage>>>
      data_channels;
  primitives::Mutex<std::unordered_map<std::string, typename Types::RemoteTrackEntry>>
      remote_track_queues;
  primitives::Mutex<
      std::unordered_map<std::string, primitives::Sender<typename Types::LocalTrackRtcp>>>
      local_track_queues;
  std::shared_ptr<primitives::Notify> inbound_space = primitives::Notify::create();
  std::atomic<std::uint8_t> driver_pending{0};
  std::atomic<std::uint8_t> closed{0};
  std::atomic<std::uint8_t> inbound_stalled{0};
  std::atomic<std::uint8_t> ice_restart_pending{0};
  const bool ice_restart_detection = false;
};

// Tells the driver that the core has output to write: at most one WriteNotify is
// outstanding; every 128th coalesced wake yields once so that a tight producer lets
// the driver run. A wake lost to a full channel is made good by the driver's next flush.
template <class Types>
boost::asio::awaitable<void> wake_driver(std::shared_ptr<PeerConnectionShared<Types>> shared) {
  if (shared->driver_pending.exchange(1, std::memory_order_acq_rel) == 0) {
    (void)shared->driver_sender.try_send(Types::write_notify());
    co_return;
  }
  const std::uint64_t previous = shared->wake_counter.fetch_add(1, std::memory_order_relaxed);
  if (previous % WAKE_YIELD_EVERY != WAKE_YIELD_EVERY - 1) co_return;
  co_await shared->runtime->yield_now();
}

// Close-on-drop: sets `closed`, wakes the progress waiters and offers Close without
// waiting; a failed offer is ignored.
template <class Types>
void mark_closed(PeerConnectionShared<Types>& shared) {
  shared.closed.store(1, std::memory_order_release);
  shared.progress->notify_waiters();
  (void)shared.driver_sender.try_send(Types::close());
}

}  // namespace peerlink::runtime
