// `HoleSocket`: a peer connection's UDP socket with the test network impairment in front of
// it. Without an armed profile every call goes straight to the wrapped socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include <peerlink/runtime/async_runtime.hpp>
#include <peerlink/runtime/socket.hpp>

#include "netsim/impair.hpp"

namespace zarnu::voice::sockets {

namespace rt = peerlink::runtime;

inline constexpr std::string_view TARGET = "zarnu_client::voice::sockets";

// Where a socket's datagrams get their fate: the process's impairment unless a test gives
// its own.
class FateSource {
 public:
  virtual ~FateSource() = default;
  // False when datagrams of this direction pass untouched.
  virtual bool judges(netsim::Direction direction) = 0;
  virtual netsim::DatagramFate fate(netsim::Direction direction, std::size_t length) = 0;
};

// A one-shot wait on a runtime for one instant, polled with a task's context.
class HoldTimer {
 public:
  HoldTimer(std::shared_ptr<rt::AsyncRuntime> runtime, rt::Instant at);
  HoldTimer(const HoldTimer&) = delete;
  HoldTimer& operator=(const HoldTimer&) = delete;
  ~HoldTimer();

  rt::Instant at() const { return at_; }
  // True once the instant has come; otherwise the context's waker is woken then.
  bool poll(rt::Context& cx);

 private:
  struct State;
  struct Wait;
  std::shared_ptr<State> state_;
  std::unique_ptr<Wait> wait_;
  rt::Instant at_;
};

// A received datagram held back.
struct Held {
  rt::Instant release;
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> data;
  rt::RecvMeta meta;
};

// Earliest release first, then the smaller seq.
template <class T>
struct LaterFirst {
  bool operator()(const T& a, const T& b) const {
    return a.release != b.release ? a.release > b.release : a.seq > b.seq;
  }
};

struct Hold {
  std::priority_queue<Held, std::vector<Held>, LaterFirst<Held>> queue;
  std::uint64_t seq = 0;
  std::optional<HoldTimer> timer;
};

// A sent datagram held back.
struct Pending {
  rt::Instant release;
  std::uint64_t seq = 0;
  rt::SocketAddr destination;
  std::optional<rt::EcnCodepoint> ecn;
  std::optional<std::size_t> segment_size;
  std::optional<boost::asio::ip::address> src_ip;
  std::vector<std::uint8_t> contents;
  std::uint8_t copies = 1;
};

struct Outbox {
  std::priority_queue<Pending, std::vector<Pending>, LaterFirst<Pending>> queue;
  std::uint64_t seq = 0;
  bool draining = false;  // a delayed-send task runs
};

// The outbox and its lock, shared with the delayed-send task.
struct SharedOutbox {
  std::mutex mutex;
  Outbox outbox;
};

// Hands up the held datagrams whose release has come, one per buffer (cut to it);
// pending (with the hold's timer armed for the next release) when none is due.
rt::Poll<rt::IoResult<std::size_t>> recv_delayed(std::mutex& lock, Hold& hold,
                                                 const std::shared_ptr<rt::AsyncRuntime>& runtime,
                                                 rt::Context& cx,
                                                 std::span<const std::span<std::uint8_t>> bufs,
                                                 std::span<rt::RecvMeta> metas);

class HoleSocket final : public rt::AsyncUdpSocket {
 public:
  // `fates` null: the process's impairment (netsim). `runtime` is where the hold's timer and
  // the delayed sends run when the caller's thread drives no runtime; null takes the one the
  // calling thread drives.
  HoleSocket(std::shared_ptr<rt::AsyncUdpSocket> inner, std::uint64_t id,
             std::shared_ptr<FateSource> fates = nullptr,
             std::shared_ptr<rt::AsyncRuntime> runtime = nullptr);

  std::string debug() const override;
  rt::IoResult<rt::SocketAddr> local_addr() const override { return inner_->local_addr(); }
  rt::Poll<rt::IoResult<std::size_t>> poll_send(rt::Context& cx,
                                                const rt::Transmit& transmit) override {
    return try_send(cx, transmit);
  }
  rt::Poll<rt::IoResult<std::size_t>> poll_recv(rt::Context& cx,
                                                std::span<const std::span<std::uint8_t>> bufs,
                                                std::span<rt::RecvMeta> metas) override;
  std::size_t max_gso_segments() const override { return inner_->max_gso_segments(); }
  std::size_t gro_segments() const override { return inner_->gro_segments(); }

  // One transmit, judged as one datagram; a dropped or held one is reported as sent.
  rt::Poll<rt::IoResult<std::size_t>> try_send(rt::Context& cx, const rt::Transmit& transmit);

  std::uint64_t id() const { return id_; }

 private:
  bool judges(netsim::Direction d) const { return fates_ ? fates_->judges(d) : netsim::judges(d); }
  netsim::DatagramFate fate(netsim::Direction d, std::size_t length) const {
    return fates_ ? fates_->fate(d, length) : netsim::fate(d, length);
  }
  std::shared_ptr<rt::AsyncRuntime> runtime() const;

  std::shared_ptr<rt::AsyncUdpSocket> inner_;
  const std::uint64_t id_;
  mutable std::mutex hold_mutex_;
  Hold hold_;
  std::vector<netsim::DatagramFate> read_fates_;  // one read's, under the hold's lock
  std::shared_ptr<SharedOutbox> outbox_;
  std::shared_ptr<FateSource> fates_;
  std::shared_ptr<rt::AsyncRuntime> runtime_;
};

}  // namespace zarnu::voice::sockets
