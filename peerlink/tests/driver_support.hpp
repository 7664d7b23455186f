// Fixtures of the driver's tests: a test core (an ICE agent, other datagrams as data on
// the selected pair), the connection's types over it, a runtime with virtual time and
// a UDP socket that records what it is given, and a connection started on a runtime.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <peerlink/ice/agent.hpp>
#include <peerlink/log.hpp>
#include <peerlink/media_stream/track_local.hpp>
#include <peerlink/media_stream/track_remote/track_remote.hpp>
#include <peerlink/peer_connection/driver/driver.hpp>
#include <peerlink/peer_connection/driver/driver_impl.hpp>
#include <peerlink/peer_connection/driver_message.hpp>
#include <peerlink/peer_connection/events.hpp>
#include <peerlink/proto/log.hpp>
#include <peerlink/runtime/async_runtime.hpp>
#include <peerlink/runtime/default_runtime.hpp>
#include <peerlink/runtime/peer_connection_shared.hpp>
#include <peerlink/sctp/data_channel_entry.hpp>

#include "test_support.hpp"

namespace peerlink::driver_test {

namespace asio = boost::asio;
namespace pc = peer_connection;
using pc::driver::DriverSettings;
using proto::Duration;
using proto::Instant;
using proto::TaggedDatagram;
using runtime::AsyncRuntime;
using runtime::IoError;
using runtime::IoResult;
using runtime::SocketAddr;

inline SocketAddr addr(std::string_view text) {
  return *SocketAddr::parse(text);
}

// ---- Log capture --------------------------------------------------------------------

struct LogLine {
  log::Level level;
  std::string target;
  std::string message;
};

// Every line of every target while alive (one capture at a time).
class LogCapture {
 public:
  LogCapture() {
    instance() = this;
    log::set_sink(&LogCapture::sink);
    proto::log::set_sink(&LogCapture::proto_sink, proto::log::Level::Trace);
  }
  ~LogCapture() {
    log::set_sink(nullptr);
    proto::log::set_sink(nullptr);
    instance() = nullptr;
  }
  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count(std::string_view fragment) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (l.message.find(fragment) != std::string::npos) ++n;
    return n;
  }

 private:
  static LogCapture*& instance() {
    static LogCapture* current = nullptr;
    return current;
  }
  static void sink(log::Level level, std::string_view target, std::string_view message) {
    if (auto* self = instance()) {
      std::lock_guard lock(self->mutex_);
      self->lines_.push_back({level, std::string(target), std::string(message)});
    }
  }
  static void proto_sink(proto::log::Level level, std::string_view target,
                         std::string_view message) {
    sink(static_cast<log::Level>(level), target, message);
  }
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// ---- A UDP socket that records ------------------------------------------------------

struct SentTransmit {
  SocketAddr destination;
  std::optional<proto::EcnCodepoint> ecn;
  std::size_t bytes = 0;
  std::optional<std::size_t> segment_size;
};

class RecordingSocket final : public runtime::AsyncUdpSocket {
 public:
  explicit RecordingSocket(SocketAddr local, std::size_t max_gso = 64)
      : local_(local), max_gso_(max_gso) {}

  std::string debug() const override { return "RecordingSocket"; }
  IoResult<SocketAddr> local_addr() const override { return local_; }
  std::size_t max_gso_segments() const override { return max_gso_; }
  std::size_t gro_segments() const override { return 1; }

  runtime::Poll<IoResult<std::size_t>> poll_send(runtime::Context&,
                                                 const runtime::Transmit& t) override {
    std::lock_guard lock(mutex_);
    const bool batched = t.segment_size && *t.segment_size < t.contents.size();
    if ((batched && fail_gso_) || fail_errno_ != 0 || fail_next_errno_ != 0) {
      ++failures_;
      const int code = fail_next_errno_ != 0 ? std::exchange(fail_next_errno_, 0)
                       : fail_errno_ != 0    ? fail_errno_
                                             : EIO;
      return IoResult<std::size_t>(std::unexpected(IoError::from_errno(code)));
    }
    sent_.push_back({t.destination, t.ecn, t.contents.size(), t.segment_size});
    return IoResult<std::size_t>(t.contents.size());
  }

  runtime::Poll<IoResult<std::size_t>> poll_recv(runtime::Context& cx,
                                                 std::span<const std::span<std::uint8_t>> bufs,
                                                 std::span<runtime::RecvMeta> metas) override {
    std::lock_guard lock(mutex_);
    if (inbound_.empty()) {
      waker_ = cx.waker;
      return std::nullopt;
    }
    std::size_t k = 0;
    for (; k < std::min(bufs.size(), metas.size()) && !inbound_.empty(); ++k) {
      Inbound in = std::move(inbound_.front());
      inbound_.pop_front();
      const std::size_t n = std::min(in.bytes.size(), bufs[k].size());
      std::copy_n(in.bytes.begin(), n, bufs[k].begin());
      metas[k] = runtime::RecvMeta{};
      metas[k].addr = in.from;
      metas[k].len = n;
      metas[k].stride = in.stride == 0 ? n : in.stride;
    }
    return IoResult<std::size_t>(k);
  }

  // One message; `stride` other than 0 makes it several datagrams of that size.
  void inject(SocketAddr from, std::vector<std::uint8_t> bytes, std::size_t stride = 0) {
    runtime::Waker w;
    {
      std::lock_guard lock(mutex_);
      inbound_.push_back({from, std::move(bytes), stride});
      w = waker_;
    }
    w.wake();
  }
  std::vector<SentTransmit> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }
  void fail_gso(bool on) {
    std::lock_guard lock(mutex_);
    fail_gso_ = on;
  }
  void fail_with(int code) {
    std::lock_guard lock(mutex_);
    fail_errno_ = code;
  }
  // The next send alone fails with `code`.
  void fail_next_with(int code) {
    std::lock_guard lock(mutex_);
    fail_next_errno_ = code;
  }
  std::size_t failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  SocketAddr local_;
  std::size_t max_gso_;
  mutable std::mutex mutex_;
  std::vector<SentTransmit> sent_;
  struct Inbound {
    SocketAddr from;
    std::vector<std::uint8_t> bytes;
    std::size_t stride = 0;
  };
  std::deque<Inbound> inbound_;
  runtime::Waker waker_;
  bool fail_gso_ = false;
  int fail_errno_ = 0;
  int fail_next_errno_ = 0;
  std::size_t failures_ = 0;
};

// ---- Virtual time -------------------------------------------------------------------

// Tasks on a real Asio runtime, sockets that record, and a clock that moves only when a
// task sleeps: a timer advances it by its duration and completes at once. A sleep of
// an hour or more never completes (the loop's idle sleep), so an idle driver rests.
class VirtualRuntime final : public runtime::Runtime {
 public:
  explicit VirtualRuntime(std::shared_ptr<AsyncRuntime> rt, std::size_t max_gso = 64)
      : rt_(std::move(rt)), max_gso_(max_gso) {}

  std::string debug() const override { return "VirtualRuntime"; }
  std::unique_ptr<runtime::TaskHandle> spawn(runtime::Future future) override {
    return runtime::detail::spawn_task(*rt_, std::move(future));
  }
  std::unique_ptr<runtime::TaskHandle> spawn_reactor(std::size_t, runtime::Future future) override {
    return spawn(std::move(future));
  }
  IoResult<std::shared_ptr<runtime::AsyncUdpSocket>> wrap_udp_socket(
      runtime::OwnedFd socket) override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
      return std::unexpected(IoError::from_errno(errno));
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    auto s = std::make_shared<RecordingSocket>(
        SocketAddr{boost::asio::ip::address_v4(b), ntohs(in->sin_port)}, max_gso_);
    std::lock_guard lock(mutex_);
    sockets_.push_back(s);
    fds_.push_back(std::move(socket));  // keeps the port taken
    return std::shared_ptr<runtime::AsyncUdpSocket>(s);
  }
  IoResult<std::shared_ptr<runtime::AsyncTcpListener>> wrap_tcp_listener(
      runtime::OwnedFd) override {
    return std::unexpected(IoError::custom(runtime::IoErrorKind::Unsupported, "no TCP here"));
  }
  asio::awaitable<IoResult<std::shared_ptr<runtime::AsyncTcpStream>>> connect_tcp(
      SocketAddr) override {
    co_return std::unexpected(IoError::custom(runtime::IoErrorKind::Unsupported, "no TCP here"));
  }
  asio::awaitable<IoResult<std::vector<SocketAddr>>> resolve_host(std::string_view host) override {
    if (auto a = SocketAddr::parse(host)) co_return std::vector<SocketAddr>{*a};
    co_return std::unexpected(
        IoError::custom(runtime::IoErrorKind::NotFound, "failed to lookup address information"));
  }
  Instant now() const override { return Instant(std::chrono::nanoseconds(clock_.load())); }
  asio::awaitable<void> timer(Duration d) override {
    ++started_;
    if (d >= Duration::from_secs(3600)) {
      co_await never_->notified();
      co_return;
    }
    clock_.fetch_add(static_cast<std::int64_t>(d.secs * 1'000'000'000 + d.nanos));
    ++timers_;
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
  }
  runtime::Interval interval(Duration period) override {
    return runtime::Interval(rt_, now(), period);
  }
  void block_on(runtime::Future) override {}
  asio::awaitable<void> yield_now() override {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
  }
  std::string_view name() const override { return "virtual"; }

  std::vector<std::shared_ptr<RecordingSocket>> sockets() const {
    std::lock_guard lock(mutex_);
    return sockets_;
  }
  std::uint64_t timers() const { return timers_.load(); }
  // Every timer started, also the long ones that never fire.
  std::uint64_t timers_started() const { return started_.load(); }

 private:
  std::shared_ptr<AsyncRuntime> rt_;
  std::size_t max_gso_;
  std::atomic<std::int64_t> clock_{1'000'000'000'000};
  std::atomic<std::uint64_t> timers_{0};
  std::atomic<std::uint64_t> started_{0};
  std::shared_ptr<runtime::primitives::Notify> never_ = runtime::primitives::Notify::create();
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<RecordingSocket>> sockets_;
  std::vector<runtime::OwnedFd> fds_;
};

// ---- The test core --------------------------------------------------------------------

// An ICE agent; datagrams that are not STUN are data on the selected pair. Candidates
// the driver gathers become OnIceCandidate events; the end of candidates completes
// gathering.
class TestCore {
 public:
  static TestCore create(Instant now, bool controlling) {
    auto config = std::make_shared<ice::IceAgentConfig>();
    config->controlling = controlling;
    config->check_period = Duration::from_millis(50);
    config->keepalive_period = Duration::from_millis(500);
    config->disconnect_timeout = Duration::from_secs(5);
    config->fail_timeout = Duration::from_secs(25);
    TestCore core;
    core.agent_.emplace(ice::IceAgent::create(now, config, nullptr).value());
    core.controlling_ = controlling;
    return core;
  }

  // What the driver calls.
  proto::Result<void> handle_read(TaggedDatagram d) {
    if (!d.message.empty() && d.message[0] < 4) return agent_->handle_read(d);
    received.push_back(std::move(d.message));
    return {};
  }
  proto::Result<void> handle_timeout(Instant now) {
    ++timeout_steps;
    if (fail_timeouts)
      return std::unexpected(
          proto::Error(proto::ErrorKind::Other, "test core refused the timeout"));
    if (stuck_deadline) return {};
    return agent_->handle_timeout(now);
  }
  std::optional<TaggedDatagram> poll_transmit() {
    if (auto d = agent_->poll_transmit()) return d;
    if (outbound.empty()) return std::nullopt;
    auto d = std::move(outbound.front());
    outbound.pop_front();
    return d;
  }
  std::optional<pc::CoreEvent> poll_event() {
    while (auto e = agent_->poll_event()) {
      if (auto* s = std::get_if<ice::ConnectionStateChange>(&e->event)) {
        ice_state = s->state;
        events.push_back(pc::PeerConnectionEvent(pc::OnIceConnectionStateChange{s->state}));
      }
    }
    if (events.empty()) return std::nullopt;
    auto e = std::move(events.front());
    events.pop_front();
    return e;
  }
  std::optional<Instant> poll_timeout() {
    if (stuck_deadline) return *stuck_deadline;
    return agent_->poll_timeout();
  }
  proto::Result<void> add_local_candidate(ice::Candidate c) {
    local_added.push_back(c);
    auto r = agent_->add_local_candidate(c);
    if (!r) return std::unexpected(r.error());
    events.push_back(pc::PeerConnectionEvent(pc::OnIceCandidate{c}));
    return {};
  }
  void end_of_local_candidates() {
    ++end_of_candidates;
    events.push_back(
        pc::PeerConnectionEvent(pc::OnIceGatheringStateChange{pc::RTCIceGatheringState::Complete}));
  }
  std::size_t transceiver_count() const { return directions.size(); }
  pc::Result<proto::sdp::Direction> direction(std::size_t i) const {
    if (i >= directions.size()) return pc::fail(pc::ErrorKind::ErrRtpTransceiverNotExisted);
    return directions[i];
  }
  pc::Result<void> write_rtp(std::size_t i, proto::rtp::Packet packet, Instant) {
    written_rtp.emplace_back(i, std::move(packet));
    return {};
  }
  pc::Result<void> write_rtcp(interceptor::RtcpCompound packets, Instant) {
    written_rtcp += packets.size();
    return {};
  }
  pc::Result<std::vector<media_stream::track_local::Encoding>> receive_encodings(std::size_t) {
    return encodings;
  }

  // What the tests use.
  void start(const std::string& remote_ufrag, const std::string& remote_pwd, Instant now) {
    (void)agent_->start_connectivity_checks(now, controlling_, remote_ufrag, remote_pwd);
  }
  proto::Result<bool> add_remote(const ice::Candidate& c) {
    return agent_->add_remote_candidate(c);
  }
  std::pair<std::string, std::string> credentials() const {
    const auto& l = agent_->local_credentials();
    return {l.ufrag, std::string(l.pwd.expose())};
  }
  // Queues `bytes` on the selected pair; false without one.
  bool send_data(std::vector<std::uint8_t> bytes, Instant now) {
    auto pair = agent_->selected();
    if (!pair) return false;
    const auto& p = agent_->pairs()[*pair];
    const ice::Candidate& local = agent_->local_candidates()[p.local];
    const ice::Candidate& remote = agent_->remote_candidates()[p.remote];
    SocketAddr from = local.resolved_addr;
    outbound.push_back(
        TaggedDatagram{now,
                       {from, remote.resolved_addr, proto::TransportProtocol::Udp, std::nullopt},
                       std::move(bytes)});
    return true;
  }
  std::optional<ice::CandidateType> selected_local_type() const {
    auto pair = agent_->selected();
    if (!pair) return std::nullopt;
    return agent_->local_candidates()[agent_->pairs()[*pair].local].candidate_type;
  }

  std::optional<ice::IceAgent> agent_;
  bool controlling_ = false;
  std::deque<pc::CoreEvent> events;
  std::deque<TaggedDatagram> outbound;
  std::vector<std::vector<std::uint8_t>> received;
  std::vector<ice::Candidate> local_added;
  int end_of_candidates = 0;
  std::uint64_t timeout_steps = 0;
  std::optional<Instant> stuck_deadline;
  bool fail_timeouts = false;
  ice::IceConnectionState ice_state = ice::IceConnectionState::New;
  std::vector<proto::sdp::Direction> directions;
  std::vector<std::pair<std::size_t, proto::rtp::Packet>> written_rtp;
  std::size_t written_rtcp = 0;
  std::vector<media_stream::track_local::Encoding> encodings;
};

// ---- Stand-ins of the connection's objects ----------------------------------------------

class TestTrack {
 public:
  using TrackEvent = media_stream::track_remote::TrackEvent;
  static std::shared_ptr<TestTrack> create(media_stream::track_local::TrackRecord record,
                                           runtime::primitives::Sender<pc::DriverMessage>,
                                           runtime::primitives::Receiver<TrackEvent> events,
                                           pc::RTCRtpReceiverId id) {
    auto t = std::make_shared<TestTrack>();
    t->record = std::move(record);
    t->events.emplace(std::move(events));
    t->receiver_id = id;
    return t;
  }
  asio::awaitable<std::vector<std::uint32_t>> ssrcs() {
    std::vector<std::uint32_t> out;
    for (const auto& e : added)
      if (e.ssrc) out.push_back(*e.ssrc);
    co_return out;
  }
  asio::awaitable<void> add_encoding(media_stream::track_local::Encoding e) {
    added.push_back(std::move(e));
    co_return;
  }

  media_stream::track_local::TrackRecord record;
  std::optional<runtime::primitives::Receiver<TrackEvent>> events;
  pc::RTCRtpReceiverId receiver_id;
  std::vector<media_stream::track_local::Encoding> added;
};

struct TestTrackEntry {
  runtime::primitives::Sender<media_stream::track_remote::TrackEvent> events;
  std::shared_ptr<TestTrack> track;
};

// Records the notifications; candidates go to `on_candidate` when set.
class TestHandler {
 public:
  asio::awaitable<void> on_negotiation_needed() { co_return; }
  asio::awaitable<void> on_ice_candidate(std::optional<ice::Candidate> c) {
    std::function<void(const ice::Candidate&)> forward;
    {
      std::lock_guard lock(mutex);
      if (c) candidates.push_back(*c);
      forward = on_candidate;
    }
    if (c && forward) forward(*c);
    co_return;
  }
  asio::awaitable<void> on_ice_candidate_error(pc::OnIceCandidateError) { co_return; }
  asio::awaitable<void> on_signaling_state_change(pc::RTCSignalingState) { co_return; }
  asio::awaitable<void> on_ice_connection_state_change(pc::RTCIceConnectionState s) {
    std::lock_guard lock(mutex);
    ice_states.push_back(s);
    co_return;
  }
  asio::awaitable<void> on_ice_gathering_state_change(pc::RTCIceGatheringState s) {
    std::lock_guard lock(mutex);
    gathering_states.push_back(s);
    co_return;
  }
  asio::awaitable<void> on_connection_state_change(pc::RTCPeerConnectionState) { co_return; }
  asio::awaitable<void> on_track(std::shared_ptr<TestTrack> t) {
    std::lock_guard lock(mutex);
    tracks.push_back(std::move(t));
    co_return;
  }

  std::mutex mutex;
  std::vector<ice::Candidate> candidates;
  std::vector<pc::RTCIceConnectionState> ice_states;
  std::vector<pc::RTCIceGatheringState> gathering_states;
  std::vector<std::shared_ptr<TestTrack>> tracks;
  std::function<void(const ice::Candidate&)> on_candidate;

  bool connected() {
    std::lock_guard lock(mutex);
    return !ice_states.empty() && ice_states.back() == pc::RTCIceConnectionState::Connected;
  }
  std::size_t gathering_complete() {
    std::lock_guard lock(mutex);
    return std::count(gathering_states.begin(), gathering_states.end(),
                      pc::RTCIceGatheringState::Complete);
  }
};

struct TestTypes {
  using Core = TestCore;
  using EventHandler = TestHandler;
  using DriverMessage = pc::DriverMessage;
  using Transceiver = int;
  using DataChannelMessage = sctp::RTCDataChannelMessage;
  using RemoteTrackEntry = TestTrackEntry;
  using LocalTrackRtcp = media_stream::track_local::RtcpBatch;
  static DriverMessage write_notify() { return pc::driver_message::WriteNotify{}; }
  static DriverMessage close() { return pc::driver_message::Close{}; }
};

using Shared = runtime::PeerConnectionShared<TestTypes>;

// ---- A connection with its driver running -----------------------------------------------

struct Connection {
  std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
  std::shared_ptr<Shared> shared;
  std::optional<runtime::primitives::Receiver<pc::driver::StartReport>> start_report;
  std::optional<runtime::primitives::Receiver<pc::driver::DriverDone>> done;
  std::unique_ptr<runtime::TaskHandle> task;

  Connection(std::shared_ptr<runtime::Runtime> rt, AsyncRuntime& on, bool controlling,
             DriverSettings settings) {
    auto [tx, rx] =
        runtime::primitives::channel<pc::DriverMessage>(runtime::DRIVER_CHANNEL_CAPACITY);
    shared = std::make_shared<Shared>(rt, handler, TestCore::create(rt->now(), controlling), tx,
                                      UINT64_MAX, false);
    auto [stx, srx] = runtime::primitives::channel<pc::driver::StartReport>(1);
    auto [dtx, drx] = runtime::primitives::channel<pc::driver::DriverDone>(1);
    settings.start_report.emplace(std::move(stx));
    settings.driver_done.emplace(std::move(dtx));
    start_report.emplace(std::move(srx));
    done.emplace(std::move(drx));
    task = runtime::detail::spawn_task(
        on, pc::driver::driver_task<TestTypes>(shared, std::move(rx), std::move(settings)));
  }
  ~Connection() {
    if (shared) runtime::mark_closed(*shared);
    (void)runtime::testing::eventually([&] { return task->is_finished(); });
  }

  // Blocks for the start report.
  pc::driver::StartReport started() {
    std::optional<pc::driver::StartReport> got;
    runtime::testing::eventually([&] {
      if (auto r = start_report->try_recv()) got = std::move(*r);
      return got.has_value() || task->is_finished();
    });
    if (!got) return std::unexpected(std::string("no start report"));
    return *got;
  }
  bool ended() const { return task->is_finished(); }

  // Runs `f` on the core under no lock contention from the test thread's view: the
  // driver takes the lock for short calls only, so a try-lock loop gets it.
  template <class F>
  auto with_core(F f) {
    for (;;) {
      if (auto g = shared->core.try_lock()) return f(**g);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  bool post(pc::DriverMessage m) {
    return shared->driver_sender.try_send(std::move(m)).has_value();
  }
  void wake() {
    shared->driver_pending.store(1);
    (void)post(pc::driver_message::WriteNotify{});
  }
};

}  // namespace peerlink::driver_test
