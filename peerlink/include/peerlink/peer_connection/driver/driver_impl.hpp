// The driver record and its loop. Generic over the connection's `Types`:
//   Types::Core            under the core lock: handle_read(TaggedDatagram),
//                          handle_timeout(Instant), poll_transmit(), poll_event() (a
//                          `CoreEvent`), poll_timeout(), add_local_candidate(ice::Candidate),
//                          end_of_local_candidates(), transceiver_count(), direction(i),
//                          write_rtp(i, packet, now), write_rtcp(packets, now); when present,
//                          poll_data_channel_message(), poll_track_state(),
//                          receive_encodings(i) and the data-channel operations of
//                          `sctp::DataChannelCore`.
//   Types::EventHandler    the nine notifications of `PeerConnectionEventHandler`.
//   Types::RemoteTrackEntry {events, track}; the track type has create(record, driver
//                          sender, events receiver, receiver id), ssrcs(), add_encoding().
//   Types::DriverMessage   `peer_connection::DriverMessage`.
#pragma once

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <peerlink/media_stream/track_local.hpp>
#include <peerlink/media_stream/track_remote/track_remote.hpp>
#include <peerlink/peer_connection/driver/bind.hpp>
#include <peerlink/peer_connection/driver/data_channel_relay.hpp>
#include <peerlink/peer_connection/driver/log.hpp>
#include <peerlink/peer_connection/driver/outbound.hpp>
#include <peerlink/peer_connection/driver/pending.hpp>
#include <peerlink/peer_connection/driver_message.hpp>
#include <peerlink/peer_connection/events.hpp>
#include <peerlink/peer_connection/transport/candidate_init.hpp>
#include <peerlink/peer_connection/transport/stun_gatherer.hpp>
#include <peerlink/peer_connection/transport/tcp_transport.hpp>
#include <peerlink/peer_connection/transport/turn_relayer.hpp>
#include <peerlink/proto/sdp_attributes.hpp>
#include <peerlink/sctp/data_channel.hpp>

namespace peerlink::peer_connection::driver {

// Runs the socket loop of one connection. Received datagrams, write messages and expired deadlines
// are collected in `inputs_`; `pass()` hands them to the core under its lock, takes what the core
// has ready and does the sending and delivering after the lock is released. When a pass finds
// nothing more, `run()` waits on the sleeper, messages, sockets, ICE-TCP, name lookups and
// data-channel room, then passes again. `bind_transports()` has to succeed before
// `build_sockets()`, which in turn comes before the first read. `driver_task` owns the driver and
// empties the shared queue maps once the loop has ended.
inline constexpr std::string_view PC_LOG_TARGET = "peerlink::peer_connection";
// One day, used when nothing has a deadline, so that the wait in `run()` still has an end to
// compute with. Waking from it is harmless: the loop handles a timeout, makes a pass and sleeps
// again.
inline constexpr proto::Duration IDLE_SLEEP = proto::Duration::from_secs(86'400);
// Least distance between two timeouts handled on the spot. A deadline that stays in the past after
// its timeout would otherwise send `run()` round without ever reaching its wait.
inline constexpr proto::Duration IMMEDIATE_SPACING = proto::Duration::from_millis(1);
// Datagrams read from one socket per wake-up before the loop looks at its other arms.
inline constexpr std::size_t DRAIN_LIMIT = 256;
// Receive buffers per read: a few large ones while a socket coalesces, more small ones
// otherwise.
inline constexpr std::size_t RECV_SLOTS_COALESCED = 4;
// With plain sockets the shared storage is 32 slots of 2048 bytes, 65,536 bytes together. One read
// can therefore bring up to 32 messages.
inline constexpr std::size_t RECV_SLOTS_PLAIN = 32;
inline constexpr std::size_t RECV_SLOT_PLAIN_BYTES = 2048;
// Room in each remote track's event queue. The driver offers events with `try_send` and does not
// wait, so an event that meets a full queue is logged and lost.
inline constexpr std::size_t TRACK_EVENT_CAPACITY = 256;

using DriverError = std::string;
using DriverResult = std::expected<void, DriverError>;

namespace detail {

// Turns the different error types met here into text. The order of the tests decides: a string is
// taken as it is, then `message()` is preferred, and `to_string()` is the last resort. An error
// type with none of the three does not compile.
template <class E>
std::string error_text(const E& e) {
  if constexpr (std::is_convertible_v<E, std::string>) {
    return std::string(e);
  } else if constexpr (requires { e.message(); }) {
    return e.message();
  } else {
    return e.to_string();
  }
}

// Runs a call that gives nothing or a result; the error's text when it failed.
template <class F>
std::optional<std::string> call(F&& f) {
  using R = decltype(f());
  // Lets one call site serve core operations of either shape. `handle_read` gives nothing and can
  // report no failure here, while `add_local_candidate` gives a result whose error becomes the
  // text.
  if constexpr (std::is_void_v<R>) {
    f();
    return std::nullopt;
  } else {
    auto r = f();
    if (!r) return error_text(r.error());
    return std::nullopt;
  }
}

// Decides in `handle_socket_result` whether a failed read leaves the socket in use or takes it out
// of the loop for good.
bool is_transient_recv_error(const runtime::IoError& e);
// The datagrams a received message holds.
inline std::size_t datagram_count(const runtime::RecvMeta& meta) {
  // Rounds up, so a shorter last piece counts: 3000 bytes at stride 1200 give (3000 + 1199) / 1200
  // = 3. An empty message counts as one, which keeps the drain loop moving towards `DRAIN_LIMIT`.
  // The stride of 0 is replaced to keep the division defined.
  const std::size_t s = meta.stride == 0 ? 1 : meta.stride;
  return meta.len == 0 ? 1 : (meta.len + s - 1) / s;
}
std::string addr_list_text(const std::vector<SocketAddr>& addrs);
std::string track_event_name(const media_stream::track_remote::TrackEvent& event);
std::string track_event_text(const media_stream::track_remote::TrackEvent& event);
std::mt19937& shuffle_rng();

inline bool sends(proto::sdp::Direction d) {
  return d == proto::sdp::Direction::SendRecv || d == proto::sdp::Direction::SendOnly;
}
inline bool receives(proto::sdp::Direction d) {
  return d == proto::sdp::Direction::SendRecv || d == proto::sdp::Direction::RecvOnly;
}

// Below the transceiver count, with a direction that sends (or receives).
template <class Core>
bool has_direction(Core& core, std::size_t i, bool sending) {
  // The index comes from a message and is tested before the core is asked about it. A direction
  // the core cannot give counts as no direction, so the caller refuses the write.
  if (i >= core.transceiver_count()) return false;
  auto d = core.direction(i);
  return d && (sending ? sends(*d) : receives(*d));
}

// What the core's poll_data_channel_message gives, when it has one.
template <class Core>
struct DataChannelReceived {
  using type = int;
};
// Chosen when the core has `poll_data_channel_message()`; the type is what its optional holds,
// without reference or const. Other cores get the `int` above, which only lets `pass()` declare
// its list, as the code filling that list is compiled out for them.
template <class Core>
requires requires(Core& c) {
  c.poll_data_channel_message();
}
struct DataChannelReceived<Core> {
  using type = std::decay_t<decltype(*std::declval<Core&>().poll_data_channel_message())>;
};

// A refusal has two causes here, a full queue or a closed one, and `full` picks the word. A full
// queue that refused 3 RTCP packets gives "Full(3 packets)".
template <class T>
std::string failed_send_text(bool full, const std::string& item) {
  return fmt::format("{}({})", full ? "Full" : "Disconnected", item);
}

}  // namespace detail

// Its coroutines and the callbacks it hands out use `this`, so the object has to outlive each call
// to `run()` or a step. State without a lock, such as `inputs_`, `held_releases_` and `sockets_`,
// belongs to the loop alone; what others touch lies in `shared_` and is reached through its locks
// and atomics.
template <class Types>
class PeerConnectionDriver {
 public:
  using Shared = runtime::PeerConnectionShared<Types>;
  using Message = typename Types::DriverMessage;
  using DcMessage = typename Types::DataChannelMessage;
  using Core = typename Types::Core;
  using TrackEntry = typename Types::RemoteTrackEntry;
  using TrackRemoteT = typename decltype(std::declval<TrackEntry>().track)::element_type;
  using TrackEvent = media_stream::track_remote::TrackEvent;
  // The message code below tests for the alternatives of `driver_message` by type, so a `Types`
  // with a different message variant is refused here with a clear cause.
  static_assert(std::is_same_v<Message, peer_connection::DriverMessage>);

  // The initialisers read `shared_`, `settings_` and the ICE members, so these must stay declared
  // before `tcp_` and `turn_relayer_`. Both transports start with no sockets so that they are not
  // null before the first bind; `stun_gatherer_` does start null, which is why its users test it.
  PeerConnectionDriver(std::shared_ptr<Shared> shared,
                       runtime::primitives::Receiver<Message> messages, DriverSettings settings)
      : shared_(std::move(shared)),
        messages_(std::move(messages)),
        settings_(std::move(settings)),
        ice_servers_(settings_.ice_servers),
        ice_transport_policy_(settings_.ice_transport_policy),
        tcp_(std::make_shared<transport::TcpTransport>(transport::TcpListenerMap{},
                                                       shared_->runtime)),
        turn_relayer_(std::make_unique<transport::TurnRelayer>(
            std::vector<SocketAddr>{}, ice_servers_, ice_transport_policy_, turn_rto(),
            shared_->runtime, settings_.crypto_provider)) {}

  // Callbacks capture `this`, so a copy would leave them pointing at the other object. Deleting
  // the copy operations also takes away the implicit moves.
  PeerConnectionDriver(const PeerConnectionDriver&) = delete;
  PeerConnectionDriver& operator=(const PeerConnectionDriver&) = delete;
  ~PeerConnectionDriver() {
    // The first refusal was logged when it happened, so a count of 1 needs no second line. The
    // number given includes that first one: 5 refusals give one error at the time and "5 times"
    // here.
    for (const auto& [track, count] : local_rtcp_full_)
      if (count > 1)
        log::warn(LOG_TARGET, fmt::format("RtcpPacket for track local {} not taken {} times: "
                                          "its queue stayed full",
                                          track, count));
  }

  // Ends with success after a Close message or once the shared closed flag is seen. Ends with an
  // error when the first bind or a rebind fails, or when the last readable socket fails and no TCP
  // listener is left.
  boost::asio::awaitable<DriverResult> run();

  // Steps, public for tests.
  boost::asio::awaitable<DriverResult> bind_transports();
  // Sends what the transports and the core have waiting, without delivering events or applying
  // `inputs_`. It is meant for the moments when the sockets are about to be given up.
  boost::asio::awaitable<DriverResult> flush_outbound();
  boost::asio::awaitable<void> finish_gathering();
  boost::asio::awaitable<void> gather();
  boost::asio::awaitable<bool> flush_data_channel_events();
  boost::asio::awaitable<void> deliver_data_channel_event(std::uint64_t id, DcMessage message);
  boost::asio::awaitable<void> deliver_media(CoreEvent output);
  using TrackQueues = std::unordered_map<std::string, TrackEntry>;
  // The caller holds the lock of `remote_track_queues`, so this must neither wait nor take that
  // lock again.
  void deliver_rtp_locked(TrackQueues& map, TrackRtp& rtp);
  // The gatherer's, relayer's and releases' timeouts at once; the core's at the next pass.
  boost::asio::awaitable<void> handle_timeout(proto::Instant now);
  // A datagram the relayer, a release or the gatherer claims is handled at once; one for
  // the core waits for the next pass.
  boost::asio::awaitable<SendResult> handle_datagram(TaggedDatagram datagram);
  // Picks the way out for one datagram: ICE-TCP, the TURN relayer or a UDP socket. A failure goes
  // back to the caller, which knows whom to tell.
  boost::asio::awaitable<SendResult> route_datagram(TaggedDatagram datagram);
  boost::asio::awaitable<void> close();

  OutboundSockets& outbound() { return out_; }
  transport::StunGatherer* stun_gatherer() { return stun_gatherer_.get(); }
  transport::TurnRelayer& turn_relayer() { return *turn_relayer_; }
  const std::vector<transport::TurnRelease>& held_releases() const { return held_releases_; }

 private:
  // `EndOk` ends the loop with success. Failures that end it travel as the error of the
  // surrounding `expected` instead.
  enum class Handled : std::uint8_t { Continue, EndOk };
  // An entry whose socket failed stays in the list with `live` false, so the indexes of the others
  // hold until the next `build_sockets()`. `is_mdns` marks the socket that has no entry in
  // `out_.udp_sockets` and so must not be erased there.
  struct ReadSocket {
    SocketAddr local;
    std::shared_ptr<AsyncUdpSocket> socket;
    bool live = true;
    bool is_mdns = false;
  };
  enum Arm : std::uint8_t {
    ArmRoom,
    ArmSleep,
    ArmMessage,
    ArmSocket,
    ArmTcp,
    ArmLookup,
    ARM_COUNT
  };
  // A server name of a STUN or TURN step, for that step's run.
  struct LookupTarget {
    bool turn = false;
    std::uint64_t run = 0;
    std::string host;
  };
  struct Lookup {
    LookupTarget target;
    runtime::IoResult<std::vector<SocketAddr>> addrs;
  };
  // The targets are kept beside the running operation because a cancelled one gives back nothing;
  // `take_lookups()` can then still answer each name with an error.
  struct LookupWait {
    PendingOp<std::vector<Lookup>> op;
    std::vector<LookupTarget> targets;
  };

  // What a wake-up brought for the core, handed to it under the pass's one lock.
  struct InboundRead {
    TaggedDatagram datagram;
    bool tcp = false;
  };
  // Filled between passes and emptied by `apply_inputs_locked()`. A single timeout slot is enough:
  // a later instant replaces an earlier one that the core has not been given yet.
  struct CoreInputs {
    std::vector<Message> writes;  // SenderRtp, SenderRtcp and ReceiverRtcp, in order
    std::vector<InboundRead> reads;
    std::optional<proto::Instant> timeout;
    bool empty() const { return writes.empty() && reads.empty() && !timeout; }
  };
  // What one pass took from the core under its lock.
  struct CoreOutputs {
    std::vector<TaggedDatagram> transmits;
    std::vector<CoreEvent> events;
    std::vector<TrackState> track_states;
  };
  // The instant the running sleeper ends at (none: the idle sleep).
  struct SleepKey {
    std::optional<proto::Instant> until;
    bool operator==(const SleepKey&) const = default;
  };

  proto::Duration turn_rto() const {
    return proto::Duration::from_millis(settings_.turn_rto_ms == 0 ? 200 : settings_.turn_rto_ms);
  }
  runtime::Runtime& rt() { return *shared_->runtime; }
  bool closed() const { return shared_->closed.load(std::memory_order_acquire) != 0; }

  void build_sockets();
  std::optional<proto::Instant> next_deadline(std::optional<proto::Instant> core_deadline);
  // Passes until no step has more work; a result when the loop ends.
  boost::asio::awaitable<std::optional<DriverResult>> pass();
  // The relayer's, gatherer's and releases' datagrams.
  boost::asio::awaitable<DriverResult> flush_transports();
  boost::asio::awaitable<void> flush_relayer();
  // The gatherer's and relayer's candidates and ends; true when there were any.
  boost::asio::awaitable<bool> drain_transport_events();
  // True when an event other than media was handed on.
  boost::asio::awaitable<bool> deliver_core_events(CoreOutputs& outputs);
  void apply_inputs_locked(Core& core);
  boost::asio::awaitable<void> apply_inputs();
  static bool is_write(const Message& message);
  // The message that woke the loop and those queued behind it, up to the first that is
  // neither a write nor a write notice.
  boost::asio::awaitable<std::expected<Handled, DriverError>> take_messages(Message first);
  boost::asio::awaitable<std::expected<Handled, DriverError>> handle_message(Message message);
  boost::asio::awaitable<DriverResult> handle_socket_result(std::size_t index,
                                                            runtime::IoResult<std::size_t> result);
  // Hands on the `count` messages of the last read, each split into its datagrams.
  boost::asio::awaitable<void> handle_received(const SocketAddr& local, std::size_t count);
  boost::asio::awaitable<void> handle_socket_read(const SocketAddr& local, const SocketAddr& peer,
                                                  std::span<const std::uint8_t> bytes,
                                                  std::size_t stride);
  boost::asio::awaitable<void> handle_tcp_completion(transport::TcpCompletion completion);
  boost::asio::awaitable<void> add_local_candidate(const transport::RTCIceCandidateInit& init,
                                                   std::string_view failure);
  boost::asio::awaitable<void> dispatch(PeerConnectionEvent event, bool& ice_connected);
  boost::asio::awaitable<void> open_data_channel(std::uint64_t id);
  boost::asio::awaitable<void> open_track(const OnTrack& event);
  boost::asio::awaitable<void> forward_track_event(const std::string& track_id, TrackEvent event);
  void start_releases(std::vector<transport::TurnRelease> releases);
  boost::asio::awaitable<void> pump_held_releases();
  void start_tcp_wait();
  // Answers the address literals at once and looks the names up beside the loop.
  void start_lookups(bool turn, std::uint64_t run, std::vector<std::string> hosts);
  void answer_lookup(const LookupTarget& target,
                     const runtime::IoResult<std::vector<SocketAddr>>& addrs);
  bool take_lookups();

  std::shared_ptr<Shared> shared_;
  runtime::primitives::Receiver<Message> messages_;
  DriverSettings settings_;
  std::vector<RTCIceServer> ice_servers_;
  RTCIceTransportPolicy ice_transport_policy_;
  struct IceConfiguration {
    std::vector<RTCIceServer> ice_servers;
    RTCIceTransportPolicy ice_transport_policy;
  };
  // Held from an UpdateIceConfiguration message until the next `gather()`. Several updates in
  // between leave just the last one.
  std::optional<IceConfiguration> pending_ice_configuration_;
  // True from the start of a gathering until its end has been reported to the core.
  // `finish_gathering()` clears it, so one gathering gives one end of candidates, however often
  // that method is called.
  bool gathering_pending_ = false;
  bool stun_gathering_done_ = false;
  bool relay_gathering_done_ = false;

  OutboundSockets out_;
  // Shared because a running wait for completions keeps its own reference while a rebind puts a
  // new transport here.
  std::shared_ptr<transport::TcpTransport> tcp_;
  std::unique_ptr<transport::StunGatherer> stun_gatherer_;
  std::unique_ptr<transport::TurnRelayer> turn_relayer_;
  // Releases of a configuration reset: their sockets stay with the driver, which reads
  // them and hands each release its server's datagrams.
  std::vector<transport::TurnRelease> held_releases_;
  // Set while a close or rebind gives the sockets up: releases go to tasks of their own.
  bool releasing_sockets_ = false;
  // Events that found no room or no registered queue. While an id has an entry, newer events for
  // it go behind that entry, which keeps each channel in order.
  PendingDataChannelEvents<DcMessage> pending_data_channel_events_;

  // The loop's own state.
  boost::asio::any_io_executor executor_;
  std::shared_ptr<runtime::detail::Parker> parker_ = std::make_shared<runtime::detail::Parker>();
  // One waker for every wait, so that a socket sees the same one from turn to turn.
  runtime::Waker waker_ = parker_->waker();
  std::vector<ReadSocket> sockets_;
  // The receive buffers, shared by all sockets: each read is handled before the next.
  std::unique_ptr<std::uint8_t[]> recv_storage_;
  std::vector<std::span<std::uint8_t>> recv_bufs_;
  std::vector<runtime::RecvMeta> recv_metas_;
  std::size_t live_sockets_ = 0;
  std::size_t next_read_ = 0;
  // Set when a due deadline was handled without sleeping. `run()` compares it with the present
  // instant to hold repeated due deadlines to `IMMEDIATE_SPACING`.
  std::optional<proto::Instant> last_immediate_timeout_;
  CoreInputs inputs_;
  // The core's deadline as the last pass read it.
  std::optional<proto::Instant> core_deadline_;
  // Kept from turn to turn while the deadline holds.
  PendingOp<Fired> sleeper_;
  // Has meaning only while `sleeper_` runs, and is cleared with it when the sleeper fires.
  std::optional<SleepKey> sleeper_key_;
  PendingOp<std::optional<transport::TcpCompletion>> tcp_wait_;
  // Set when the transport's wait ends without a completion, so that `start_tcp_wait()` does not
  // start another one each turn. `bind_transports()` clears it along with the new transport.
  bool tcp_stopped_ = false;
  // The STUN and TURN servers' names, looked up beside the loop so that a slow resolver
  // holds no read, timer or message.
  std::vector<LookupWait> lookups_;
  // Per local track, the RTCP batches its full queue refused: the first is logged, the
  // count when the driver ends.
  std::map<std::string, std::size_t> local_rtcp_full_;
};

// ---- Loop ------------------------------------------------------------------------------

template <class Types>
void PeerConnectionDriver<Types>::build_sockets() {
  // Has to run after each successful bind, since the loop reads from this list and not from
  // `out_`. The entries share ownership of the sockets.
  sockets_.clear();
  for (const auto& [addr, socket] : out_.udp_sockets) sockets_.push_back({addr, socket});
  // The mDNS socket is read like the others. When its own address cannot be told, a default
  // address stands in its entry, and its datagrams carry that as their local address.
  if (out_.mdns_socket) {
    auto local = out_.mdns_socket->local_addr();
    sockets_.push_back({local ? *local : SocketAddr{}, out_.mdns_socket, true, true});
  }
  // The buffers serve every socket, so a single socket that coalesces is enough to choose the few
  // large slots for all of them.
  bool coalesced = false;
  for (const auto& s : sockets_) coalesced |= s.socket->gro_segments() > 1;
  const std::size_t slots = coalesced ? RECV_SLOTS_COALESCED : RECV_SLOTS_PLAIN;
  const std::size_t slot_bytes = coalesced ? runtime::GRO_BUFFER_SIZE : RECV_SLOT_PLAIN_BYTES;
  // A rebind that leaves the shape alone keeps the storage. On the first call the list is empty,
  // its size differs from `slots`, and the test stops before `front()` is evaluated.
  if (recv_bufs_.size() != slots || recv_bufs_.front().size() != slot_bytes) {
    // Left unfilled: the kernel writes what arrives.
    recv_storage_ = std::make_unique_for_overwrite<std::uint8_t[]>(slots * slot_bytes);
    // The old spans point into the storage just released, so they are dropped and cut anew, one
    // per slot, from the new block.
    recv_bufs_.clear();
    for (std::size_t k = 0; k < slots; ++k)
      recv_bufs_.emplace_back(recv_storage_.get() + k * slot_bytes, slot_bytes);
    recv_metas_.assign(slots, runtime::RecvMeta{});
  }
  live_sockets_ = sockets_.size();
  next_read_ = 0;
}

// Called each turn but keeps at most one wait running, so a completion that takes many turns to
// come is waited for by the same operation.
template <class Types>
void PeerConnectionDriver<Types>::start_tcp_wait() {
  if (tcp_wait_.active() || tcp_stopped_) return;
  // The coroutine captures the transport itself and not `this`. A rebind can then replace `tcp_`
  // while the wait still has a live object under it.
  tcp_wait_.start(
      executor_,
      [tcp = tcp_]() -> boost::asio::awaitable<std::optional<transport::TcpCompletion>> {
        co_return co_await tcp->next_completion();
      },
      waker_);
}

// Starts one operation for all names of a step. They are resolved one after another and answered
// together once the last is through, so a slow name delays the answers of its own group but not
// the loop. `run` goes with each target, which lets the step tell an answer of an earlier run from
// one of its own.
template <class Types>
void PeerConnectionDriver<Types>::start_lookups(bool turn, std::uint64_t run,
                                                std::vector<std::string> hosts) {
  LookupWait wait;
  for (auto& host : hosts) {
    LookupTarget target{turn, run, std::move(host)};
    if (auto literal = SocketAddr::parse(target.host)) {
      answer_lookup(target, std::vector<SocketAddr>{*literal});
      continue;
    }
    wait.targets.push_back(std::move(target));
  }
  // Reached with nothing to wait for when the list was empty or held address literals alone, which
  // have been answered above.
  if (wait.targets.empty()) return;
  // The coroutine gets its own copy of the targets, because `wait` keeps one for the failure
  // answers and is moved into `lookups_` right after the start.
  wait.op.start(
      executor_,
      [runtime = shared_->runtime,
       targets = wait.targets]() -> boost::asio::awaitable<std::vector<Lookup>> {
        std::vector<Lookup> out;
        for (const auto& target : targets) {
          // Awaited apart from the braces: GCC 12 mishandles a co_await in an initializer.
          auto addrs = co_await runtime->resolve_host(target.host);
          out.push_back(Lookup{target, std::move(addrs)});
        }
        co_return out;
      },
      waker_);
  lookups_.push_back(std::move(wait));
}

// Hands a result or an error to the step that asked. A STUN answer is dropped when there is no
// gatherer.
template <class Types>
void PeerConnectionDriver<Types>::answer_lookup(
    const LookupTarget& target, const runtime::IoResult<std::vector<SocketAddr>>& addrs) {
  if (target.turn)
    turn_relayer_->resolved(target.run, target.host, addrs);
  else if (stun_gatherer_)
    stun_gatherer_->resolved(target.run, target.host, addrs);
}

// Takes each finished lookup and leaves the running ones. True makes the loop pass again, which
// sends whatever the answered steps now have ready.
template <class Types>
bool PeerConnectionDriver<Types>::take_lookups() {
  bool took = false;
  for (auto it = lookups_.begin(); it != lookups_.end();) {
    if (!it->op.ready()) {
      ++it;
      continue;
    }
    took = true;
    // The entry is moved out and erased before its answers are given, and the scan goes on from
    // the iterator that `erase` returned.
    LookupWait wait = std::move(*it);
    it = lookups_.erase(it);
    auto lookups = wait.op.take();
    if (lookups) {
      for (const auto& lookup : *lookups) answer_lookup(lookup.target, lookup.addrs);
    } else {
      // Cancelled or its runtime gone: the steps still end.
      for (const auto& target : wait.targets)
        answer_lookup(target, std::unexpected(runtime::IoError::custom(
                                  runtime::IoErrorKind::Other, "the lookup did not finish")));
    }
  }
  return took;
}

// Gives the earliest of the deadlines present, or none. With the core due in 500 ms, the relayer
// in 200 ms and no gatherer or release, the result is the relayer's.
template <class Types>
std::optional<proto::Instant> PeerConnectionDriver<Types>::next_deadline(
    std::optional<proto::Instant> core_deadline) {
  std::optional<proto::Instant> deadline = core_deadline;
  auto earliest = [&](std::optional<proto::Instant> t) {
    if (t && (!deadline || *t < *deadline)) deadline = t;
  };
  if (stun_gatherer_) earliest(stun_gatherer_->poll_timeout());
  earliest(turn_relayer_->poll_timeout());
  // A held release contributes two instants, its next timeout and its final deadline. With the
  // second one the loop also wakes to let `pump_held_releases()` drop a release that has run out
  // of time.
  for (const auto& r : held_releases_) {
    earliest(r.poll_timeout());
    earliest(r.deadline());
  }
  return deadline;
}

// Names the messages that only feed the core. `take_messages()` may gather these and apply them
// under one lock, while other kinds act on the driver itself.
template <class Types>
bool PeerConnectionDriver<Types>::is_write(const Message& message) {
  using namespace driver_message;
  return std::holds_alternative<SenderRtp>(message) ||
         std::holds_alternative<SenderRtcp>(message) ||
         std::holds_alternative<ReceiverRtcp>(message);
}

// The caller holds the core's lock. Reads go first, then writes, then the timeout, so the timeout
// sees the state the new datagrams led to. A failing input is logged and the rest still go in.
template <class Types>
void PeerConnectionDriver<Types>::apply_inputs_locked(Core& core) {
  using namespace driver_message;
  // Nothing under the lock adds inputs; the lists keep their room for the next turn.
  CoreInputs& in = inputs_;
  for (auto& r : in.reads) {
    if (auto e = detail::call([&] { return core.handle_read(std::move(r.datagram)); }))
      log::error(LOG_TARGET, fmt::format("handle_read error{}: {}", r.tcp ? " on TCP" : "", *e));
  }
  if (!in.writes.empty()) {
    // One instant serves the whole batch of writes. The reads need none, as each datagram was
    // stamped when it was taken from its buffer.
    const proto::Instant now = rt().now();
    for (auto& message : in.writes) {
      if (auto* m = std::get_if<SenderRtp>(&message)) {
        const std::size_t i = m->sender_id.index;
        // The direction is tested now and not when the message was queued, because the section may
        // have changed meanwhile. A packet for section 2 is dropped with a log line if that
        // section has since become receive-only.
        if (detail::has_direction(core, i, true)) {
          if (auto e = detail::call([&] { return core.write_rtp(i, std::move(m->packet), now); }))
            log::error(LOG_TARGET, fmt::format("Failed to send RTP: {}", *e));
        } else {
          log::error(LOG_TARGET, fmt::format("Failed to send RTP due to unknown sender id {}", i));
        }
      } else if (auto* m = std::get_if<SenderRtcp>(&message)) {
        const std::size_t i = m->sender_id.index;
        if (detail::has_direction(core, i, true)) {
          if (auto e = detail::call([&] { return core.write_rtcp(std::move(m->packets), now); }))
            log::error(LOG_TARGET, fmt::format("Failed to send RTCP: {}", *e));
        } else {
          log::error(LOG_TARGET,
                     fmt::format("Failed to send RTCP feedback due to unknown sender id {}", i));
        }
      } else if (auto* m = std::get_if<ReceiverRtcp>(&message)) {
        const std::size_t i = m->receiver_id.index;
        if (detail::has_direction(core, i, false)) {
          if (auto e = detail::call([&] { return core.write_rtcp(std::move(m->packets), now); }))
            log::error(LOG_TARGET, fmt::format("Failed to send RTCP feedback: {}", *e));
        } else {
          log::error(LOG_TARGET,
                     fmt::format("Failed to send RTCP feedback due to unknown receiver id {}", i));
        }
      }
    }
  }
  // Comes after reads and writes so that the core acts on time with everything this wake-up
  // brought already known to it.
  if (in.timeout) {
    if (auto e = detail::call([&] { return core.handle_timeout(*in.timeout); }))
      log::error(LOG_TARGET, fmt::format("Failed to handle timeout in core: {}", *e));
  }
  in.reads.clear();
  in.writes.clear();
  in.timeout.reset();
}

// Applies the inputs outside a normal round, before a message that changes the driver or before
// closing. With nothing waiting it does not touch the core's lock.
template <class Types>
boost::asio::awaitable<void> PeerConnectionDriver<Types>::apply_inputs() {
  if (inputs_.empty()) co_return;
  auto core = co_await shared_->core.lock();
  apply_inputs_locked(*core);
}

// Each round flushes the transports, moves their candidates to the core, exchanges inputs for
// outputs under one lock, then sends and delivers. The core is unlocked while datagrams go out and
// handlers run, so a handler may call into the connection. An empty optional means the loop may
// wait; a result means it ends.
template <class Types>
boost::asio::awaitable<std::optional<DriverResult>> PeerConnectionDriver<Types>::pass() {
  for (;;) {
    // Inputs already taken are applied before closing, so that packets written ahead of the close
    // can still leave with the flush inside `close()`.
    if (closed()) {
      co_await apply_inputs();
      co_await close();
      co_return DriverResult{};
    }
    // Cleared before the core is read. A mark set while this round runs therefore survives it,
    // where clearing at the end would wipe out a notice of work the round had not seen.
    shared_->driver_pending.store(0, std::memory_order_release);
    if (auto r = co_await flush_transports(); !r) co_return r;
    // Candidates and ends found here go into the core before it is polled below, so their events
    // can leave in this same round.
    bool more = co_await drain_transport_events();
    while (auto d = turn_relayer_->poll_inbound()) inputs_.reads.push_back({std::move(*d), false});
    // While events are still held back, the core's messages stay in the core and are not polled
    // below. That keeps the store from growing behind a slow reader. Held events alone do not ask
    // for another round; the wait for room in `run()` does that.
    const bool still_pending = co_await flush_data_channel_events();

    // The core once: what this wake-up brought, then all it has for the driver.
    CoreOutputs out;
    std::vector<typename detail::DataChannelReceived<Core>::type> received;
    {
      auto core = co_await shared_->core.lock();
      apply_inputs_locked(*core);
      while (auto d = core->poll_transmit()) out.transmits.push_back(std::move(*d));
      while (auto e = core->poll_event()) out.events.push_back(std::move(*e));
      if constexpr (requires(Core & c) { c.poll_track_state(); }) {
        while (auto t = core->poll_track_state()) out.track_states.push_back(std::move(*t));
      }
      if constexpr (requires(Core & c) { c.poll_data_channel_message(); }) {
        if (!still_pending)
          while (auto m = core->poll_data_channel_message()) received.push_back(std::move(*m));
      }
      // Read after the inputs are applied and the outputs are drained, so that it reflects both.
      // The wait in `run()` uses this copy and needs no lock of its own.
      core_deadline_ = core->poll_timeout();
    }

    // Sending awaits sockets, so it happens with the core unlocked. The first callback tells which
    // datagrams leave from a relayed address, and the second sends one datagram the way
    // `route_datagram()` picks.
    if (!out.transmits.empty()) {
      auto op = out_.send_core_datagrams(
          std::move(out.transmits),
          [this](const TaggedDatagram& d) {
            return turn_relayer_->is_relay_address(d.transport.local_addr);
          },
          [this](TaggedDatagram d) { return route_datagram(std::move(d)); });
      co_await std::move(op);
      // Datagrams sent from a relayed address go into the relayer, which may then have datagrams
      // of its own to send. They are flushed now instead of a round later.
      co_await flush_relayer();
    }
    // Media alone leaves the core nothing new; anything else may, and gets a pass more.
    if (co_await deliver_core_events(out)) more = true;
    // Comes after the events on purpose: OnDataChannel registers the channel's queue, and messages
    // delivered before that would land in the pending store.
    if constexpr (requires(Core & c) { c.poll_data_channel_message(); }) {
      for (auto& m : received) co_await deliver_data_channel_event(m.id, std::move(m.message));
    }
    // Covers relayer output that appeared during delivery. Without it the loop could go to sleep
    // on a datagram that is ready.
    if (turn_relayer_->has_pending_output()) more = true;
    if (!more) co_return std::nullopt;
  }
}

// Binds, reports the outcome, then alternates passes and waits. Call it once per driver: the start
// report is used up and the executor is taken from the coroutine that runs it.
template <class Types>
boost::asio::awaitable<DriverResult> PeerConnectionDriver<Types>::run() {
  executor_ = co_await boost::asio::this_coro::executor;
  auto bound = co_await bind_transports();
  if (!bound) {
    // The report is sent and its sender dropped at once, so whoever waits for the start gets the
    // error and nothing after it.
    if (settings_.start_report) {
      (void)settings_.start_report->try_send(std::unexpected(bound.error()));
      settings_.start_report.reset();
    }
    // Without sockets no loop will read these messages, so the channel is closed here and not left
    // open until the driver is destroyed.
    messages_.close();
    co_return bound;
  }
  if (settings_.start_report) {
    (void)settings_.start_report->try_send(StartReport{});
    settings_.start_report.reset();
  }
  build_sockets();

  for (;;) {
    if (auto ended = co_await pass()) co_return *ended;

    // The wait.
    if (settings_.notify_on_idle) shared_->progress->notify_waiters();
    // Worked out anew each turn, because the last pass may have moved the deadline of the core,
    // the gatherer, the relayer or a release.
    const std::optional<proto::Instant> deadline = next_deadline(core_deadline_);
    const proto::Instant now = rt().now();
    const proto::Instant until = deadline ? *deadline : proto::saturating_after(now, IDLE_SLEEP);
    const proto::Duration wait = proto::saturating_since(until, now);
    std::optional<proto::Duration> sleep;
    // The key holds the deadline and not the computed end. With no deadline it stays empty from
    // turn to turn, although the end one day ahead moves, so the idle sleeper is not restarted
    // each time.
    SleepKey key{deadline};
    // Three cases follow. A deadline ahead is slept for; one already due is handled at once; one
    // due again within a millisecond of the last such handling waits for the rest of that
    // millisecond. A past deadline shows as a zero wait because the subtraction saturates.
    if (!wait.is_zero()) {
      last_immediate_timeout_.reset();
      sleep = wait;
    } else if (last_immediate_timeout_ &&
               proto::saturating_since(now, *last_immediate_timeout_) < IMMEDIATE_SPACING) {
      // With the last immediate timeout 0.3 ms ago, the sleep is 1,000,000 - 300,000 = 700,000 ns.
      // The mark is cleared, so a deadline still due after that sleep is handled without a further
      // delay.
      const proto::Duration elapsed = proto::saturating_since(now, *last_immediate_timeout_);
      last_immediate_timeout_.reset();
      sleep = proto::Duration::from_nanos(IMMEDIATE_SPACING.as_millis() * 1'000'000 -
                                          (elapsed.secs * 1'000'000'000 + elapsed.nanos));
      // The sleep ends later than the due deadline, so the key takes the real end. Otherwise it
      // would name an instant the sleeper does not end at.
      key.until = proto::saturating_after(now, *sleep);
    } else {
      // Nothing is polled on this path. The loop goes straight back to `pass()`, which gives the
      // core its timeout and reads a new deadline.
      last_immediate_timeout_ = now;
      co_await handle_timeout(now);
      continue;
    }

    // The running sleeper stays while it ends at the same instant.
    if (!sleeper_.active() || sleeper_key_ != key) {
      sleeper_.start(executor_,
                     fired([runtime = shared_->runtime, d = *sleep] { return runtime->timer(d); }),
                     waker_);
      sleeper_key_ = key;
    }
    PendingOp<Fired> room;
    // Waits for a reader to make room only while events are held. The operation lives for this
    // turn and ends with it.
    if (!pending_data_channel_events_.empty()) {
      room.start(executor_, fired([notify = shared_->inbound_space] { return notify->notified(); }),
                 waker_);
      // Lets the listener register before the flush looks at the queues.
      co_await boost::asio::post(executor_, boost::asio::use_awaitable);
      // Room made after the pass's own flush but before the listener was registered would go
      // unnoticed. Trying once more closes that gap, and the wait is dropped when nothing is left
      // to deliver.
      if (!co_await flush_data_channel_events()) room.reset();
    }
    start_tcp_wait();

    // Every source that is ready is taken before the next pass.
    bool woke = false;
    runtime::Context cx{waker_};
    // Looks at each source in turn and parks only when none had anything. After a wake-up it looks
    // again, since the shared waker does not tell which source fired.
    while (!woke) {
      if (room.ready()) woke = true;
      // The operation and its key are dropped together, so that the next turn starts a fresh
      // sleeper even if the deadline has not changed.
      if (sleeper_.ready()) {
        woke = true;
        sleeper_.reset();
        sleeper_key_.reset();
        co_await handle_timeout(rt().now());
      }
      // Polled in place: the channel wakes the driver's parker itself.
      if (auto message = messages_.poll_recv(cx)) {
        woke = true;
        if (*message) {
          auto handled = co_await take_messages(std::move(**message));
          if (!handled) co_return std::unexpected(handled.error());
          if (*handled == Handled::EndOk) co_return DriverResult{};
        }
      }
      if (live_sockets_ > 0) {
        // The scan starts one socket further each turn, so a busy socket is not served first every
        // time. With three sockets and `next_read_` at 1 the order is 1, 2, 0, and the next turn
        // starts at 2.
        for (std::size_t k = 0; k < sockets_.size(); ++k) {
          const std::size_t i = (next_read_ + k) % sockets_.size();
          if (i >= sockets_.size() || !sockets_[i].live) continue;
          // Holds a reference of its own to the socket for the length of the poll.
          auto socket = sockets_[i].socket;
          auto r = socket->poll_recv(cx, recv_bufs_, recv_metas_);
          if (!r) continue;
          woke = true;
          // Gives an error just when the loop has nothing left to read from; a single failed
          // socket among others is dealt with inside.
          auto handled = co_await handle_socket_result(i, std::move(*r));
          if (!handled) co_return handled;
        }
        if (!sockets_.empty()) next_read_ = (next_read_ + 1) % sockets_.size();
      }
      // A wait that ends without a completion means the transport has no more to give, so it is
      // not started again until a rebind.
      if (tcp_wait_.ready()) {
        woke = true;
        auto completion = tcp_wait_.take();
        if (completion && *completion) {
          co_await handle_tcp_completion(std::move(**completion));
        } else {
          tcp_stopped_ = true;
        }
      }
      if (take_lookups()) woke = true;
      if (!woke) co_await parker_->park(boost::asio::use_awaitable);
    }
  }
}

// Gathers writes so that many packets cost one lock of the core in the next pass. A write notice
// needs no action of its own, as waking the loop already leads to a pass that polls the core.
template <class Types>
boost::asio::awaitable<std::expected<typename PeerConnectionDriver<Types>::Handled, DriverError>>
PeerConnectionDriver<Types>::take_messages(Message first) {
  std::optional<Message> next(std::move(first));
  // Bounded, so that a busy writer cannot hold the loop from its other sources.
  for (std::size_t taken = 0; next; ++taken) {
    if (is_write(*next)) {
      inputs_.writes.push_back(std::move(*next));
    } else if (!std::holds_alternative<driver_message::WriteNotify>(*next)) {
      // Anything else keeps its place after the writes before it.
      co_await apply_inputs();
      // Stops after such a message and leaves the rest queued, because it may have closed the
      // driver or replaced the sockets.
      co_return co_await handle_message(std::move(*next));
    }
    if (taken + 1 >= runtime::DRIVER_CHANNEL_CAPACITY) break;
    next = messages_.try_recv();
  }
  co_return Handled::Continue;
}

// ---- Messages and reads -----------------------------------------------------------------

template <class Types>
boost::asio::awaitable<std::expected<typename PeerConnectionDriver<Types>::Handled, DriverError>>
PeerConnectionDriver<Types>::handle_message(Message message) {
  using namespace driver_message;
  // `take_messages()` keeps writes to itself, so this branch serves direct callers of the method
  // and applies the write at once.
  if (is_write(message)) {
    inputs_.writes.push_back(std::move(message));
    co_await apply_inputs();
  } else if (auto* m = std::get_if<RemoteIceTcpPassiveCandidate>(&message)) {
    // The connection is made beside the loop. Its stream comes back through the driver's own
    // channel as IncomingTcpStream, so registration happens in the loop's turn and needs no lock.
    tcp_->connect_to_passive(m->candidate, shared_->runtime, shared_->driver_sender,
                             [](transport::FourTuple four_tuple, transport::TcpStream stream) {
                               return Message(IncomingTcpStream{four_tuple, std::move(stream)});
                             });
  } else if (auto* m = std::get_if<IncomingTcpStream>(&message)) {
    log::trace(LOG_TARGET, fmt::format("TCP stream connection established: {}",
                                       transport::to_string(m->four_tuple)));
    tcp_->register_stream(m->four_tuple, std::move(m->stream));
  } else if (std::holds_alternative<WriteNotify>(message)) {
  } else if (auto* m = std::get_if<UpdateIceConfiguration>(&message)) {
    // Only remembered here. The servers and the policy take effect when the next gathering starts,
    // so a gathering under way keeps the configuration it began with.
    pending_ice_configuration_ = IceConfiguration{
        std::move(m->ice_servers), static_cast<RTCIceTransportPolicy>(m->ice_transport_policy)};
  } else if (std::holds_alternative<IceGathering>(message)) {
    // The exchange reads and clears the flag in one step, so a restart request leads to one
    // rebind, and a gathering asked for without a restart keeps the present sockets.
    if (shared_->ice_restart_pending.exchange(0, std::memory_order_acq_rel) != 0) {
      // Gives up the loop's references to the old sockets before the rebind, so that they do not
      // keep those sockets open while the same addresses are bound again.
      sockets_.clear();
      live_sockets_ = 0;
      auto bound = co_await bind_transports();
      if (!bound) {
        log::error(LOG_TARGET,
                   fmt::format("Failed to rebind transports for ICE restart: {}", bound.error()));
        // A failed rebind is fatal: the error leaves through `take_messages()` and ends `run()`.
        co_return std::unexpected(bound.error());
      }
      std::vector<SocketAddr> addrs;
      for (const auto& [addr, socket] : out_.udp_sockets) addrs.push_back(addr);
      log::debug(LOG_TARGET, fmt::format("ICE restart rebound transports; local addrs now {}",
                                         detail::addr_list_text(addrs)));
      build_sockets();
    }
    co_await gather();
  } else if (std::holds_alternative<Close>(message)) {
    co_await close();
    log::trace(LOG_TARGET, "Driver event channel closed, exiting event loop");
    co_return Handled::EndOk;
  }
  co_return Handled::Continue;
}

// Works on the shared buffers in place and has to finish before the next poll on any socket
// overwrites them. The count is held to the number of slots.
template <class Types>
boost::asio::awaitable<void> PeerConnectionDriver<Types>::handle_received(const SocketAddr& local,
                                                                          std::size_t count) {
  for (std::size_t k = 0; k < std::min(count, recv_metas_.size()); ++k) {
    const runtime::RecvMeta& meta = recv_metas_[k];
    // Formatting two addresses for each message is costly, so the level is tested first.
    if (proto::log::enabled(log::Level::Trace))
      log::trace(LOG_TARGET, fmt::format("Received {} bytes from {} to {}", meta.len,
                                         meta.addr.to_string(), local.to_string()));
    // The length is held to the slot, so the span cannot reach beyond the buffer even if the
    // reported length is larger.
    co_await handle_socket_read(local, meta.addr,
                                std::span<const std::uint8_t>(recv_bufs_[k])
                                    .first(std::min(meta.len, recv_bufs_[k].size())),
                                meta.stride);
  }
}

// Handles the first read, then drains the same socket up to `DRAIN_LIMIT`. With 32 single
// datagrams per read that is 8 reads, the first included. Being counted in datagrams and not in
// reads, the limit also holds when one message carries many.
template <class Types>
boost::asio::awaitable<DriverResult> PeerConnectionDriver<Types>::handle_socket_result(
    std::size_t index, runtime::IoResult<std::size_t> result) {
  // Copied, because the list is not guaranteed to hold the same entry after the awaits below.
  const SocketAddr local = sockets_[index].local;
  if (result) {
    if (*result == 0) co_return DriverResult{};
    std::size_t handled = 0;
    for (std::size_t k = 0; k < *result && k < recv_metas_.size(); ++k)
      handled += detail::datagram_count(recv_metas_[k]);
    co_await handle_received(local, *result);
    // Further datagrams already waiting; the read that finds none registers the wait.
    auto socket = sockets_[index].socket;
    runtime::Context cx{waker_};
    while (handled < DRAIN_LIMIT) {
      // Handling the last batch may have awaited, so the entry is checked to be the same socket
      // before it is read again.
      if (index >= sockets_.size() || sockets_[index].socket != socket) break;
      auto r = socket->poll_recv(cx, recv_bufs_, recv_metas_);
      if (!r || !*r || **r == 0) break;
      for (std::size_t k = 0; k < **r && k < recv_metas_.size(); ++k)
        handled += detail::datagram_count(recv_metas_[k]);
      co_await handle_received(local, **r);
    }
    co_return DriverResult{};
  }
  const runtime::IoError& error = result.error();
  if (detail::is_transient_recv_error(error)) {
    log::trace(LOG_TARGET, fmt::format("Transient socket recv error on {}: {}", local.to_string(),
                                       error.to_string()));
    co_return DriverResult{};
  }
  log::error(LOG_TARGET,
             fmt::format("Socket recv error on {}: {}", local.to_string(), error.to_string()));
  // The socket is taken out of reading and, unless it is the mDNS one, out of sending as well. The
  // loop goes on while another socket is live or a TCP listener exists, and otherwise ends with
  // this error.
  sockets_[index].live = false;
  if (!sockets_[index].is_mdns) out_.udp_sockets.erase(local);
  if (live_sockets_ > 0) --live_sockets_;
  if (live_sockets_ == 0 && tcp_->listener_count() == 0)
    co_return std::unexpected(error.to_string());
  co_return DriverResult{};
}

// Splits a coalesced message into its datagrams. 2500 bytes at stride 1200 become pieces of 1200,
// 1200 and 100 bytes. Each piece is copied, since the buffer is reused while the datagram may wait
// in `inputs_`. A failing piece is logged and the next one still handled.
template <class Types>
boost::asio::awaitable<void> PeerConnectionDriver<Types>::handle_socket_read(
    const SocketAddr& local, const SocketAddr& peer, std::span<const std::uint8_t> bytes,
    std::size_t stride) {
  const std::size_t s = stride == 0 ? 1 : stride;
  for (std::size_t off = 0; off < bytes.size(); off += s) {
    const std::size_t len = std::min(s, bytes.size() - off);
    TaggedDatagram d{rt().now(),
                     {local, peer, proto::TransportProtocol::Udp, std::nullopt},
                     std::vector<std::uint8_t>(bytes.begin() + off, bytes.begin() + off + len)};
    auto r = co_await handle_datagram(std::move(d));
    if (!r) log::error(LOG_TARGET, fmt::format("handle_read error: {}", r.error()));
  }
}

// An accepted connection only changes the transport's own state. A finished read may hold several
// datagrams or none, and each takes the same way as one from UDP.
template <class Types>
boost::asio::awaitable<void> PeerConnectionDriver<Types>::handle_tcp_completion(
    transport::TcpCompletion completion) {
  if (auto* accept = std::get_if<transport::TcpAcceptDone>(&completion)) {
    (void)tcp_->handle_accept(std::move(*accept));
    co_return;
  }
  auto datagrams = tcp_->handle_read(rt().now(), std::move(completion));
  for (auto& d : datagrams) {
    auto r = co_await handle_datagram(std::move(d));
    if (!r) log::error(LOG_TARGET, fmt::format("handle_read error on TCP: {}", r.error()));
  }
}

// Offers the datagram in a fixed order: relayer, held releases, gatherer, core. The transports
// come first because answers from TURN and STUN servers arrive on the same sockets as the peer's
// traffic and would otherwise end up in the core.
template <class Types>
boost::asio::awaitable<SendResult> PeerConnectionDriver<Types>::handle_datagram(TaggedDatagram d) {
  if (turn_relayer_->claims(d)) {
    auto r = turn_relayer_->handle_read(std::move(d));
    if (!r) co_return std::unexpected(r.error().message());
    co_return SendResult{};
  }
  for (auto& release : held_releases_) {
    // A release is matched by both ends of the path, so traffic from another peer on the same
    // socket passes it by.
    if (release.key.local_addr == d.transport.local_addr &&
        release.key.peer_addr == d.transport.peer_addr) {
      release.handle_read(std::move(d));
      co_return SendResult{};
    }
  }
  if (stun_gatherer_ && stun_gatherer_->claims(d)) {
    auto r = stun_gatherer_->handle_read(std::move(d));
    if (!r) co_return std::unexpected(r.error().message());
    co_return SendResult{};
  }
  // Read before the datagram is moved away; it serves the wording of the log line if the core
  // refuses the read.
  const bool tcp = d.transport.transport_protocol == proto::TransportProtocol::Tcp;
  inputs_.reads.push_back({std::move(d), tcp});
  co_return SendResult{};
}

template <class Types>
boost::asio::awaitable<void> PeerConnectionDriver<Types>::handle_timeout(proto::Instant now) {
  // Each object's failure is its own: the others still get their timeout pass.
  if (stun_gatherer_) {
    if (auto r = stun_gatherer_->handle_timeout(now); !r)
      log::error(LOG_TARGET,
                 fmt::format("Failed to handle timeout in stun_gatherer: {}", r.error().message()));
  }
  if (auto r = turn_relayer_->handle_timeout(now); !r)
    log::error(LOG_TARGET,
               fmt::format("Failed to handle timeout in turn_relayer: {}", r.error().message()));
  for (auto& release : held_releases_) release.handle_timeout(now);
  // The core is not locked here. The instant waits in `inputs_` and reaches the core after the
  // reads of the same wake-up.
  inputs_.timeout = now;
  co_return;
}

// ---- Gathering and events -------------------------------------------------------------

template <class Types>
boost::asio::awaitable<void> PeerConnectionDriver<Types>::add_local_candidate(
    const transport::RTCIceCandidateInit& init, std::string_view failure) {
  // The conversion is done before the lock is taken, so a bad candidate costs the core nothing.
  // `failure` tells in the log which source the candidate came from.
  auto candidate = transport::from_candidate_init(init);
  if (!candidate) {
    log::error(LOG_TARGET, fmt::format("{}: {}", failure, candidate.error().message()));
    co_return;
  }
  auto core = co_await shared_->core.lock();
  if (auto e = detail::call([&] { return core->add_local_candidate(std::move(*candidate)); }))
    log::error(LOG_TARGET, fmt::format("{}: {}", failure, *e));
}

// Starts one gathering: takes over a waiting configuration, adds the TCP candidates, then starts
// the STUN and TURN steps. Their results arrive later through `drain_transport_events()`, so
// returning from here does not mean that gathering is over.
template <class Types>
boost::asio::awaitable<void> PeerConnectionDriver<Types>::gather() {
  using transport::GathererState;
  using transport::RelayGatheringState;
  // Applied before the steps begin, so they already use the new servers. The members are updated
  // too, because a later rebind builds its gatherer and relayer from them.
  if (pending_ice_configuration_) {
    IceConfiguration config = std::move(*pending_ice_configuration_);
    pending_ice_configuration_.reset();
    if (stun_gatherer_)
      stun_gatherer_->reconfigure(config.ice_servers, config.ice_transport_policy);
    turn_relayer_->update_ice_configuration(config.ice_servers, config.ice_transport_policy);
    ice_servers_ = std::move(config.ice_servers);
    ice_transport_policy_ = config.ice_transport_policy;
  }
  // The flags are reset together before a step can set its own. Left over from the last gathering,
  // they would let the end be reported before this one has any result.
  gathering_pending_ = true;
  stun_gathering_done_ = false;
  relay_gathering_done_ = false;

  // These are the host's own addresses, which a relay-only policy must not reveal, so they are
  // left out under it.
  if (ice_transport_policy_ != RTCIceTransportPolicy::Relay) {
    const auto candidates = tcp_->gather_candidates();
    for (const auto& init : candidates) {
      log::trace(LOG_TARGET, fmt::format("TCP LocalIceCandidate {}", transport::debug_text(init)));
      co_await add_local_candidate(init, "Failed to add TCP local candidate");
    }
  }

  // A gatherer that is already at work is left alone, and the end of its present run counts for
  // this gathering as well.
  if (stun_gatherer_ && stun_gatherer_->state() != GathererState::Gathering) {
    auto hosts = stun_gatherer_->begin_gather();
    start_lookups(false, stun_gatherer_->run_id(), std::move(hosts));
    // A gathering that started nothing that could still finish it is over now, so
    // that its end of candidates still comes.
    if (stun_gatherer_->state() == GathererState::Gathering &&
        stun_gatherer_->client_count() == 0 && stun_gatherer_->pending_lookups() == 0) {
      stun_gatherer_->set_state(GathererState::Complete);
      stun_gathering_done_ = true;
    }
  } else if (!stun_gatherer_) {
    stun_gathering_done_ = true;
  }

  if (turn_relayer_->state() != RelayGatheringState::Gathering) {
    auto started = turn_relayer_->begin_allocations();
    // A failed start is logged and does not stop the method, so the TCP and STUN candidates are
    // still used.
    if (!started)
      log::error(LOG_TARGET,
                 fmt::format("Failed to gather relay candidates: {}", started.error().message()));
    else
      start_lookups(true, turn_relayer_->run_id(), std::move(*started));
    if (turn_relayer_->state() == RelayGatheringState::Gathering &&
        turn_relayer_->pending_lookups() == 0) {
      const auto& clients = turn_relayer_->clients();
      const bool waiting = std::any_of(clients.begin(), clients.end(),
                                       [](const auto& c) { return !c.second.finished; });
      // No allocation can still finish, so the end is made here. It goes through the relayer's
      // event queue, and `relay_gathering_done_` is set when that marker is drained, after the
      // relay candidates queued ahead of it.
      if (!waiting) {
        turn_relayer_->set_state(RelayGatheringState::Complete);
        turn_relayer_->push_end_marker();
      }
    }
  }
  co_await finish_gathering();
}

// Called after each step's end, in whatever order they come. It does nothing until both steps are
// done. If STUN ends first, its call returns early and the later relay end makes the report.
template <class Types>
boost::asio::awaitable<void> PeerConnectionDriver<Types>::finish_gathering() {
  if (!gathering_pending_ || !stun_gathering_done_ || !relay_gathering_done_) co_return;
  gathering_pending_ = false;
  auto core = co_await shared_->core.lock();
  if (auto e = detail::call([&] { return core->end_of_local_candidates(); }))
    log::error(LOG_TARGET, fmt::format("Failed to add end_of_candidates: {}", *e));
}

// Moves each candidate into the core under a lock of its own. A step's end is acted on where it
// stands in the queue, so the candidates polled before it are already in the core when the end is
// reported.
template <class Types>
boost::asio::awaitable<bool> PeerConnectionDriver<Types>::drain_transport_events() {
  bool work = false;
  if (stun_gatherer_) {
    while (auto event = stun_gatherer_->poll_event()) {
      work = true;
      if (event->is_done()) {
        stun_gathering_done_ = true;
        co_await finish_gathering();
        continue;
      }
      log::trace(LOG_TARGET,
                 fmt::format("LocalIceCandidate {}", transport::debug_text(*event->candidate)));
      co_await add_local_candidate(*event->candidate, "Failed to add local candidate");
    }
  }
  while (auto event = turn_relayer_->poll_event()) {
    work = true;
    if (event->is_end()) {
      relay_gathering_done_ = true;
      co_await finish_gathering();
      continue;
    }
    log::trace(LOG_TARGET,
               fmt::format("LocalRelayCandidate {}", transport::debug_text(*event->candidate)));
    co_await add_local_candidate(*event->candidate, "Failed to add relay local candidate");
  }
  co_return work;
}

// Delivers the events in the core's order and the track states after them, so a track opened in
// this round exists before its end is forwarded. A true result asks `pass()` for another round.
template <class Types>
boost::asio::awaitable<bool> PeerConnectionDriver<Types>::deliver_core_events(CoreOutputs& out) {
  bool work = false;
  bool ice_connected = false;
  // A run of RTP packets goes to the tracks under one look-up lock.
  std::optional<runtime::primitives::MutexGuard<TrackQueues>> tracks;
  for (auto& event : out.events) {
    if (auto* rtp = std::get_if<TrackRtp>(&event)) {
      if (!tracks) tracks.emplace(co_await shared_->remote_track_queues.lock());
      deliver_rtp_locked(**tracks, *rtp);
      continue;
    }
    // Released before any other event, because opening a track and routing RTCP take this same
    // lock and would wait for a guard held by their own caller.
    tracks.reset();
    if (auto* pc = std::get_if<PeerConnectionEvent>(&event)) {
      work = true;
      co_await dispatch(std::move(*pc), ice_connected);
    } else {
      co_await deliver_media(std::move(event));
    }
  }
  tracks.reset();
  for (auto& state : out.track_states) {
    work = true;
    // Starts from OnEnded and replaces it for the two states that have events of their own, so
    // each state gives exactly one event.
    TrackEvent event = media_stream::track_remote::track_event::OnEnded{};
    if (state.kind == TrackStateKind::Error)
      event = media_stream::track_remote::track_event::OnError{};
    if (state.kind == TrackStateKind::Ending)
      event = media_stream::track_remote::track_event::OnEnding{};
    co_await forward_track_event(state.track_id, std::move(event));
  }
  // Runs the core's clock as soon as ICE is connected instead of at its next deadline. The event
  // has also set `work`, so the next round collects whatever this call produces.
  if (ice_connected) {
    const proto::Instant now = rt().now();
    auto core = co_await shared_->core.lock();
    if (auto e = detail::call([&] { return core->handle_timeout(now); }))
      log::warn(LOG_TARGET, fmt::format("handle_timeout after ICE connected failed: {}", *e));
  }
  co_return work;
}

// Handlers are awaited inside the loop, so reads, timers and messages stand still until a handler
// finishes. A handler that waits for the driver to make progress would therefore wait in vain.
template <class Types>
boost::asio::awaitable<void> PeerConnectionDriver<Types>::dispatch(PeerConnectionEvent event,
                                                                   bool& ice_connected) {
  auto handler = shared_->event_handler;
  // Data channels and tracks come before the test for a handler, because their queues have to be
  // registered even when nobody listens for the notification.
  if (auto* e = std::get_if<OnDataChannel>(&event)) {
    co_await open_data_channel(e->id);
    co_return;
  }
  if (auto* e = std::get_if<OnTrack>(&event)) {
    co_await open_track(*e);
    co_return;
  }
  // Noted before the handler test as well, as the extra timeout in `deliver_core_events()` is
  // needed with or without a handler.
  if (auto* e = std::get_if<OnIceConnectionStateChange>(&event);
      e && e->state == RTCIceConnectionState::Connected)
    ice_connected = true;
  if (!handler) co_return;
  if (std::holds_alternative<OnNegotiationNeeded>(event)) {
    auto op = handler->on_negotiation_needed();
    co_await std::move(op);
  } else if (auto* e = std::get_if<OnIceCandidate>(&event)) {
    auto op = handler->on_ice_candidate(std::move(e->candidate));
    co_await std::move(op);
  } else if (auto* e = std::get_if<OnIceCandidateError>(&event)) {
    auto op = handler->on_ice_candidate_error(std::move(*e));
    co_await std::move(op);
  } else if (auto* e = std::get_if<OnSignalingStateChange>(&event)) {
    auto op = handler->on_signaling_state_change(e->state);
    co_await std::move(op);
  } else if (auto* e = std::get_if<OnIceConnectionStateChange>(&event)) {
    auto op = handler->on_ice_connection_state_change(e->state);
    co_await std::move(op);
  } else if (auto* e = std::get_if<OnIceGatheringStateChange>(&event)) {
    auto op = handler->on_ice_gathering_state_change(e->state);
    co_await std::move(op);
  } else if (auto* e = std::get_if<OnPeerConnectionStateChange>(&event)) {
    auto op = handler->on_connection_state_change(e->state);
    co_await std::move(op);
  }
}

// ---- Data channels and tracks -----------------------------------------------------------

template <class Types>
boost::asio::awaitable<void> PeerConnectionDriver<Types>::open_data_channel(std::uint64_t id) {
  // A core without the data-channel operations still compiles; the event is then ignored.
  if constexpr (sctp::DataChannelCore<Core, std::uint64_t>) {
    bool known = false;
    {
      auto core = co_await shared_->core.lock();
      // The event was taken from the core in an earlier step, and the channel may have gone since,
      // in which case no handle is made.
      known = core->data_channel(id) != nullptr;
    }
    if (!known) co_return;
    auto [tx, rx] = runtime::primitives::channel<DcMessage>(runtime::DATA_CHANNEL_QUEUE_CAPACITY);
    bool registered = false;
    {
      auto map = co_await shared_->data_channels.lock();
      // The closed flag is tested under the map's lock. `driver_task` sets that flag before it
      // clears the map, so a queue cannot be added after the clearing.
      if (!closed()) registered = register_data_channel_sender(*map, id, std::move(tx));
    }
    // Also ends here when a live queue already serves the id. The channel has been announced or is
    // held by its maker, and a second handle would have a queue that nobody fills.
    if (!registered) co_return;
    auto channel = sctp::DataChannel<Types>::create(shared_, id, std::move(rx));
    if (auto handler = shared_->event_handler) {
      auto op = handler->on_data_channel(std::move(channel));
      co_await std::move(op);
    }
  } else {
    (void)id;
  }
}

// Queues without waiting, so holding the map's lock here is brief. An event that had to be held
// sets `inbound_stalled`, which stays 1 until a flush has emptied the store. A dropped event is
// counted and appears in the log at the next flush.
template <class Types>
boost::asio::awaitable<void> PeerConnectionDriver<Types>::deliver_data_channel_event(
    std::uint64_t id, DcMessage message) {
  auto map = co_await shared_->data_channels.lock();
  const QueueOutcome outcome =
      queue_data_channel_event(pending_data_channel_events_, *map, id, std::move(message));
  if (outcome == QueueOutcome::Pending)
    shared_->inbound_stalled.store(1, std::memory_order_release);
  if (outcome == QueueOutcome::ReceiverGone)
    log::debug(LOG_TARGET, fmt::format("data channel {} has no live receiver", id));
}

// Returns before taking the lock when nothing is held. The offers are made on a copy of the
// senders, so the map is free for others meanwhile. True means that events remain and the loop
// should wait for room.
template <class Types>
boost::asio::awaitable<bool> PeerConnectionDriver<Types>::flush_data_channel_events() {
  if (pending_data_channel_events_.empty()) co_return false;
  DataChannelSenders<DcMessage> senders;
  {
    auto map = co_await shared_->data_channels.lock();
    senders = *map;
  }
  const bool remains = flush_pending_data_channel_events(senders, pending_data_channel_events_);
  shared_->inbound_stalled.store(remains ? 1 : 0, std::memory_order_release);
  co_return remains;
}

// Makes the track's queue and object once per track id, then forwards OnOpen and announces the
// track. A second event with the same id, as for another SSRC of that track, finds the entry and
// only gets its OnOpen forwarded.
template <class Types>
boost::asio::awaitable<void> PeerConnectionDriver<Types>::open_track(const OnTrack& event) {
  const RTCTrackEventInit& init = event.init;
  const std::size_t index = init.receiver_id.index;
  std::optional<media_stream::track_local::TrackRecord> record;
  {
    auto core = co_await shared_->core.lock();
    // The section is checked again, as it may have stopped receiving since the event was made.
    // Then no record is filled in and no new track arises, though OnOpen still goes to an existing
    // one.
    if (index < core->transceiver_count()) {
      auto dir = core->direction(index);
      if (dir && detail::receives(*dir)) {
        record.emplace();
        record->stream_id = event.stream_id;
        record->id = init.track_id;
        record->label = event.label;
        record->kind = event.kind == interceptor::CodecKind::Video
                           ? media_stream::track_local::MediaKind::Video
                           : media_stream::track_local::MediaKind::Audio;
      }
    }
  }
  std::shared_ptr<TrackRemoteT> announced;
  if (record) {
    bool exists = false;
    {
      auto map = co_await shared_->remote_track_queues.lock();
      exists = map->contains(init.track_id);
    }
    if (!exists) {
      auto [tx, rx] = runtime::primitives::channel<TrackEvent>(TRACK_EVENT_CAPACITY);
      auto track = TrackRemoteT::create(std::move(*record), shared_->driver_sender, std::move(rx),
                                        init.receiver_id);
      if constexpr (requires { Types::attach_remote_track(shared_, init.receiver_id, track); }) {
        auto op = Types::attach_remote_track(shared_, init.receiver_id, track);
        co_await std::move(op);
      }
      // The lock was given up while the track was made, so the closed flag is tested again under
      // it. When it is set, nothing is stored and `announced` stays empty.
      auto map = co_await shared_->remote_track_queues.lock();
      if (!closed()) {
        (*map).insert_or_assign(init.track_id, TrackEntry{std::move(tx), track});
        announced = track;
      }
    }
  }
  // Named: g++ 12 may destroy a temporary of an awaiting expression twice.
  TrackEvent opened = media_stream::track_remote::track_event::OnOpen{init};
  // Sent before the handler sees the track, so OnOpen is already in the queue when the application
  // starts to read.
  co_await forward_track_event(init.track_id, std::move(opened));
  if (announced) {
    if (auto handler = shared_->event_handler) {
      auto op = handler->on_track(std::move(announced));
      co_await std::move(op);
    }
  }
}

// Finds the track, completes its encodings if the event opens it, then offers the event. The
// sender and the track are copied out first, so the map's lock is not held while the core's lock
// is taken.
template <class Types>
boost::asio::awaitable<void> PeerConnectionDriver<Types>::forward_track_event(
    const std::string& track_id, TrackEvent event) {
  std::optional<runtime::primitives::Sender<TrackEvent>> events;
  std::shared_ptr<TrackRemoteT> track;
  {
    auto map = co_await shared_->remote_track_queues.lock();
    auto it = map->find(track_id);
    if (it != map->end()) {
      events.emplace(it->second.events);
      track = it->second.track;
    }
  }
  if (!events) {
    log::error(LOG_TARGET,
               fmt::format("Failed to get track_remote: {} for RTCTrackEvent", track_id));
    co_return;
  }
  // The encoding is added before OnOpen is queued, so whoever reads that event can already find
  // its SSRC on the track.
  if (auto* open = std::get_if<media_stream::track_remote::track_event::OnOpen>(&event)) {
    if constexpr (requires(Core & c) { c.receive_encodings(std::size_t{}); }) {
      std::vector<media_stream::track_local::Encoding> encodings;
      {
        auto core = co_await shared_->core.lock();
        const std::size_t index = open->init.receiver_id.index;
        if (index < core->transceiver_count()) {
          auto dir = core->direction(index);
          if (dir && detail::receives(*dir)) {
            auto all = core->receive_encodings(index);
            if (all)
              for (auto& e : *all)
                if (e.ssrc && *e.ssrc == open->init.ssrc) encodings.push_back(std::move(e));
          }
        }
      }
      auto held_op = track->ssrcs();
      const std::vector<std::uint32_t> held = co_await std::move(held_op);
      for (auto& e : encodings) {
        // A repeated OnOpen for the same SSRC adds nothing. The filter above has kept only
        // encodings that carry an SSRC, so the dereference is sound.
        if (std::find(held.begin(), held.end(), *e.ssrc) != held.end()) continue;
        auto add = track->add_encoding(std::move(e));
        co_await std::move(add);
      }
    }
  }
  // Taken now because the event is moved into the send below and could not be named afterwards.
  const std::string name = detail::track_event_name(event);
  auto sent = events->try_send(std::move(event));
  if (!sent) {
    using Reason = runtime::primitives::TrySendError<TrackEvent>::Reason;
    log::error(LOG_TARGET,
               fmt::format("Failed to send RTCTrackEvent {} to track remote {}: {}", name, track_id,
                           sent.error().reason == Reason::Full ? "Full" : "Disconnected"));
  }
}

// Does not wait for a slow reader: a packet that meets a full queue is logged and lost, so one
// track cannot hold up the others. A packet for an unknown track id is logged as well.
template <class Types>
void PeerConnectionDriver<Types>::deliver_rtp_locked(TrackQueues& map, TrackRtp& rtp) {
  using namespace media_stream::track_remote;
  using Reason = runtime::primitives::TrySendError<TrackEvent>::Reason;
  auto it = map.find(rtp.track_id);
  if (it == map.end()) {
    log::error(LOG_TARGET,
               fmt::format("Failed to get track_remote: {} for RtpPacket", rtp.track_id));
    return;
  }
  auto sent = it->second.events.try_send(track_event::OnRtpPacket{std::move(rtp.packet)});
  if (!sent)
    log::error(LOG_TARGET,
               fmt::format("Failed to send RtpPacket to track remote {}: {}", rtp.track_id,
                           detail::failed_send_text<TrackEvent>(
                               sent.error().reason == Reason::Full,
                               detail::track_event_text(sent.error().message))));
}

// Routes RTCP by track id, first to a remote track and then to a local one. The sender is copied
// out of the map, so each lock ends before the offer is made. Events that are neither RTP nor RTCP
// are ignored.
template <class Types>
boost::asio::awaitable<void> PeerConnectionDriver<Types>::deliver_media(CoreEvent output) {
  using namespace media_stream::track_remote;
  using Reason = runtime::primitives::TrySendError<TrackEvent>::Reason;
  if (auto* rtp = std::get_if<TrackRtp>(&output)) {
    auto map = co_await shared_->remote_track_queues.lock();
    deliver_rtp_locked(*map, *rtp);
    co_return;
  }
  auto* rtcp = std::get_if<TrackRtcp>(&output);
  if (!rtcp) co_return;
  std::optional<runtime::primitives::Sender<TrackEvent>> remote;
  {
    auto map = co_await shared_->remote_track_queues.lock();
    auto it = map->find(rtcp->track_id);
    if (it != map->end()) remote.emplace(it->second.events);
  }
  if (remote) {
    auto sent = remote->try_send(track_event::OnRtcpPacket{std::move(rtcp->packets)});
    if (!sent)
      log::error(LOG_TARGET,
                 fmt::format("Failed to send RtcpPacket to track remote {}: {}", rtcp->track_id,
                             detail::failed_send_text<TrackEvent>(
                                 sent.error().reason == Reason::Full,
                                 detail::track_event_text(sent.error().message))));
    co_return;
  }
  using LocalRtcp = typename Types::LocalTrackRtcp;
  std::optional<runtime::primitives::Sender<LocalRtcp>> local;
  {
    auto map = co_await shared_->local_track_queues.lock();
    auto it = map->find(rtcp->track_id);
    if (it != map->end()) local.emplace(it->second);
  }
  if (local) {
    // The outcome is judged by its reason below: a closed queue passes without a word, a full one
    // is counted under its track id.
    auto sent = local->try_send(LocalRtcp(std::move(rtcp->packets)));
    using LReason = typename runtime::primitives::TrySendError<LocalRtcp>::Reason;
    // A closed queue: the track gave it back because it reads no RTCP. A full one: its
    // reader fell behind; the first refusal is logged and later ones are counted.
    if (!sent && sent.error().reason == LReason::Full && ++local_rtcp_full_[rtcp->track_id] == 1)
      log::error(LOG_TARGET,
                 fmt::format("Failed to send RtcpPacket to track local {}: {}; later ones are "
                             "counted",
                             rtcp->track_id,
                             detail::failed_send_text<LocalRtcp>(
                                 true, fmt::format("{} packets", sent.error().message.size()))));
    co_return;
  }
  log::error(LOG_TARGET,
             fmt::format("Failed to route RtcpPacket: no track for {}", rtcp->track_id));
}

// ---- Outbound, binding and close ------------------------------------------------------

template <class Types>
boost::asio::awaitable<SendResult> PeerConnectionDriver<Types>::route_datagram(TaggedDatagram d) {
  if (d.transport.transport_protocol == proto::TransportProtocol::Tcp) {
    // Keeps the transport alive over the await, whatever happens to the member meanwhile.
    auto tcp = tcp_;
    auto r = co_await tcp->send(std::move(d));
    if (!r) co_return std::unexpected(r.error().to_string());
    co_return SendResult{};
  }
  // mDNS is link-local multicast and has no use for a relay, so a datagram to its port goes out by
  // UDP even from a relayed address.
  if (d.transport.peer_addr.port != MDNS_PORT &&
      turn_relayer_->is_relay_address(d.transport.local_addr)) {
    auto r = turn_relayer_->send(std::move(d));
    if (!r) co_return std::unexpected(r.error().message());
    co_return SendResult{};
  }
  co_return co_await out_.send_udp(d);
}

// Used when the sockets are being given up. Releases are grouped because two readers on one socket
// would take each other's answers: three releases over two sockets give two tasks. One without a
// socket is logged and dropped.
template <class Types>
void PeerConnectionDriver<Types>::start_releases(std::vector<transport::TurnRelease> releases) {
  // Releases whose socket leaves the driver: one task per socket reads it for all of them.
  std::map<SocketAddr, std::vector<transport::TurnRelease>> by_socket;
  for (auto& r : releases) {
    const SocketAddr local = r.key.local_addr;
    if (!out_.udp_sockets.contains(local)) {
      log::debug(LOG_TARGET, fmt::format("TURN release from {} has no socket; the server "
                                         "reclaims the allocation at its lifetime",
                                         local.to_string()));
      continue;
    }
    by_socket[local].push_back(std::move(r));
  }
  for (auto& [local, group] : by_socket) {
    auto handle = rt().spawn(
        transport::run_turn_releases(std::move(group), out_.udp_sockets[local], shared_->runtime));
    // Detached, so that the driver can end while the task still waits for the server's answer.
    if (handle) handle->detach();
  }
}

// Sends what each held release has ready and drops those that are finished or can no longer send.
// The iterator moves on either through `erase` or by one step, so no entry is skipped.
template <class Types>
boost::asio::awaitable<void> PeerConnectionDriver<Types>::pump_held_releases() {
  for (auto it = held_releases_.begin(); it != held_releases_.end();) {
    auto socket_it = out_.udp_sockets.find(it->key.local_addr);
    // A release depends on the socket its allocation was made from. With that socket gone it
    // counts as failed at once.
    bool failed = socket_it == out_.udp_sockets.end();
    while (!failed) {
      auto d = it->poll_transmit();
      if (!d) break;
      auto socket = socket_it->second;
      auto r = co_await socket->send_to(d->message, d->transport.peer_addr);
      if (!r) {
        log::debug(LOG_TARGET,
                   fmt::format("TURN release from {} to {} could not be sent: {}; the server "
                               "reclaims the allocation at its lifetime",
                               it->key.local_addr.to_string(), it->key.peer_addr.to_string(),
                               r.error().to_string()));
        failed = true;
      }
    }
    const proto::Instant now = rt().now();
    // Failure is looked at first, so a release that could not be sent is not reported a second
    // time as unconfirmed.
    if (failed) {
      it = held_releases_.erase(it);
    } else if (it->is_finished(now)) {
      if (it->confirmed()) {
        log::debug(
            LOG_TARGET,
            fmt::format("TURN allocation from {} to {} released after {} send(s)",
                        it->key.local_addr.to_string(), it->key.peer_addr.to_string(), it->sent));
      } else {
        log::warn(
            LOG_TARGET,
            fmt::format("TURN allocation from {} to {} not confirmed released after {} "
                        "send(s); the server reclaims it at its lifetime",
                        it->key.local_addr.to_string(), it->key.peer_addr.to_string(), it->sent));
      }
      it = held_releases_.erase(it);
    } else {
      ++it;
    }
  }
}

// Sends for the releases, the gatherer and the relayer, in that order. A datagram that cannot be
// sent is logged and reported to its step and does not fail the flush.
template <class Types>
boost::asio::awaitable<DriverResult> PeerConnectionDriver<Types>::flush_transports() {
  auto releases = turn_relayer_->take_releases();
  // While the sockets are being given up, held and new releases both move to tasks of their own.
  // At other times the driver holds them, as it is the one reading those sockets.
  if (releasing_sockets_) {
    for (auto& r : held_releases_) releases.push_back(std::move(r));
    held_releases_.clear();
    start_releases(std::move(releases));
  } else {
    for (auto& r : releases) held_releases_.push_back(std::move(r));
  }
  if (!held_releases_.empty()) co_await pump_held_releases();

  if (stun_gatherer_) {
    while (auto d = stun_gatherer_->poll_transmit()) {
      // The address pair is saved first because the datagram is moved into the send. The gatherer
      // then learns which path failed.
      const transport::FourTuple pair{d->transport.local_addr, d->transport.peer_addr};
      auto r = co_await route_datagram(std::move(*d));
      if (!r) {
        log_write_failure(pair.peer_addr, pair.local_addr, r.error());
        stun_gatherer_->handle_send_failure(pair);
      }
    }
  }
  co_await flush_relayer();
  co_return DriverResult{};
}

// Drains the relayer until it has no more, including what it queues in answer to a failure
// reported here. Called after anything that may have put datagrams into it.
template <class Types>
boost::asio::awaitable<void> PeerConnectionDriver<Types>::flush_relayer() {
  while (auto d = turn_relayer_->poll_transmit()) {
    const transport::FourTuple pair{d->transport.local_addr, d->transport.peer_addr};
    auto r = co_await route_datagram(std::move(*d));
    if (!r) {
      log_write_failure(pair.peer_addr, pair.local_addr, r.error());
      if (auto f = turn_relayer_->handle_send_failure(pair); !f)
        log::error(LOG_TARGET,
                   fmt::format("Failed to handle event in turn_relayer to {} from {}: {}",
                               pair.peer_addr.to_string(), pair.local_addr.to_string(),
                               f.error().message()));
    }
  }
}

// The transports go first, so that pending releases are started before the core's last datagrams.
// The second relayer flush carries those of them that leave from a relayed address.
template <class Types>
boost::asio::awaitable<DriverResult> PeerConnectionDriver<Types>::flush_outbound() {
  if (auto r = co_await flush_transports(); !r) co_return r;
  std::vector<TaggedDatagram> list;
  {
    auto core = co_await shared_->core.lock();
    while (auto d = core->poll_transmit()) list.push_back(std::move(*d));
  }
  if (!list.empty()) {
    auto op = out_.send_core_datagrams(
        std::move(list),
        [this](const TaggedDatagram& d) {
          return turn_relayer_->is_relay_address(d.transport.local_addr);
        },
        [this](TaggedDatagram d) { return route_datagram(std::move(d)); });
    co_await std::move(op);
  }
  co_await flush_relayer();
  co_return DriverResult{};
}

// Builds the sockets and everything that depends on them, at the start and again for an ICE
// restart. After a failure the caller must not go on reading. The caller also runs
// `build_sockets()`, since the loop's own list is not touched here.
template <class Types>
boost::asio::awaitable<DriverResult> PeerConnectionDriver<Types>::bind_transports() {
  // On a rebind the old relayer is closed and its releases are sent while the old sockets still
  // exist. The flag is cleared on each way out, because left set it would send later releases to
  // tasks of their own.
  if (!out_.udp_sockets.empty()) {
    releasing_sockets_ = true;
    if (auto r = turn_relayer_->close(); !r) {
      releasing_sockets_ = false;
      co_return std::unexpected(r.error().message());
    }
    auto flushed = co_await flush_outbound();
    releasing_sockets_ = false;
    if (!flushed) co_return flushed;
    out_.udp_sockets.clear();
  }
  out_.reset();
  out_.mdns_socket.reset();
  tcp_wait_.reset();
  tcp_stopped_ = false;
  // An empty transport takes the place of the old one, so `tcp_` stays usable if one of the binds
  // below fails.
  tcp_ = std::make_shared<transport::TcpTransport>(transport::TcpListenerMap{}, shared_->runtime);
  if (settings_.mdns_enabled) {
    auto mdns = bind_mdns_socket(rt());
    if (!mdns) co_return std::unexpected(mdns.error().to_string());
    out_.mdns_socket = std::move(*mdns);
  }
  auto bound = bind_sockets(rt(), settings_.udp_bind_addresses, settings_.tcp_bind_addresses,
                            settings_.bind_options);
  if (!bound) co_return std::unexpected(bound.error().to_string());
  out_.udp_sockets = std::move(bound->udp);
  // The mDNS socket alone does not count, since it cannot carry the connection's traffic.
  if (out_.udp_sockets.empty() && bound->tcp.empty())
    co_return std::unexpected(std::string("no udp_sockets or tcp_listeners available"));
  tcp_ = std::make_shared<transport::TcpTransport>(std::move(bound->tcp), shared_->runtime);
  std::vector<SocketAddr> locals;
  for (const auto& [addr, socket] : out_.udp_sockets) locals.push_back(addr);
  // Running lookups belong to the gatherer and relayer replaced just below, so their answers are
  // no longer wanted.
  lookups_.clear();
  stun_gatherer_ = std::make_unique<transport::StunGatherer>(
      locals, ice_servers_, ice_transport_policy_, shared_->runtime);
  turn_relayer_ = std::make_unique<transport::TurnRelayer>(
      locals, ice_servers_, ice_transport_policy_, turn_rto(), shared_->runtime,
      settings_.crypto_provider);
  co_return DriverResult{};
}

// Closes the relayer, then flushes its releases and the core's last datagrams while the sockets
// are still open. Errors are logged and not passed on, so closing does not fail. The sockets
// themselves go when the driver is destroyed.
template <class Types>
boost::asio::awaitable<void> PeerConnectionDriver<Types>::close() {
  releasing_sockets_ = true;
  if (auto r = turn_relayer_->close(); !r)
    log::error(LOG_TARGET, fmt::format("Failed to close turn_relayer: {}", r.error().message()));
  auto flushed = co_await flush_outbound();
  if (!flushed)
    log::error(LOG_TARGET,
               fmt::format("Failed to send TURN allocation releases: {}", flushed.error()));
  releasing_sockets_ = false;
}

// ---- The task ---------------------------------------------------------------------------

template <class Types>
boost::asio::awaitable<void> driver_task(
    std::shared_ptr<runtime::PeerConnectionShared<Types>> shared,
    runtime::primitives::Receiver<typename Types::DriverMessage> messages,
    DriverSettings settings) {
  // Taken out before the settings move into the driver. Left there it would close with the driver,
  // before the maps below are cleared.
  auto done = std::move(settings.driver_done);
  auto driver = std::make_unique<PeerConnectionDriver<Types>>(shared, std::move(messages),
                                                              std::move(settings));
  auto result = co_await driver->run();
  if (!result) log::error(PC_LOG_TARGET, fmt::format("I/O error: {}", result.error()));
  // Set before the maps are cleared. Code that registers a queue tests this flag under the map's
  // lock, so nothing is added to a map after it has been emptied here.
  shared->closed.store(1, std::memory_order_release);
  shared->progress->notify_waiters();
  // Destroys the sockets, the message receiver and the pending work, and writes the last counts to
  // the log, while the shared state still exists.
  driver.reset();
  {
    // Dropping the stored senders lets readers of these queues see their end instead of waiting
    // for more. The maps are locked one at a time, never two together.
    auto map = co_await shared->data_channels.lock();
    map->clear();
  }
  {
    auto map = co_await shared->remote_track_queues.lock();
    map->clear();
  }
  {
    auto map = co_await shared->local_track_queues.lock();
    map->clear();
  }
  // Comes last, so that whoever waits for this sender to close finds the driver gone and the maps
  // empty.
  done.reset();
}

}  // namespace peerlink::peer_connection::driver
