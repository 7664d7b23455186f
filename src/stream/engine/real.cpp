// The real pipeline and viewer links, as the client runs them.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <peerlink/interceptor/defaults.hpp>
#include <peerlink/interceptor/nack/responder.hpp>
#include <peerlink/media_stream/track_local/static_rtp.hpp>
#include <peerlink/peer_connection/peer_connection.hpp>
#include <peerlink/peer_connection/transport/candidate_init.hpp>
#include <peerlink/proto/rtcp.hpp>

#include "log/log.hpp"
#include "net/proto/records.hpp"
#include "rtc_config/rtc_config.hpp"
#include "rtc_setup/rtc_setup.hpp"
#include "rtc_stats/stats.hpp"
#include "stream/capture/foreground.hpp"
#include "stream/chain/nackgate.hpp"
#include "stream/chain/pli.hpp"
#include "stream/chain/transport.hpp"
#include "stream/engine/engine.hpp"
#include "stream/engine/link_tasks.hpp"
#include "stream/transport/stream_link.hpp"
#include "switches/switches.hpp"
#include "voice/sockets/buffered_runtime.hpp"

namespace zarnu::stream::engine {

namespace asio = ::boost::asio;
namespace pc = peerlink::peer_connection;
namespace pi = peerlink::interceptor;
namespace tl = peerlink::media_stream::track_local;

namespace {

constexpr std::size_t STREAM_SOCKET_BYTES = 4 * 1024 * 1024;
constexpr std::uint16_t NACK_SEND_BUFFER = 4096;
// Limits one step, not a whole call: apply_answer settles three steps in a row, so it can take
// about 15 seconds.
constexpr auto OPERATION_DEADLINE = std::chrono::seconds(5);
constexpr auto STATS_DEADLINE = std::chrono::seconds(1);

// ---- the pipeline ----

std::uint64_t load(const std::atomic<std::uint64_t>& a) {
  return a.load(std::memory_order_relaxed);
}

// Owns one running StreamPipeline and lets the engine steer it through the Pipeline interface.
// Game sound and GPU boost are optional parts of pipe_ that can come and go while the video runs.
class RealPipeline final : public Pipeline {
 public:
  explicit RealPipeline(pipeline::StreamPipeline pipe) : pipe_(std::move(pipe)) {}
  // Runs after an explicit stop() too, so pipe_.stop() has to bear a second call.
  ~RealPipeline() override { pipe_.stop(); }

  bool send(tx::FanoutMsg msg) override { return pipe_.fanout.send(std::move(msg)); }

  PipelineTotals read() override {
    PipelineTotals t;
    const encode::PipelineStats& s = *pipe_.stats;
    t.captured = load(s.captured);
    t.dropped = load(s.dropped);
    t.repeated = load(s.repeated);
    t.encoded = load(s.encoded);
    t.bytes = load(s.bytes);
    t.encode_us_total = load(s.encode_us_total);
    t.encode_calls = load(s.encode_calls);
    // Read and cleared in one atomic step, so no peak recorded in between is lost and each belongs
    // to a single read(). The counts above are running totals that are not reset here. A second
    // caller of read() would take peaks away from the first.
    t.worst_encode_us = pipe_.stats->encode_us_max.exchange(0, std::memory_order_relaxed);
    t.sent = pipe_.sent_frames ? load(*pipe_.sent_frames) : 0;
    // Without capture statistics the three capture fields keep their defaults.
    if (pipe_.capture_stats) {
      t.capture_count = load(pipe_.capture_stats->arrived);
      t.capture_latency_us = load(pipe_.capture_stats->latency_sum_us);
      t.worst_capture_us =
          pipe_.capture_stats->latency_max_us.exchange(0, std::memory_order_relaxed);
    }
    t.width = s.width.load(std::memory_order_relaxed);
    t.height = s.height.load(std::memory_order_relaxed);
    t.fps = s.fps.load(std::memory_order_relaxed);
    t.encoder = s.encoder_name();
    t.av1 =
        s.codec.load(std::memory_order_relaxed) == static_cast<std::uint8_t>(encode::Codec::Av1);
    return t;
  }

  commands::SoundState sound() const override {
    switch (pipe_.game_sound.state) {
      case pipeline::GameSoundStatus::State::On:
        return commands::sound::On{};
      case pipeline::GameSoundStatus::State::Failed:
        return commands::sound::Failed{pipe_.game_sound.error};
      case pipeline::GameSoundStatus::State::Off:
        break;
    }
    return commands::sound::Off{};
  }

  // Brings the sound in line with the switch and returns the resulting state. A failed start
  // leaves game_audio empty and the video running, so a later call with true tries again; a call
  // with true while the sound runs does not restart it.
  commands::SoundState set_game_audio(bool on) override {
    if (!on) {
      pipe_.game_audio.reset();
      pipe_.game_sound = {};
      return sound();
    }
    if (!pipe_.game_audio) {
      auto started = pipeline::start_game_audio(pipe_.source, pipe_.fanout);
      if (started) {
        pipe_.game_audio.emplace(std::move(*started));
        pipe_.game_sound = {pipeline::GameSoundStatus::State::On, {}};
      } else {
        log::warn(TARGET, "game audio did not start; video only", {{"error", started.error()}});
        pipe_.game_sound = {pipeline::GameSoundStatus::State::Failed, started.error()};
      }
    } else {
      pipe_.game_sound = {pipeline::GameSoundStatus::State::On, {}};
    }
    return sound();
  }

  // Raises afresh even if a boost is already held. The old one has to go first: restoring its
  // settings after the new raise would undo that raise.
  std::string set_boost(bool on) override {
    pipe_.gpu_boost.reset();  // restores what it raised
    if (!on) return {};
    std::optional<std::string> node;
    if (pipe_.device) node = pipe_.device->render_node;
    const boost::CaptureDevice device{node};
    pipe_.gpu_boost.emplace(boost::raise_gpu(&device));
    return pipe_.gpu_boost->text();
  }

  std::string boost_text() const override {
    return pipe_.gpu_boost ? pipe_.gpu_boost->text() : std::string("off");
  }
  // True after set_boost(true) whatever the raise achieved; the outcome is in the text.
  bool has_boost() const override { return pipe_.gpu_boost.has_value(); }
  bool av1_available() const override { return pipe_.av1_available; }
  bool window_source() const override { return !pipe_.source.monitor; }
  SecondContext second_context() override {
    return {capture::foreground_app(), capture::display_timing(pipe_.source)};
  }
  void stop() override { pipe_.stop(); }

 private:
  pipeline::StreamPipeline pipe_;
};

// ---- links ----

template <class T>
asio::awaitable<std::expected<T, std::string>> within(asio::awaitable<T> operation,
                                                      std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  // Races the operation against the timer and cancels the loser. Index 0 is the operation's own
  // result and index 1 the timer's; as_tuple keeps a cancelled timer from throwing.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome =
      co_await (std::move(operation) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return std::unexpected(std::string("timed out"));
  co_return std::move(std::get<0>(outcome));
}

// Accepts error objects with a message() as well as anything a string can be built from, told
// apart at compile time.
template <class E>
std::string error_text(const E& error) {
  if constexpr (requires { error.message(); })
    return std::string(error.message());
  else
    return std::string(error);
}

// A peer-connection result under the deadline, its error as text.
template <class T, class E>
asio::awaitable<std::expected<T, std::string>> settle(asio::awaitable<std::expected<T, E>> op) {
  // Two layers come back: the outer one fails on the deadline, the inner one is the operation's
  // own result. Both failures end up as plain text, so callers have one kind of error to handle.
  auto waited = co_await within(std::move(op), OPERATION_DEADLINE);
  if (!waited) co_return std::unexpected(waited.error());
  if (!*waited) co_return std::unexpected(error_text(waited->error()));
  if constexpr (std::is_void_v<T>)
    co_return std::expected<T, std::string>{};
  else
    co_return std::move(**waited);
}

// These three records between them serve the media engine, the codec preferences and the tracks,
// so a change here reaches all of those. The payload types 102, 45 and 111 are what the offer
// proposes; apply_answer reads the negotiated ones, and its fallback of 102 must follow a change
// to this one.
pc::RtpCodecParameters h264_codec() {
  return {{"video/H264",
           90000,
           0,
           "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
           {}},
          102};
}
pc::RtpCodecParameters av1_codec() {
  return {{"video/AV1", 90000, 0, "profile=0;level-idx=8;tier=0", {}}, 45};
}
pc::RtpCodecParameters opus_codec() {
  return {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=0", {}}, 111};
}

// The link's reactions to its peer connection: candidates to signal, states.
class LinkHandler final : public pc::PeerConnectionEventHandler {
 public:
  // Takes the shared dead flag rather than the link, because the connection needs its handler
  // before the link can be made.
  LinkHandler(transport::LinkEventSender events, std::shared_ptr<std::atomic<bool>> dead,
              UserId viewer)
      : events_(std::move(events)), dead_(std::move(dead)), viewer_(viewer) {}

  asio::awaitable<void> on_ice_candidate(std::optional<peerlink::ice::Candidate> c) override {
    // An empty candidate marks the end of gathering and is not signalled; one that cannot be
    // converted is dropped without an event.
    if (!c) co_return;
    auto init = pc::transport::to_candidate_init(*c);
    if (!init) co_return;
    const net::proto::RTCIceCandidateInit record{
        init->candidate, init->sdp_mid, init->sdp_mline_index, init->username_fragment, init->url};
    (void)events_(ViewerLinkEvent{viewer_, transport::link_event::Candidate{record.serialize()}});
  }

  // Failed and Closed are treated as final, so they set the dead flag before the event goes out.
  // Disconnected does not, since ICE can recover from it. The states before a connection are all
  // reported as Connecting.
  asio::awaitable<void> on_connection_state_change(pc::RTCPeerConnectionState s) override {
    using S = pc::RTCPeerConnectionState;
    transport::ViewerState state = transport::ViewerState::Connecting;
    switch (s) {
      case S::Connected:
        state = transport::ViewerState::Connected;
        break;
      case S::Disconnected:
        state = transport::ViewerState::Disconnected;
        break;
      case S::Failed:
        state = transport::ViewerState::Failed;
        dead_->store(true);
        break;
      case S::Closed:
        state = transport::ViewerState::Closed;
        dead_->store(true);
        break;
      case S::Unspecified:
      case S::New:
      case S::Connecting:
        break;
    }
    (void)events_(ViewerLinkEvent{viewer_, transport::link_event::State{state}});
    co_return;
  }

 private:
  transport::LinkEventSender events_;
  std::shared_ptr<std::atomic<bool>> dead_;
  UserId viewer_;
};

// One viewer's connection as the engine sees it, a thin layer over a shared StreamLink: the fanout
// gets the same link that the answer, the candidates and the close act on.
class RealConnection final : public ViewerConnection {
 public:
  explicit RealConnection(std::shared_ptr<transport::StreamLink> link) : link_(std::move(link)) {}

  std::shared_ptr<tx::FanoutLink> fanout_link() override { return link_; }

  // Applies the viewer's answer and tells the link which payload types to send with. The remote
  // description comes first because the senders' negotiated codecs depend on it; mark_answered()
  // comes last, once the types are set. A refused description is returned as an error, while
  // missing sender parameters are only logged.
  asio::awaitable<std::expected<AnswerApplied, std::string>> apply_answer(
      std::string sdp) override {
    auto answer = pc::RTCSessionDescription::answer(std::move(sdp));
    if (!answer) co_return std::unexpected(std::string(answer.error().message()));
    const transport::LinkPeer& peer = link_->peer();
    auto setting = peer.connection->set_remote_description(std::move(*answer));
    auto set = co_await settle(std::move(setting));
    if (!set) co_return std::unexpected(set.error());
    transport::PayloadTypes types = link_->payload_types();
    auto video_asking = peer.video_sender->get_parameters();
    auto video = co_await settle(std::move(video_asking));
    if (!video) {
      log::warn(TARGET, "stream sender parameters unavailable", {{"error", video.error()}});
      // Falls back to the number h264_codec() offers and leaves the AV1 type as it was.
      types.h264 = 102;
    } else {
      for (const auto& codec : video->codecs) {
        if (codec.capability.mime_type == "video/H264")
          types.h264 = codec.payload_type;
        else if (codec.capability.mime_type == "video/AV1")
          types.av1 = codec.payload_type;
      }
    }
    // Set before the sound is asked for, so the video's types are in place even if that step runs
    // into its deadline or fails.
    link_->set_payload_types(types);
    auto sound_asking = peer.sound_sender->get_parameters();
    auto sound = co_await settle(std::move(sound_asking));
    if (!sound) {
      log::warn(TARGET, "stream sender parameters unavailable", {{"error", sound.error()}});
    } else if (!sound->codecs.empty()) {
      types.opus = sound->codecs.front().payload_type;
      link_->set_payload_types(types);
    }
    link_->mark_answered();
    // A payload type of 0 stands for no AV1: an answer that keeps AV1 at 45 gives true, one that
    // leaves the type at 0 gives false.
    co_return AnswerApplied{types.av1 != 0};
  }

  asio::awaitable<std::expected<void, std::string>> add_candidate(std::string text) override {
    auto record = net::proto::RTCIceCandidateInit::deserialize(text);
    if (!record) co_return std::unexpected(record.error().message);
    pc::transport::RTCIceCandidateInit init{
        std::move(record->candidate), std::move(record->sdpMid), record->sdpMLineIndex,
        std::move(record->usernameFragment), std::move(record->url)};
    auto adding = link_->peer().connection->add_ice_candidate(std::move(init));
    auto added = co_await settle(std::move(adding));
    co_return added;
  }

  asio::awaitable<void> close() override {
    // Marked first so the link's two tasks can end while the close is still under way, which may
    // take the full deadline.
    link_->mark_dead();
    auto closing = link_->peer().connection->close();
    (void)co_await settle(std::move(closing));
  }

  // The stats call returns a plain report with no error to unwrap, so within() is used directly
  // instead of settle(). A report that misses its one second gives no route rather than an error.
  asio::awaitable<std::optional<rtc_stats::LinkRoute>> route(bool force_relay) override {
    auto asking = link_->peer().connection->get_stats(std::chrono::steady_clock::now());
    auto report = co_await within(std::move(asking), STATS_DEADLINE);
    if (!report) co_return std::nullopt;
    co_return rtc_stats::link_route(*report, force_relay);
  }

 private:
  std::shared_ptr<transport::StreamLink> link_;
};

std::shared_ptr<tl::static_rtp::TrackLocalStaticRTP> make_track(UserId viewer, bool video,
                                                                std::uint32_t ssrc) {
  tl::TrackRecord record;
  record.stream_id = "zarnu-stream";
  // Viewer 42 gets the ids game-for-42 and sound-for-42. Both tracks carry the same stream id, so
  // the receiver sees them as one stream.
  record.id = (video ? "game-for-" : "sound-for-") + std::to_string(viewer.value);
  record.label = "game";
  record.kind = video ? tl::MediaKind::Video : tl::MediaKind::Audio;
  record.encodings = {{"", ssrc, video ? h264_codec().capability : opus_codec().capability}};
  // The keyframe watch reads the viewer's RTCP about the picture; nothing reads the sound's.
  return tl::static_rtp::TrackLocalStaticRTP::create(
      std::move(record),
      video ? tl::static_rtp::RtcpReading::Read : tl::static_rtp::RtcpReading::Ignored);
}

// Builds a viewer's connection up to its local offer, wraps it in a StreamLink and starts the
// link's tasks. The request is taken by value because the coroutine still uses it after
// suspending. Until the connection exists an error is simply returned; after that it goes through
// fail, which also closes the connection.
asio::awaitable<std::expected<BuiltLink, std::string>> build_link(LinkRequest request) {
  const UserId viewer = request.viewer;
  const ViewerSsrcs ssrcs = viewer_ssrcs(viewer);
  // Three values shared between the link's parts: loss joins the NACK gate and the link, estimate
  // the bandwidth estimator and the link, dead the event handler and the link. The estimate starts
  // from the requested bitrate, so the rate task has a number to work with on its first reading.
  auto loss = std::make_shared<std::atomic<float>>(0.0f);
  auto estimate =
      std::make_shared<std::atomic<double>>(chain::estimator_start_rate(request.bitrate));
  auto dead = std::make_shared<std::atomic<bool>>(false);

  pc::MediaEngine codecs;
  for (const auto& codec : {h264_codec(), av1_codec(), opus_codec()})
    if (auto registered = codecs.register_codec(codec); !registered)
      co_return std::unexpected(error_text(registered.error()));

  auto built = chain::build_interceptors(
      {}, chain::stream_estimator(request.bitrate, estimate), codecs);
  if (!built) co_return std::unexpected(built.error());
  chain::pli::register_forwarder(*built);
  chain::nackgate::register_gate(*built, loss, {ssrcs.video, ssrcs.audio});
  // The stream's own responder first: the default stages fill only the free places.
  built->add(pi::InterceptorOrder::NackResponder(),
             std::make_unique<pi::nack::NackResponderInterceptor>(NACK_SEND_BUFFER));
  auto registry = pi::add_default_stages(std::move(*built), codecs);
  if (!registry) co_return std::unexpected(error_text(registry.error()));

  pc::RTCConfiguration configuration;
  configuration.ice_servers = rtc_config::ice_servers(request.ice);
  configuration.ice_transport_policy =
      request.ice.force_relay ? pc::RTCIceTransportPolicy::Relay : pc::RTCIceTransportPolicy::All;
  auto handler = std::make_shared<LinkHandler>(request.events, dead, viewer);
  // The codecs and the registry are moved into the builder, so whatever needs them, such as the
  // default stages, has to run above.
  auto builder = pc::PeerConnectionBuilder{}
                     .with_configuration(std::move(configuration))
                     .with_codecs(std::move(codecs))
                     .with_interceptor_registry(std::move(*registry))
                     .with_settings(rtc_setup::link_settings(
                         std::chrono::milliseconds(request.ice.force_relay ? 0 : 4000)))
                     .with_bind_addresses(rtc_setup::network_types())
                     .with_runtime(voice::sockets::runtime(STREAM_SOCKET_BYTES))
                     .with_event_handler(handler);
  auto made = co_await pc::build(std::move(builder));
  if (!made) co_return std::unexpected(error_text(made.error()));
  std::shared_ptr<pc::PeerConnection> connection = std::move(*made);

  // From here on a failure closes the connection.
  auto fail = [&](std::string text) -> asio::awaitable<std::expected<BuiltLink, std::string>> {
    dead->store(true);
    auto closing = connection->close();
    (void)co_await settle(std::move(closing));
    co_return std::unexpected(std::move(text));
  };

  auto video_track = make_track(viewer, true, ssrcs.video);
  auto adding_video = connection->add_track(video_track);
  auto video_sender = co_await settle(std::move(adding_video));
  if (!video_sender) co_return co_await fail(video_sender.error());
  // Only the video has been added so far, so the front transceiver is the video's; with the sound
  // added first, the video codecs would be set on the wrong one. H264 leads the list and is
  // therefore offered ahead of AV1.
  auto transceivers = co_await connection->get_transceivers();
  if (!transceivers.empty()) {
    auto preferring = transceivers.front()->set_codec_preferences({h264_codec(), av1_codec()});
    auto preferred = co_await settle(std::move(preferring));
    if (!preferred) co_return co_await fail("codec preferences: " + preferred.error());
  }
  auto sound_track = make_track(viewer, false, ssrcs.audio);
  auto adding_sound = connection->add_track(sound_track);
  auto sound_sender = co_await settle(std::move(adding_sound));
  if (!sound_sender) co_return co_await fail(sound_sender.error());

  auto offering = connection->create_offer();
  auto offer = co_await settle(std::move(offering));
  if (!offer) co_return co_await fail(offer.error());
  // Copied now because the offer is moved away on the next line.
  std::string sdp = offer->sdp;
  // Gathering starts with this step, so candidate events can reach the engine before the BuiltLink
  // is returned.
  auto setting = connection->set_local_description(std::move(*offer));
  auto set = co_await settle(std::move(setting));
  if (!set) co_return co_await fail(set.error());

  transport::StreamLinkParts parts;
  parts.viewer = viewer;
  parts.video_ssrc = ssrcs.video;
  parts.sound_ssrc = ssrcs.audio;
  parts.video = transport::track_out(video_track, viewer, "video");
  parts.sound = transport::track_out(sound_track, viewer, "sound");
  parts.events = request.events;
  parts.estimate = estimate;
  parts.loss = loss;
  parts.dead = dead;
  parts.peer = {connection, std::move(*video_sender), std::move(*sound_sender), video_track,
                sound_track};
  auto link = transport::StreamLink::create(std::move(parts));
  if (!link) co_return co_await fail(link.error());
  // No payload type until the answer: the connection refuses, with an error each, every
  // packet of a codec not yet negotiated.

  auto executor = co_await asio::this_coro::executor;
  // Started after the last step that can fail, so fail never leaves a task behind. Each task holds
  // its own reference and keeps the link alive until it ends; nothing waits for them. Both
  // references are taken before the link is moved into the RealConnection below.
  asio::co_spawn(executor, watch_keyframe_requests(video_track, *link, request.events),
                 asio::detached);
  asio::co_spawn(executor, run_viewer_rate(*link, request.events), asio::detached);
  co_return BuiltLink{std::make_shared<RealConnection>(std::move(*link)), std::move(sdp)};
}

}  // namespace

Seams real_seams() {
  return real_seams(pipeline::PipelineSeams{});
}

Seams real_seams(pipeline::PipelineSeams pipeline) {
  Seams seams;
  // The pipeline seams are captured by value and not moved from when used, so the same function
  // can start another pipeline later.
  seams.start_pipeline =
      [pipeline = std::move(pipeline)](
          const commands::stream_cmd::Start& start,
          pipeline::NoticeSender notices) -> std::expected<std::unique_ptr<Pipeline>, std::string> {
    auto started = pipeline::start_pipeline(start.source, start.target, start.game_audio, start.codec,
                                  start.boost, std::move(notices), pipeline);
    if (!started) return std::unexpected(std::move(started.error()));
    return std::make_unique<RealPipeline>(std::move(*started));
  };
  seams.build_link = build_link;
  return seams;
}

}  // namespace zarnu::stream::engine
