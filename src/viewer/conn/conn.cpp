/*
 * Answers a stream offer with a receiving peer connection and feeds its sound, frames and events
 * to the caller's sinks. The public functions hop to the connection's runtime, where the
 * negotiation runs and the handler starts one reader coroutine for each incoming track. Handle,
 * handler and readers share a few atomics and the keyframe clock; once the closed flag is set, the
 * sinks stay silent although readers may still be finishing. ConnectionSlot sits on top and keeps
 * the connection of the newest answered offer when several overlap.
 */
#include "viewer/conn/conn.hpp"

#include <chrono>
#include <deque>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <peerlink/interceptor/defaults.hpp>
#include <peerlink/interceptor/nack/generator.hpp>
#include <peerlink/interceptor/nack/responder.hpp>
#include <peerlink/interceptor/twcc/receiver.hpp>
#include <peerlink/media_stream/track_remote/track_remote.hpp>
#include <peerlink/peer_connection/peer_connection.hpp>
#include <peerlink/peer_connection/transport/candidate_init.hpp>
#include <peerlink/proto/rtp_extensions.hpp>

#include "log/log.hpp"
#include "net/proto/records.hpp"
#include "rtc_config/rtc_config.hpp"
#include "rtc_setup/rtc_setup.hpp"
#include "rtc_stats/diagnose.hpp"
#include "rtc_stats/stats.hpp"
#include "viewer/decode/nv12_decoder.hpp"
#include "voice/sockets/buffered_runtime.hpp"

namespace zarnu::viewer::conn {

namespace asio = ::boost::asio;
namespace pc = peerlink::peer_connection;
namespace pi = peerlink::interceptor;
namespace tr = peerlink::media_stream::track_remote;
using peerlink::proto::Duration;
using Packet = peerlink::proto::rtp::Packet;

namespace {

// Lets std::visit choose among lambdas by the type held; the audio reader uses it for track
// events.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// True when T is exactly one of the listed types.
template <class T, class... Ts>
concept OneOf = (std::is_same_v<T, Ts> || ...);

constexpr const char* TARGET = "zarnu_client::viewer::connection";
// Longest wait for the statistics behind a route query; after it the route counts as unknown.
constexpr auto STATS_DEADLINE = std::chrono::seconds(1);

// NACK generator of the viewer: asks early and often, well inside the reorder hold.
constexpr auto NACK_INTERVAL = Duration::from_millis(50);
constexpr std::uint16_t NACK_LOG_SIZE = 2048;
// At one request per 50 ms, twelve requests spread over roughly 600 ms.
constexpr std::uint16_t NACKS_PER_PACKET = 12;
constexpr std::uint16_t NACK_SEND_BUFFER = 1024;

Instant now() {
  return std::chrono::steady_clock::now();
}

// The parameters name constrained baseline at level 3.1, with packetization mode 1, which allows a
// large NAL unit to be split over several packets. The asymmetry flag lets each direction use a
// level of its own.
pc::RtpCodecParameters h264_codec() {
  return {{"video/H264",
           90000,
           0,
           "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
           {}},
          H264_PAYLOAD_TYPE};
}
pc::RtpCodecParameters av1_codec() {
  return {{"video/AV1", 90000, 0, "profile=0;level-idx=8;tier=0", {}}, AV1_PAYLOAD_TYPE};
}
// Opus is always written as 48000 Hz with two channels in SDP, even for mono sound. The last
// parameter says that in-band error correction is not wanted.
pc::RtpCodecParameters opus_codec() {
  return {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=0", {}}, OPUS_PAYLOAD_TYPE};
}

// AV1 is registered only when asked for, so without a decoder it cannot be negotiated and the
// answer can only settle on H.264. The first codec that fails to register ends the setup with its
// error.
std::expected<pc::MediaEngine, std::string> media_setup(bool av1) {
  pc::MediaEngine codecs;
  std::vector<pc::RtpCodecParameters> list{h264_codec()};
  if (av1) list.push_back(av1_codec());
  list.push_back(opus_codec());
  for (auto& codec : list)
    if (auto registered = codecs.register_codec(std::move(codec)); !registered)
      return std::unexpected(registered.error().message());
  return codecs;
}

// Changes the codecs as well as building the registry: feedback types and header extensions must
// be registered there to appear in the answer. It therefore has to run before the codecs are moved
// into the connection builder.
std::expected<pi::Registry, std::string> interceptors(pc::MediaEngine& codecs) {
  using pi::CodecKind;
  pi::Registry registry;
  // The first entry lets lost packets be asked for again, the second lets a keyframe be requested;
  // write_pli depends on the latter.
  for (const auto& feedback : {pi::RtcpFeedback{"nack", ""}, pi::RtcpFeedback{"nack", "pli"}})
    if (auto r = codecs.register_feedback(feedback, CodecKind::Video); !r)
      return std::unexpected(r.error().message());
  registry.add(pi::InterceptorOrder::NackResponder(),
               std::make_unique<pi::nack::NackResponderInterceptor>(NACK_SEND_BUFFER));
  registry.add(pi::InterceptorOrder::NackGenerator(),
               std::make_unique<pi::nack::NackGeneratorInterceptor>(pi::nack::NackGeneratorSettings{
                   NACK_INTERVAL, NACK_LOG_SIZE, 0, NACKS_PER_PACKET}));
  // This helper takes the registry and gives it back extended, so the result must be stored before
  // more stages are added.
  auto with_ids = pi::add_stream_id_extensions(std::move(registry), codecs);
  if (!with_ids) return std::unexpected(with_ids.error().message());
  registry = std::move(*with_ids);
  // Both kinds: the stream sender stamps its sound with transport-wide numbers too.
  for (const auto kind : {CodecKind::Video, CodecKind::Audio}) {
    if (auto r = codecs.register_feedback({"transport-cc", ""}, kind); !r)
      return std::unexpected(r.error().message());
    if (auto r = codecs.register_header_extension(peerlink::proto::rtp::TRANSPORT_CC_URI, kind); !r)
      return std::unexpected(r.error().message());
  }
  // Reports the arrival of packets back to the sender every 100 ms, using the transport-wide
  // numbers registered just above.
  registry.add(pi::InterceptorOrder::TwccReceiver(),
               std::make_unique<pi::twcc::TwccReceiverInterceptor>(
                   pi::twcc::TwccReceiverSettings{Duration::from_millis(100)}));
  auto reports = pi::add_report_stages(std::move(registry), codecs);
  if (!reports) return std::unexpected(reports.error().message());
  return std::move(*reports);
}

// What the handler and the readers share; every sink is silent once `closed` is set.
struct Shared {
  Sinks sinks;
  std::shared_ptr<media::PliClock> pli;
  std::shared_ptr<std::atomic<std::uint64_t>> hold;
  // The same flag as in the ConnectionHandle, so closing through the handle silences these sinks
  // too.
  std::shared_ptr<std::atomic<bool>> closed;
  asio::any_io_executor executor;

  bool is_closed() const { return closed->load(); }
  void emit(ConnEvent event) const {
    if (!is_closed() && sinks.events) sinks.events(std::move(event));
  }
  // The sinks made here copy the flag and the target, so a reader can keep using them after the
  // handler is gone. A missing target answers false, just as a closed connection does.
  FrameSink frame_sink() const {
    return [closed = closed, frames = sinks.frames](media::AssembledFrame frame) {
      return !closed->load() && frames && frames(std::move(frame));
    };
  }
  // A false answer makes AudioReader::on_packet return false, which ends the audio loop; this is
  // how closing reaches that reader.
  SoundSink sound_sink() const {
    return [closed = closed, sound = sinks.sound](SoundPacket packet) {
      return !closed->load() && sound && sound(std::move(packet));
    };
  }
  EventSink event_sink() const {
    return [closed = closed, events = sinks.events](ConnEvent event) {
      if (!closed->load() && events) events(std::move(event));
    };
  }
};

// One PLI on the track, for the track's first SSRC.
asio::awaitable<void> write_pli(std::weak_ptr<tr::TrackRemote> weak) {
  // Only a weak reference is held until now, so a queued request does not keep a finished track
  // alive. From here the lock keeps it until the request is written.
  auto track = weak.lock();
  if (!track) co_return;
  auto asking = track->ssrcs();
  const std::vector<std::uint32_t> ssrcs = co_await std::move(asking);
  const auto pli = media::pli_for(ssrcs);
  // There is nothing to ask for while the track has no SSRC.
  if (!pli) co_return;
  tr::RtcpBatch batch{*pli};
  auto writing = track->write_rtcp(std::move(batch));
  auto written = co_await std::move(writing);
  if (!written)
    log::debug(TARGET, "keyframe request not sent", {{"error", written.error().message()}});
}

// The video track's packets, queued for the reader loop on the same strand. The queue
// holds what the track gave: the loop waits on it and on the reorder deadline, and a
// wait cut short loses nothing.
struct VideoInbox {
  // The timer serves as a wake-up signal: the pump cancels it to end the reader's wait. No mutex
  // is needed because both coroutines run on one strand.
  explicit VideoInbox(asio::any_io_executor executor) : wake(std::move(executor)) {}
  std::deque<Packet> packets;
  bool ended = false;    // the track ended
  bool stopped = false;  // the reader ended
  asio::steady_timer wake;
};

// The track events a reader passes over.
template <class E>
concept PassedTrackEvent =
    OneOf<E, tr::track_event::OnOpen, tr::track_event::OnError, tr::track_event::OnEnding,
          tr::track_event::OnMute, tr::track_event::OnUnmute, tr::track_event::OnRtcpPacket>;

// One overload per track event; false: the reading ends.
struct PumpEvent {
  VideoInbox& inbox;
  bool operator()(tr::track_event::OnRtpPacket& rtp) const {
    inbox.packets.push_back(std::move(rtp.packet));
    // Has no effect while the reader is not waiting. Nothing is lost then, as the reader empties
    // the queue before it waits.
    inbox.wake.cancel();
    return true;
  }
  bool operator()(tr::track_event::OnEnded&) const { return false; }
  // Limited to the listed events instead of accepting any type, so a new kind of track event stops
  // the build until someone decides what it does.
  template <PassedTrackEvent E>
  bool operator()(E&) const {
    return true;
  }
};

// A coroutine apart from the reader, so that the reader's deadline never has to interrupt a read
// on the track.
asio::awaitable<void> pump_video(std::shared_ptr<tr::TrackRemote> track,
                                 std::shared_ptr<VideoInbox> inbox) {
  for (;;) {
    auto reading = track->read();
    std::optional<tr::TrackEvent> event = co_await std::move(reading);
    // The reader may have ended while this read was pending. Nobody would empty the queue any
    // more, so the packet is dropped and the pump ends.
    if (inbox->stopped) co_return;
    // A missing event counts as the end of the track. The flag must be set before the timer is
    // cancelled, or the woken reader could not tell why it woke.
    if (!event || !std::visit(PumpEvent{*inbox}, *event)) {
      inbox->ended = true;
      inbox->wake.cancel();
      co_return;
    }
  }
}

// Runs on a strand of its own, with the pump beside it.
asio::awaitable<void> video_reader(std::shared_ptr<tr::TrackRemote> track,
                                   std::shared_ptr<media::VideoReader> reader) {
  auto executor = co_await asio::this_coro::executor;
  auto inbox = std::make_shared<VideoInbox>(executor);
  // Uses the executor of this coroutine, which is the strand. On another executor the two would
  // touch the queue at the same time.
  asio::co_spawn(executor, pump_video(std::move(track), inbox), asio::detached);
  log::debug(TARGET, "video reader started", {{"reader", reader->number()}});
  reader->start();
  for (;;) {
    bool go_on = true;
    // Packets come before the deadline check, as a packet already here may be the one that the
    // reorder hold is waiting for.
    while (go_on && !inbox->packets.empty()) {
      Packet packet = std::move(inbox->packets.front());
      inbox->packets.pop_front();
      go_on = reader->on_packet(std::move(packet), now());
    }
    const auto deadline = reader->deadline();
    if (go_on && deadline && *deadline <= now()) go_on = reader->on_deadline(now());
    // Checked after the queue was emptied, so packets that came before the track's end are still
    // delivered.
    if (!go_on || inbox->ended) break;
    if (!inbox->packets.empty()) continue;
    // Without a deadline the wait lasts until the pump cancels it. If on_deadline has just run,
    // the deadline used here is already past, so the wait ends at once and the next turn asks the
    // reader for its new one.
    inbox->wake.expires_at(deadline ? *deadline : asio::steady_timer::time_point::max());
    // The tuple form returns the cancellation as a value; otherwise each arriving packet would
    // throw out of the wait.
    auto waiting = inbox->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)co_await std::move(waiting);
  }
  // The pump may still be inside a read and keeps the inbox alive until that returns. The flag
  // ends it then, and clearing the queue frees the packets now.
  inbox->stopped = true;
  inbox->packets.clear();
  log::debug(TARGET, "video reader ended", {{"reader", reader->number()}});
}

// Simpler than the video side: sound has no reorder deadline here, so packets go straight from the
// track to the reader without a queue.
asio::awaitable<void> audio_reader(std::shared_ptr<tr::TrackRemote> track,
                                   std::shared_ptr<AudioReader> reader) {
  log::debug(TARGET, "audio reader started", {{"reader", reader->number()}});
  // One overload per track event; false: the reading ends.
  const auto go_on = Overloaded{
      [&](tr::track_event::OnRtpPacket& rtp) { return reader->on_packet(rtp.packet, now()); },
      [](tr::track_event::OnEnded&) { return false; },
      []<PassedTrackEvent E>(E&) { return true; },
  };
  for (;;) {
    auto reading = track->read();
    std::optional<tr::TrackEvent> event = co_await std::move(reading);
    if (!event || !std::visit(go_on, *event)) break;
  }
  log::debug(TARGET, "audio reader ended", {{"reader", reader->number()}});
}

// Turns the connection's callbacks into events and starts the readers. Its copy of Shared holds
// the same flag, hold and clock as the handle given to the caller.
class ViewerHandler final : public pc::PeerConnectionEventHandler {
 public:
  explicit ViewerHandler(Shared shared) : shared_(std::move(shared)) {}

  asio::awaitable<void> on_ice_candidate(
      std::optional<peerlink::ice::Candidate> candidate) override {
    if (!candidate) co_return;  // gathering ended
    auto init = pc::transport::to_candidate_init(*candidate);
    // A candidate that cannot be converted is skipped and the others go on; the connection does
    // not fail because of it.
    if (!init) {
      log::debug(TARGET, "local candidate dropped", {{"error", init.error().message()}});
      co_return;
    }
    const net::proto::RTCIceCandidateInit record{
        init->candidate, init->sdp_mid, init->sdp_mline_index, init->username_fragment, init->url};
    shared_.emit(ConnEvent{conn_event::Candidate{record.serialize()}});
  }

  asio::awaitable<void> on_connection_state_change(pc::RTCPeerConnectionState state) override {
    shared_.emit(ConnEvent{conn_event::State{link_state(state)}});
    co_return;
  }

  asio::awaitable<void> on_track(std::shared_ptr<tr::TrackRemote> track) override {
    auto asking = track->kind();
    const tr::MediaKind kind = co_await std::move(asking);
    // The connection can be closed while the kind is awaited; no reader should start after that.
    if (shared_.is_closed()) co_return;
    if (kind == tr::MediaKind::Audio) {
      // Sent before the reader starts, so the track's event comes ahead of its first packet
      // counts.
      shared_.emit(ConnEvent{conn_event::AudioTrack{}});
      auto reader = std::make_shared<AudioReader>(media::next_reader_number(), shared_.sound_sink(),
                                                  shared_.event_sink());
      asio::co_spawn(shared_.executor, audio_reader(std::move(track), std::move(reader)),
                     asio::detached);
      co_return;
    }
    std::weak_ptr<tr::TrackRemote> weak = track;
    // The clock gets a weak reference, as it is shared with the handle and would otherwise keep
    // the track alive. Each request becomes a coroutine of its own, so asking does not wait for
    // the write. A later video track takes over this place.
    shared_.pli->set_track([executor = shared_.executor, weak] {
      asio::co_spawn(executor, write_pli(weak), asio::detached);
    });
    shared_.emit(ConnEvent{conn_event::VideoTrack{}});
    EventSink events = shared_.event_sink();
    // The reader gets gated sinks along with the clock, its counters and the adjustable hold, so a
    // hold set through the handle also counts for a running reader.
    media::VideoReaderLinks links{
        .send_frame = shared_.frame_sink(),
        .send_event = [events](const media::VideoPackets& packets) { events(ConnEvent{packets}); },
        .pli = shared_.pli,
        .stats = shared_.pli->stats(),
        .hold_ms = shared_.hold};
    auto reader =
        std::make_shared<media::VideoReader>(media::next_reader_number(), std::move(links));
    // A fresh strand for each video reader: its pump joins it there, and this is what lets them
    // share the inbox without a lock.
    asio::co_spawn(asio::make_strand(shared_.executor),
                   video_reader(std::move(track), std::move(reader)), asio::detached);
  }

 private:
  Shared shared_;
};

// Races the operation against a timer and gives no value if the timer wins. The loser is cancelled
// and its end awaited, so an operation that ignores cancellation can delay the return beyond the
// limit.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> operation,
                                         std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome =
      co_await (std::move(operation) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 is the timer, the second operand.
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

// Closes a connection that failed to answer; the failure's text is the result.
asio::awaitable<std::expected<Answered, std::string>> abandon(
    const std::shared_ptr<pc::PeerConnection>& connection, std::atomic<bool>& closed,
    std::string error) {
  // Set before closing, so the state changes that closing causes do not reach the sinks. The two
  // references stay valid because the caller waits for this coroutine.
  closed.store(true);
  auto closing = connection->close();
  (void)co_await std::move(closing);
  co_return std::unexpected(std::move(error));
}

}  // namespace

// States that come before a connection all count as connecting. There is no default branch, so the
// compiler can warn when a new state is not handled.
std::uint8_t link_state(pc::RTCPeerConnectionState state) {
  using S = pc::RTCPeerConnectionState;
  switch (state) {
    case S::Connected:
      return STATE_CONNECTED;
    case S::Disconnected:
      return STATE_DISCONNECTED;
    case S::Failed:
      return STATE_FAILED;
    case S::Closed:
      return STATE_CLOSED;
    case S::Unspecified:
    case S::New:
    case S::Connecting:
      break;
  }
  return STATE_CONNECTING;
}

// The runtime may be null; run then looks for the current one.
Setup default_setup(std::shared_ptr<peerlink::runtime::AsyncRuntime> runtime) {
  return Setup{decode::av1_available(), rtc_setup::network_types(), std::move(runtime)};
}

// A TURN server is added only when there is a URL; a user name or credential without one is
// ignored.
std::vector<pc::RTCIceServer> ice_servers(const host::IceWire& ice) {
  config::IceConfig config;
  config.stun = ice.stun;
  if (ice.turn_url)
    config.turn = config::TurnServer{*ice.turn_url, ice.turn_username.value_or(""),
                                     ice.turn_credential.value_or(platform::Secret())};
  config.force_relay = ice.force_relay;
  return rtc_config::ice_servers(config);
}

pc::RTCConfiguration configuration(const host::IceWire& ice) {
  pc::RTCConfiguration out;
  out.ice_servers = ice_servers(ice);
  // With a forced relay, only relayed candidates may be used, so no direct path is tried.
  out.ice_transport_policy =
      ice.force_relay ? pc::RTCIceTransportPolicy::Relay : pc::RTCIceTransportPolicy::All;
  return out;
}

// The voice and stream links' ICE timing (a silent link is Disconnected after 2 s), with the
// viewer's own relay wait.
pc::Settings link_settings(bool force_relay) {
  // A relayed path normally waits 4000 ms to give direct paths a chance. When the relay is forced
  // there is no direct path to wait for, so the wait is 0.
  return rtc_setup::link_settings(std::chrono::milliseconds(force_relay ? 0 : 4000));
}

AudioReader::AudioReader(std::uint64_t number, SoundSink sound, EventSink events)
    : number_(number), sound_(std::move(sound)), events_(std::move(events)) {}

// Returns false when the sink refuses the packet, which ends the reading. The sound sink must be
// callable, while the event sink may be empty.
bool AudioReader::on_packet(const Packet& packet, Instant now) {
  // Both counters run from the reader's start and are never reset, so each report carries totals,
  // not the increase since the last one.
  ++packets_;
  bytes_ += packet.payload.size();
  if (!sound_(SoundPacket{.arrival = now,
                          .payload = packet.payload,
                          .rtp_time = packet.header.timestamp,
                          .sequence = packet.header.sequence_number,
                          .reader = number_}))
    return false;
  // Reports once per AUDIO_PACKETS_EVERY packets, to keep the event sink from being called for
  // each one. A refused packet is counted but never reported.
  if (packets_ % AUDIO_PACKETS_EVERY == 0 && events_)
    events_(ConnEvent{conn_event::AudioPackets{packets_, bytes_}});
  return true;
}

asio::awaitable<std::expected<Answered, std::string>> run(std::string offer_sdp, host::IceWire ice,
                                                          Sinks sinks) {
  auto answered =
      co_await run(std::move(offer_sdp), std::move(ice), std::move(sinks), default_setup());
  co_return answered;
}

namespace {

// On a thread of the runtime: the builder finds it there.
asio::awaitable<std::expected<Answered, std::string>> answer(std::string offer_sdp,
                                                             host::IceWire ice, Sinks sinks,
                                                             Setup setup) {
  auto codecs = media_setup(setup.av1);
  if (!codecs) co_return std::unexpected(codecs.error());
  auto registry = interceptors(*codecs);
  if (!registry) co_return std::unexpected(registry.error());

  // Each part named: g++ 12 mishandles temporaries beside a co_await in one expression.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto stats = std::make_shared<media::ConnStats>();
  Shared shared;
  shared.sinks = std::move(sinks);
  shared.pli = std::make_shared<media::PliClock>(std::move(stats));
  shared.hold = std::make_shared<std::atomic<std::uint64_t>>(INITIAL_HOLD_MS);
  shared.closed = std::make_shared<std::atomic<bool>>(false);
  shared.executor = std::move(executor);
  // Shares the clock, the hold and the flag with the handler, so the caller steers the running
  // readers through them. The connection itself is filled in once it is built.
  ConnectionHandle handle{nullptr, shared.pli, shared.hold, shared.closed, setup.runtime};
  auto handler = std::make_shared<ViewerHandler>(shared);

  auto builder = pc::PeerConnectionBuilder{}
                     .with_configuration(configuration(ice))
                     .with_codecs(std::move(*codecs))
                     .with_interceptor_registry(std::move(*registry))
                     .with_settings(link_settings(ice.force_relay))
                     .with_bind_addresses(std::move(setup.bind_addresses))
                     .with_runtime(voice::sockets::runtime(SOCKET_BUFFER_BYTES))
                     .with_event_handler(handler);
  auto building = pc::build(std::move(builder));
  auto built = co_await std::move(building);
  if (!built) co_return std::unexpected(built.error().message());
  handle.connection = std::move(*built);
  const auto& connection = handle.connection;

  auto offer = pc::RTCSessionDescription::offer(std::move(offer_sdp));
  if (!offer) co_return co_await abandon(connection, *handle.closed, offer.error().message());
  auto setting_remote = connection->set_remote_description(std::move(*offer));
  auto remote = co_await std::move(setting_remote);
  if (!remote) co_return co_await abandon(connection, *handle.closed, remote.error().message());
  auto creating = connection->create_answer();
  auto answer = co_await std::move(creating);
  if (!answer) co_return co_await abandon(connection, *handle.closed, answer.error().message());
  // Copied first, because the next step takes the answer apart. The text goes out without waiting
  // for candidates, which follow one by one as events.
  std::string sdp = answer->sdp;
  auto setting_local = connection->set_local_description(std::move(*answer));
  auto local = co_await std::move(setting_local);
  if (!local) co_return co_await abandon(connection, *handle.closed, local.error().message());
  co_return Answered{std::move(handle), std::move(sdp)};
}

// The operation run on the connection's runtime, its result back on the caller's executor.
template <class T>
asio::awaitable<T> on_runtime(const ConnectionHandle& handle, asio::awaitable<T> operation) {
  auto hop = asio::co_spawn(handle.runtime->io(), std::move(operation), asio::use_awaitable);
  co_return co_await std::move(hop);
}

}  // namespace

asio::awaitable<std::expected<Answered, std::string>> run(std::string offer_sdp, host::IceWire ice,
                                                          Sinks sinks, Setup setup) {
  if (!setup.runtime) setup.runtime = peerlink::runtime::AsyncRuntime::current_shared();
  if (!setup.runtime) co_return std::unexpected(std::string("no peer-connection runtime"));
  // Kept separately because the setup is moved into the coroutine in the same call that needs the
  // runtime, and the order in which arguments are evaluated is not fixed.
  auto runtime = setup.runtime;
  auto hop = asio::co_spawn(
      runtime->io(),
      answer(std::move(offer_sdp), std::move(ice), std::move(sinks), std::move(setup)),
      asio::use_awaitable);
  auto answered = co_await std::move(hop);
  co_return answered;
}

namespace {

// Turns the text form back into a candidate. Text that cannot be read gives an error before the
// connection is touched.
asio::awaitable<std::expected<void, std::string>> add_on_runtime(ConnectionHandle handle,
                                                                 std::string text) {
  auto record = net::proto::RTCIceCandidateInit::deserialize(text);
  if (!record) co_return std::unexpected(record.error().message);
  pc::transport::RTCIceCandidateInit init{
      std::move(record->candidate), std::move(record->sdpMid), record->sdpMLineIndex,
      std::move(record->usernameFragment), std::move(record->url)};
  auto adding = handle.connection->add_ice_candidate(std::move(init));
  auto added = co_await std::move(adding);
  if (!added) co_return std::unexpected(added.error().message());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> close_on_runtime(ConnectionHandle handle) {
  auto closing = handle.connection->close();
  (void)co_await std::move(closing);
}

// Gives no route both when the statistics take longer than a second and when they name no route
// yet; the caller cannot tell the two apart.
asio::awaitable<std::optional<std::string>> route_on_runtime(ConnectionHandle handle,
                                                             bool force_relay) {
  auto asking = handle.connection->get_stats(now());
  auto report = co_await within(std::move(asking), STATS_DEADLINE);
  if (!report) co_return std::nullopt;
  const auto found = rtc_stats::link_route(*report, force_relay);
  if (!found) co_return std::nullopt;
  co_return rtc_stats::diagnose::route_text(*found, found->relay);
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> add_candidate(ConnectionHandle handle,
                                                                std::string text) {
  // The connection is empty in a handle whose negotiation has not finished.
  if (!handle.connection) co_return std::unexpected(std::string("no connection"));
  auto adding = add_on_runtime(handle, std::move(text));
  auto added = co_await on_runtime(handle, std::move(adding));
  co_return added;
}

asio::awaitable<void> close(ConnectionHandle handle) {
  // Set at once on the caller's thread, before the hop, so the sinks fall silent even if the
  // runtime is busy. This also works for a handle without a connection.
  if (handle.closed) handle.closed->store(true);
  if (!handle.connection) co_return;
  auto closing = close_on_runtime(handle);
  co_await on_runtime(handle, std::move(closing));
}

asio::awaitable<std::optional<std::string>> route(ConnectionHandle handle, bool force_relay) {
  if (!handle.connection) co_return std::nullopt;
  auto asking = route_on_runtime(handle, force_relay);
  auto found = co_await on_runtime(handle, std::move(asking));
  co_return found;
}

// ---- the slot ----

asio::awaitable<std::expected<std::string, std::string>> ConnectionSlot::answer(
    std::string offer_sdp, host::IceWire ice, Sinks sinks, Setup setup) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    // Numbers the offers in the order they came in, which need not be the order in which their
    // answers get ready.
    ticket = ++started_;
  }
  // The mutex is not held here: the coroutine can resume on another thread, and other offers must
  // be able to start meanwhile.
  auto answered =
      co_await run(std::move(offer_sdp), std::move(ice), std::move(sinks), std::move(setup));
  if (!answered) co_return std::unexpected(answered.error());
  std::optional<ConnectionHandle> previous;
  bool stale = false;
  bool shut = false;
  {
    std::lock_guard lock(mutex_);
    shut = shut_;
    // If offers 1 and 2 overlap and 2 is ready first, installed_ is 2, and offer 1 is turned away
    // when it arrives. A newer offer that failed does not count, as only a success changes
    // installed_.
    if (shut || ticket < installed_) {
      stale = true;
    } else {
      previous = std::exchange(current_, answered->handle);
      installed_ = ticket;
    }
  }
  // Acted on outside the lock, since closing suspends the coroutine. The late connection must be
  // closed here because nobody else holds its handle.
  if (stale) {
    co_await conn::close(answered->handle);
    co_return std::unexpected(
        std::string(shut ? "the connection was closed" : "a newer offer was answered"));
  }
  if (previous) {
    // Silent from now on; the peer connection closes behind the answer.
    previous->closed->store(true);
    auto executor = co_await asio::this_coro::executor;
    // Detached, so the new answer does not wait for the old connection to close.
    asio::co_spawn(executor, conn::close(*previous), asio::detached);
  }
  co_return std::move(answered->sdp);
}

// Returns a copy that shares the connection, so it stays usable for the caller even if the slot
// moves on to another one.
std::optional<ConnectionHandle> ConnectionSlot::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

asio::awaitable<void> ConnectionSlot::close() {
  std::optional<ConnectionHandle> previous;
  {
    std::lock_guard lock(mutex_);
    // Never reset, so the slot takes no connection afterwards. An offer still being answered sees
    // the flag when it is ready and closes its own connection.
    shut_ = true;
    previous = std::exchange(current_, std::nullopt);
  }
  if (previous) co_await conn::close(*previous);
}

}  // namespace zarnu::viewer::conn
