// The handle through which a peer connection's owner uses one data channel: its
// properties, sends with flow control, its incoming messages in order, and close.
// The channel's state lives in the connection's core (the protocol stack's table of
// channels); every operation reads or changes it under the core's lock, which is never
// held across a wait. Generic over the connection's types: `Types::Core` must model
// `DataChannelCore` and `Types::DataChannelMessage` be `RTCDataChannelMessage`.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <peerlink/proto/time.hpp>
#include <peerlink/runtime/peer_connection_shared.hpp>
#include <peerlink/runtime/primitives.hpp>
#include <peerlink/sctp/data_channel_entry.hpp>
#include <peerlink/sctp/error.hpp>

namespace peerlink::sctp {

namespace detail {

template <class M>
struct MutexValue;
template <class T>
struct MutexValue<runtime::primitives::Mutex<T>> {
  using type = T;
};

}  // namespace detail

template <class Types>
class DataChannel {
 public:
  using Shared = runtime::PeerConnectionShared<Types>;
  using ChannelMap = typename detail::MutexValue<decltype(Shared::data_channels)>::type;
  using Id = typename ChannelMap::key_type;
  using Receiver = runtime::primitives::Receiver<RTCDataChannelMessage>;
  template <class T>
  using Op = boost::asio::awaitable<Result<T>>;

  static_assert(std::is_same_v<typename Types::DataChannelMessage, RTCDataChannelMessage>);
  static_assert(DataChannelCore<typename Types::Core, Id>);

  // Used by the connection's create_data_channel and by the driver for remote channels.
  static std::shared_ptr<DataChannel> create(std::shared_ptr<Shared> shared, Id id,
                                             Receiver receiver) {
    return std::shared_ptr<DataChannel>(new DataChannel(
        std::move(shared),
        std::make_shared<runtime::primitives::Mutex<Receiver>>(std::move(receiver)), id));
  }

  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  // Takes the channel's queue out of the map (when the map is free at once); the stream
  // itself stays open and what still arrives for it is discarded by the driver.
  ~DataChannel() {
    if (auto guard = shared_->data_channels.try_lock()) (*guard)->erase(id_);
  }

  Op<std::string> label() {
    return read([](const DataChannelEntry& e) { return e.label; });
  }
  Op<bool> ordered() {
    return read([](const DataChannelEntry& e) { return e.ordered; });
  }
  Op<std::optional<std::uint16_t>> max_packet_life_time() {
    return read([](const DataChannelEntry& e) { return e.max_packet_life_time; });
  }
  Op<std::optional<std::uint16_t>> max_retransmits() {
    return read([](const DataChannelEntry& e) { return e.max_retransmits; });
  }
  Op<std::string> protocol() {
    return read([](const DataChannelEntry& e) { return e.protocol; });
  }
  Op<bool> negotiated() {
    return read([](const DataChannelEntry& e) { return e.negotiated; });
  }
  // At once, without the core's lock.
  Id id() const { return id_; }
  Op<DataChannelState> ready_state() {
    return read([](const DataChannelEntry& e) { return e.ready_state; });
  }
  Op<std::uint32_t> buffered_amount_high_threshold() {
    return read([](const DataChannelEntry& e) { return e.buffered_amount_high_threshold; });
  }
  Op<std::uint32_t> buffered_amount_low_threshold() {
    return read([](const DataChannelEntry& e) { return e.buffered_amount_low_threshold; });
  }
  Op<std::uint64_t> buffered_amount() {
    return read([](const DataChannelEntry& e) { return e.buffered_amount; });
  }

  Op<void> set_buffered_amount_high_threshold(std::uint32_t value) {
    return set_threshold(true, value);
  }
  Op<void> set_buffered_amount_low_threshold(std::uint32_t value) {
    return set_threshold(false, value);
  }

  // Completes once the buffered amount is below the connection's limit.
  Op<void> wait_writable() {
    using namespace boost::asio::experimental::awaitable_operators;
    if (closed()) co_return fail(ErrorKind::ChannelClosed);
    const std::uint64_t limit = shared_->data_channel_buffer_limit;
    if (limit == NO_BUFFER_LIMIT) co_return Result<void>{};
    for (;;) {
      if (closed()) co_return fail(ErrorKind::ChannelClosed);
      {
        auto guard = co_await shared_->core.lock();
        const DataChannelEntry* e = guard->data_channel(id_);
        if (!e) co_return fail(ErrorKind::ChannelClosed);
        if (e->buffered_amount < limit) co_return Result<void>{};
      }
      // Woken by the driver or the close; at the latest the re-check.
      co_await (shared_->progress->notified() || shared_->runtime->timer(WRITABLE_RECHECK));
    }
  }

  Op<void> send(std::vector<std::uint8_t> data) {
    if (auto ready = co_await wait_writable(); !ready) co_return ready;
    co_return co_await send_now(false, std::move(data));
  }
  Op<void> send_text(std::string_view text) {
    std::vector<std::uint8_t> data(text.begin(), text.end());
    if (auto ready = co_await wait_writable(); !ready) co_return ready;
    co_return co_await send_now(true, std::move(data));
  }
  Op<void> try_send(std::vector<std::uint8_t> data) { return try_send_as(false, std::move(data)); }
  Op<void> try_send_text(std::string_view text) {
    return try_send_as(true, std::vector<std::uint8_t>(text.begin(), text.end()));
  }

  // The next message, or none once the queue is closed and empty. Readers of one channel
  // are served one at a time.
  boost::asio::awaitable<std::optional<RTCDataChannelMessage>> recv() {
    auto guard = co_await receive_->lock();
    std::optional<RTCDataChannelMessage> message = co_await (*guard).recv();
    guard.release();
    if (message && shared_->inbound_stalled.load(std::memory_order_acquire)) {
      shared_->inbound_space->notify_waiters();
    }
    co_return message;
  }

  Op<void> close() {
    {
      auto guard = co_await shared_->core.lock();
      if (!guard->data_channel(id_)) co_return fail(ErrorKind::ChannelClosed);
      if (auto r = guard->close_data_channel(id_); !r) co_return r;
    }
    co_await runtime::wake_driver<Types>(shared_);
    co_return Result<void>{};
  }

 private:
  DataChannel(std::shared_ptr<Shared> shared,
              std::shared_ptr<runtime::primitives::Mutex<Receiver>> receive, Id id)
      : shared_(std::move(shared)), receive_(std::move(receive)), id_(id) {}

  bool closed() const { return shared_->closed.load(std::memory_order_acquire) != 0; }

  template <class F>
  Op<std::invoke_result_t<F, const DataChannelEntry&>> read(F f) {
    auto guard = co_await shared_->core.lock();
    const DataChannelEntry* e = guard->data_channel(id_);
    if (!e) co_return fail(ErrorKind::ChannelClosed);
    co_return f(*e);
  }

  Op<void> set_threshold(bool high, std::uint32_t value) {
    {
      auto guard = co_await shared_->core.lock();
      if (!guard->data_channel(id_)) co_return fail(ErrorKind::ChannelClosed);
      if (high) {
        guard->set_buffered_amount_high_threshold(id_, value);
      } else {
        guard->set_buffered_amount_low_threshold(id_, value);
      }
    }
    co_await runtime::wake_driver<Types>(shared_);
    co_return Result<void>{};
  }

  // Sends under the core's lock; the caller wakes the driver after releasing it.
  Result<void> send_locked(typename Types::Core& core, bool is_string,
                           std::vector<std::uint8_t> data) {
    if (!core.data_channel(id_)) return fail(ErrorKind::ChannelClosed);
    return core.data_channel_send(id_, is_string, std::move(data), shared_->runtime->now());
  }

  Op<void> send_now(bool is_string, std::vector<std::uint8_t> data) {
    {
      auto guard = co_await shared_->core.lock();
      if (auto r = send_locked(*guard, is_string, std::move(data)); !r) co_return r;
    }
    co_await runtime::wake_driver<Types>(shared_);
    co_return Result<void>{};
  }

  // Refused at once when something is buffered and this message would pass the limit;
  // with nothing buffered any message is taken, and a total equal to the limit is too.
  Op<void> try_send_as(bool is_string, std::vector<std::uint8_t> data) {
    if (closed()) co_return fail(ErrorKind::ChannelClosed);
    const std::uint64_t limit = shared_->data_channel_buffer_limit;
    {
      auto guard = co_await shared_->core.lock();
      const DataChannelEntry* e = guard->data_channel(id_);
      if (!e) co_return fail(ErrorKind::ChannelClosed);
      const std::uint64_t buffered = e->buffered_amount;
      const std::uint64_t total =
          buffered > NO_BUFFER_LIMIT - data.size() ? NO_BUFFER_LIMIT : buffered + data.size();
      if (buffered != 0 && total > limit) co_return fail(ErrorKind::SendBufferFull);
      if (auto r = send_locked(*guard, is_string, std::move(data)); !r) co_return r;
    }
    co_await runtime::wake_driver<Types>(shared_);
    co_return Result<void>{};
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<runtime::primitives::Mutex<Receiver>> receive_;
  Id id_;
};

}  // namespace peerlink::sctp
