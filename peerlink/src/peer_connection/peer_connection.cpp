#include <peerlink/peer_connection/peer_connection.hpp>

#include <peerlink/peer_connection/driver/driver_impl.hpp>

#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <peerlink/ice/candidate.hpp>
#include <peerlink/media_stream/track_local/static_rtp.hpp>
#include <peerlink/srtp/session.hpp>

namespace peerlink::peer_connection {

namespace pm = runtime::primitives;
using boost::asio::awaitable;
using rtp_transceiver::RtpReceiver;
using rtp_transceiver::RtpSender;
using rtp_transceiver::RtpTransceiver;

// --- The relay -------------------------------------------------------------------

awaitable<void> HandlerRelay::note() {
  auto executor = co_await boost::asio::this_coro::executor;
  std::lock_guard lock(mutex_);
  if (!caller_) caller_ = std::move(executor);
}

bool HandlerRelay::is_caller(const boost::asio::any_io_executor& executor) const {
  std::lock_guard lock(mutex_);
  return caller_ && *caller_ == executor;
}

awaitable<void> HandlerRelay::on_negotiation_needed() {
  co_await note();
  co_await inner_->on_negotiation_needed();
}
awaitable<void> HandlerRelay::on_ice_candidate(std::optional<ice::Candidate> c) {
  co_await note();
  co_await inner_->on_ice_candidate(std::move(c));
}
awaitable<void> HandlerRelay::on_ice_candidate_error(OnIceCandidateError e) {
  co_await note();
  co_await inner_->on_ice_candidate_error(std::move(e));
}
awaitable<void> HandlerRelay::on_signaling_state_change(RTCSignalingState s) {
  co_await note();
  co_await inner_->on_signaling_state_change(s);
}
awaitable<void> HandlerRelay::on_ice_connection_state_change(RTCIceConnectionState s) {
  co_await note();
  co_await inner_->on_ice_connection_state_change(s);
}
awaitable<void> HandlerRelay::on_ice_gathering_state_change(RTCIceGatheringState s) {
  co_await note();
  co_await inner_->on_ice_gathering_state_change(s);
}
awaitable<void> HandlerRelay::on_connection_state_change(RTCPeerConnectionState s) {
  co_await note();
  co_await inner_->on_connection_state_change(s);
}
awaitable<void> HandlerRelay::on_data_channel(std::shared_ptr<DataChannelHandle> dc) {
  co_await note();
  co_await inner_->on_data_channel(std::move(dc));
}
awaitable<void> HandlerRelay::on_track(
    std::shared_ptr<media_stream::track_remote::TrackRemote> track) {
  co_await note();
  co_await inner_->on_track(std::move(track));
}

// --- The connection --------------------------------------------------------------

PeerConnection::PeerConnection(std::shared_ptr<PeerConnectionShared> shared,
                               std::shared_ptr<TaskSlot> task, std::shared_ptr<ExitSlot> exit,
                               bool on_reactor)
    : shared_(std::move(shared)),
      task_(std::move(task)),
      exit_(std::move(exit)),
      on_reactor_(on_reactor) {}

PeerConnection::~PeerConnection() {
  // Also with the driver on the owner's runtime: it holds the shared record, and with it
  // the channel's last sender, so nothing else would ever end it.
  if (shared_) runtime::mark_closed(*shared_);
}

awaitable<Result<void>> PeerConnection::post(DriverMessage message) {
  auto sent = co_await shared_->driver_sender.send(std::move(message));
  if (!sent) co_return std::unexpected(Error::general(send_error_text(sent.error().message)));
  co_return Result<void>{};
}

awaitable<Result<void>> PeerConnection::close() {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto executor = co_await boost::asio::this_coro::executor;
  {
    auto core = co_await shared_->core.lock();
    core->close();
  }
  shared_->closed.store(1, std::memory_order_release);
  shared_->progress->notify_waiters();
  // A driver stuck with a full channel does not hold close up.
  DriverMessage message = driver_message::Close{};
  if (auto offered = shared_->driver_sender.try_send(std::move(message)); !offered) {
    if (offered.error().reason == pm::TrySendError<DriverMessage>::Reason::Full) {
      auto waited = shared_->driver_sender.send(std::move(offered.error().message));
      auto timer = shared_->runtime->timer(CLOSE_WAIT);
      (void)co_await (std::move(waited) || std::move(timer));
    }
  }
  std::unique_ptr<runtime::TaskHandle> task;
  {
    auto slot = co_await task_->lock();
    task = std::move(*slot);
  }
  std::optional<pm::Receiver<driver::DriverDone>> exit;
  {
    auto slot = co_await exit_->lock();
    exit = std::move(*slot);
  }
  if (task) {
    const auto* relay = dynamic_cast<const HandlerRelay*>(shared_->event_handler.get());
    if (relay && relay->is_caller(executor)) {
      // Inside the driver (its event handler): it ends by itself on Close.
      task->detach();
    } else if (exit) {
      auto ended = exit->recv();
      auto timer = shared_->runtime->timer(CLOSE_WAIT);
      (void)co_await (std::move(ended) || std::move(timer));
      task->abort();
    } else {
      task->abort();
    }
  }
  {
    auto map = co_await shared_->data_channels.lock();
    map->clear();
  }
  {
    auto map = co_await shared_->remote_track_queues.lock();
    map->clear();
  }
  {
    auto map = co_await shared_->local_track_queues.lock();
    map->clear();
  }
  co_return Result<void>{};
}

awaitable<Result<RTCSessionDescription>> PeerConnection::create_offer(
    std::optional<RTCOfferOptions> options) {
  const bool restart = options && options->ice_restart;
  if (restart && shared_->ice_restart_detection)
    shared_->ice_restart_pending.store(1, std::memory_order_release);
  auto core = co_await shared_->core.lock();
  co_return core->create_offer(restart);
}

awaitable<Result<RTCSessionDescription>> PeerConnection::create_answer(
    std::optional<RTCAnswerOptions>) {
  auto core = co_await shared_->core.lock();
  co_return core->create_answer();
}

awaitable<Result<void>> PeerConnection::set_local_description(RTCSessionDescription d) {
  {
    auto core = co_await shared_->core.lock();
    if (auto r = core->set_local_description(std::move(d), shared_->runtime->now()); !r)
      co_return r;
  }
  DriverMessage message = driver_message::IceGathering{};
  co_return co_await post(std::move(message));
}

awaitable<std::optional<RTCSessionDescription>> PeerConnection::local_description() {
  auto core = co_await shared_->core.lock();
  auto d = core->pending_local_description();
  if (!d) d = core->current_local_description();
  if (!d) co_return std::nullopt;
  co_return core->with_local_candidates(std::move(*d));
}

awaitable<std::optional<RTCSessionDescription>> PeerConnection::current_local_description() {
  auto core = co_await shared_->core.lock();
  auto d = core->current_local_description();
  if (!d) co_return std::nullopt;
  co_return core->with_local_candidates(std::move(*d));
}

awaitable<std::optional<RTCSessionDescription>> PeerConnection::pending_local_description() {
  auto core = co_await shared_->core.lock();
  auto d = core->pending_local_description();
  if (!d) co_return std::nullopt;
  co_return core->with_local_candidates(std::move(*d));
}

awaitable<std::uint8_t> PeerConnection::can_trickle_ice_candidates() {
  auto core = co_await shared_->core.lock();
  co_return core->can_trickle_ice_candidates();
}

awaitable<Result<void>> PeerConnection::set_remote_description(RTCSessionDescription d) {
  {
    auto core = co_await shared_->core.lock();
    if (shared_->ice_restart_detection && d.sdp_type != RTCSdpType::Answer) {
      // The peer restarts ICE when it changes its credentials.
      if (auto current = core->current_remote_description()) {
        auto before = proto::sdp::ice_credentials_of(current->sdp);
        auto after = proto::sdp::ice_credentials_of(d.sdp);
        if (before && after && *before != *after)
          shared_->ice_restart_pending.store(1, std::memory_order_release);
      }
    }
    if (auto r = core->set_remote_description(std::move(d), shared_->runtime->now()); !r)
      co_return r;
  }
  co_await runtime::wake_driver<Types>(shared_);
  co_return Result<void>{};
}

awaitable<std::optional<RTCSessionDescription>> PeerConnection::remote_description() {
  auto core = co_await shared_->core.lock();
  auto d = core->pending_remote_description();
  if (!d) d = core->current_remote_description();
  co_return d;
}

awaitable<std::optional<RTCSessionDescription>> PeerConnection::current_remote_description() {
  auto core = co_await shared_->core.lock();
  co_return core->current_remote_description();
}

awaitable<std::optional<RTCSessionDescription>> PeerConnection::pending_remote_description() {
  auto core = co_await shared_->core.lock();
  co_return core->pending_remote_description();
}

awaitable<Result<void>> PeerConnection::add_ice_candidate(RTCIceCandidateInit candidate) {
  {
    auto core = co_await shared_->core.lock();
    if (auto r = core->add_remote_candidate(candidate.candidate); !r) co_return r;
  }
  DriverMessage notify = driver_message::WriteNotify{};
  (void)shared_->driver_sender.try_send(std::move(notify));
  // Only the first "candidate:" goes.
  std::string_view text = candidate.candidate;
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  auto parsed = ice::candidate::unmarshal_candidate(text);
  if (!parsed) co_return Result<void>{};
  if (!ice::is_tcp(parsed->network_type) || parsed->tcp_type != ice::TcpType::Passive)
    co_return Result<void>{};
  DriverMessage message = driver_message::RemoteIceTcpPassiveCandidate{std::move(*parsed)};
  co_return co_await post(std::move(message));
}

awaitable<Result<void>> PeerConnection::restart_ice() {
  {
    auto core = co_await shared_->core.lock();
    core->restart_ice();
  }
  if (shared_->ice_restart_detection)
    shared_->ice_restart_pending.store(1, std::memory_order_release);
  DriverMessage message = driver_message::IceGathering{};
  co_return co_await post(std::move(message));
}

awaitable<RTCConfiguration> PeerConnection::get_configuration() {
  auto core = co_await shared_->core.lock();
  co_return core->configuration();
}

awaitable<Result<void>> PeerConnection::set_configuration(RTCConfiguration configuration) {
  driver_message::UpdateIceConfiguration update;
  {
    auto core = co_await shared_->core.lock();
    if (auto r = core->set_configuration(std::move(configuration)); !r) co_return r;
    update.ice_servers = core->configuration().ice_servers;
    update.ice_transport_policy =
        static_cast<std::uint8_t>(core->configuration().ice_transport_policy);
  }
  DriverMessage message = std::move(update);
  auto sent = co_await shared_->driver_sender.send(std::move(message));
  if (!sent) co_return std::unexpected(Error::general("peer connection driver stopped"));
  co_return Result<void>{};
}

awaitable<Result<std::shared_ptr<data_channel::DataChannel>>> PeerConnection::create_data_channel(
    std::string label, RTCDataChannelInit init) {
  std::uint64_t id = 0;
  {
    auto core = co_await shared_->core.lock();
    auto created =
        core->create_data_channel(std::move(label), std::move(init), shared_->runtime->now());
    if (!created) co_return std::unexpected(created.error());
    id = *created;
  }
  auto [tx, rx] = pm::channel<sctp::RTCDataChannelMessage>(runtime::DATA_CHANNEL_QUEUE_CAPACITY);
  {
    auto map = co_await shared_->data_channels.lock();
    // After close the sender goes at once: the channel reads its end.
    if (!shared_->closed.load(std::memory_order_acquire)) map->insert_or_assign(id, std::move(tx));
  }
  co_await runtime::wake_driver<Types>(shared_);
  co_return data_channel::DataChannel::create(shared_, id, std::move(rx));
}

awaitable<std::shared_ptr<RtpTransceiver>> PeerConnection::transceiver_object(std::size_t index) {
  auto map = co_await shared_->transceiver_objects.lock();
  auto& slot = (*map)[index];
  if (!slot) slot = RtpTransceiver::create(shared_, index);
  co_return slot;
}

awaitable<std::vector<std::shared_ptr<RtpTransceiver>>> PeerConnection::get_transceivers() {
  std::size_t count = 0;
  {
    auto core = co_await shared_->core.lock();
    count = core->transceiver_count();
  }
  std::vector<std::shared_ptr<RtpTransceiver>> out;
  auto map = co_await shared_->transceiver_objects.lock();
  for (std::size_t i = 0; i < count; ++i)
    if (!map->contains(i)) map->emplace(i, RtpTransceiver::create(shared_, i));
  for (const auto& [_, t] : *map) out.push_back(t);
  co_return out;
}

awaitable<std::vector<std::shared_ptr<RtpSender>>> PeerConnection::get_senders() {
  std::vector<std::shared_ptr<RtpSender>> out;
  for (const auto& t : co_await get_transceivers())
    if (auto s = co_await t->sender(); s && *s) out.push_back(*s);
  co_return out;
}

awaitable<std::vector<std::shared_ptr<RtpReceiver>>> PeerConnection::get_receivers() {
  std::vector<std::shared_ptr<RtpReceiver>> out;
  for (const auto& t : co_await get_transceivers())
    if (auto r = co_await t->receiver(); r && *r) out.push_back(*r);
  co_return out;
}

namespace {

// The track as the core sends it: its stream, id, kind and first SSRC (a random one
// when it has none).
SenderTrack sender_track_of(const media_stream::track_local::TrackRecord& record) {
  const auto ssrcs = record.ssrcs();
  std::uint32_t ssrc = ssrcs.empty() ? 0 : ssrcs.front();
  if (ssrc == 0) {
    std::random_device rd;
    while (ssrc == 0) ssrc = rd();
  }
  return {record.stream_id, record.id,
          record.kind == media_stream::track_local::MediaKind::Video ? CodecKind::Video
                                                                     : CodecKind::Audio,
          ssrc};
}

std::string random_id() {
  static constexpr std::string_view LETTERS =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 16; ++i) out += LETTERS[rd() % LETTERS.size()];
  return out;
}

}  // namespace

awaitable<Result<std::shared_ptr<RtpSender>>> PeerConnection::attach_sender(
    std::size_t index, std::shared_ptr<media_stream::track_local::TrackLocal> track) {
  auto transceiver = co_await transceiver_object(index);
  auto sender = RtpSender::create(shared_, std::move(track), RTCRtpSenderId{index});
  if (auto r = co_await transceiver->set_sender(sender); !r) co_return std::unexpected(r.error());
  co_return sender;
}

awaitable<Result<std::shared_ptr<RtpSender>>> PeerConnection::add_track(
    std::shared_ptr<media_stream::track_local::TrackLocal> track) {
  std::size_t index = 0;
  {
    // The core's lock is held while the track describes itself.
    auto core = co_await shared_->core.lock();
    const auto record = co_await track->snapshot();
    auto added = core->add_track(sender_track_of(record));
    if (!added) co_return std::unexpected(added.error());
    index = *added;
  }
  co_return co_await attach_sender(index, std::move(track));
}

awaitable<Result<void>> PeerConnection::remove_track(std::shared_ptr<RtpSender> sender) {
  const std::size_t index = sender->id().index;
  {
    auto core = co_await shared_->core.lock();
    if (auto r = core->remove_track(index); !r) co_return r;
  }
  std::shared_ptr<RtpTransceiver> transceiver;
  {
    auto map = co_await shared_->transceiver_objects.lock();
    if (auto it = map->find(index); it != map->end()) transceiver = it->second;
  }
  if (!transceiver) co_return fail(ErrorKind::ErrRtpTransceiverNotExisted);
  co_return co_await transceiver->set_sender(nullptr);
}

awaitable<Result<std::shared_ptr<RtpTransceiver>>> PeerConnection::add_transceiver_from_track(
    std::shared_ptr<media_stream::track_local::TrackLocal> track, RTCRtpTransceiverInit init) {
  std::size_t index = 0;
  {
    auto core = co_await shared_->core.lock();
    const auto record = co_await track->snapshot();
    auto added = core->add_transceiver_from_track(sender_track_of(record), to_sdp(init.direction));
    if (!added) co_return std::unexpected(added.error());
    index = *added;
  }
  if (auto sender = co_await attach_sender(index, std::move(track)); !sender)
    co_return std::unexpected(sender.error());
  co_return co_await transceiver_object(index);
}

awaitable<Result<std::shared_ptr<RtpTransceiver>>> PeerConnection::add_transceiver_from_kind(
    CodecKind kind, RTCRtpTransceiverInit init) {
  std::size_t index = 0;
  std::optional<media_stream::track_local::TrackRecord> record;
  {
    auto core = co_await shared_->core.lock();
    if (!rtp_transceiver::sends(init.direction)) {
      auto added = core->add_transceiver(kind, to_sdp(init.direction));
      if (!added) co_return std::unexpected(added.error());
      index = *added;
    } else {
      // A sending section gets a track of its own, described by the core's codec.
      const auto& engine = static_cast<const MediaEngine&>(core->media_engine());
      const auto codecs = engine.codecs(kind);
      if (codecs.empty()) co_return fail(ErrorKind::ErrSenderWithNoCodecs);
      record.emplace();
      record->stream_id = random_id();
      record->id = random_id();
      record->label = kind == CodecKind::Video ? "video" : "audio";
      record->kind = kind == CodecKind::Video ? media_stream::track_local::MediaKind::Video
                                              : media_stream::track_local::MediaKind::Audio;
      const auto sender = sender_track_of(*record);
      record->encodings.push_back({"", sender.ssrc, codecs.front().capability});
      auto added = core->add_transceiver_from_track(sender, to_sdp(init.direction));
      if (!added) co_return std::unexpected(added.error());
      index = *added;
    }
  }
  if (record) {
    auto track = media_stream::track_local::static_rtp::TrackLocalStaticRTP::create(*record);
    if (auto sender = co_await attach_sender(index, std::move(track)); !sender)
      co_return std::unexpected(sender.error());
  }
  co_return co_await transceiver_object(index);
}

awaitable<StatsReport> PeerConnection::get_stats(proto::Instant now, std::optional<StatsSelector>) {
  auto core = co_await shared_->core.lock();
  co_return core->get_stats(now);
}

awaitable<std::shared_ptr<SctpTransport>> PeerConnection::sctp() {
  auto core = co_await shared_->core.lock();
  if (!core->has_sctp_transport()) co_return nullptr;
  co_return std::make_shared<SctpTransport>(shared_);
}

// --- The SCTP transport ----------------------------------------------------------

awaitable<Result<RTCSctpTransportState>> SctpTransport::state() {
  auto core = co_await connection_->core.lock();
  if (!core->has_sctp_transport()) co_return fail(ErrorKind::ErrSctpTransportNotExisted);
  const auto info = core->sctp_transport();
  if (!info.association) co_return RTCSctpTransportState::Connecting;
  co_return info.open ? RTCSctpTransportState::Connected : RTCSctpTransportState::Closed;
}

awaitable<Result<std::uint32_t>> SctpTransport::max_message_size() {
  auto core = co_await connection_->core.lock();
  if (!core->has_sctp_transport()) co_return fail(ErrorKind::ErrSctpTransportNotExisted);
  const auto info = core->sctp_transport();
  if (!info.max_message_size) co_return fail(ErrorKind::ErrSctpTransportNotExisted);
  co_return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(*info.max_message_size, std::numeric_limits<std::uint32_t>::max()));
}

awaitable<Result<std::optional<std::uint16_t>>> SctpTransport::max_channels() {
  auto core = co_await connection_->core.lock();
  if (!core->has_sctp_transport()) co_return fail(ErrorKind::ErrSctpTransportNotExisted);
  co_return core->sctp_transport().max_channels;
}

// --- Building --------------------------------------------------------------------

awaitable<Result<std::shared_ptr<PeerConnection>>> build_with(PeerConnectionBuilder builder,
                                                              DriverLauncher launch) {
  auto prepared = prepare(std::move(builder));
  if (!prepared) co_return std::unexpected(prepared.error());
  auto& p = *prepared;
  auto [driver_tx, driver_rx] = pm::channel<DriverMessage>(runtime::DRIVER_CHANNEL_CAPACITY);
  auto relay = std::make_shared<HandlerRelay>(std::move(p.event_handler));
  auto shared = std::make_shared<PeerConnectionShared>(
      p.runtime, std::move(relay), std::move(p.core), std::move(driver_tx),
      p.data_channel_buffer_limit, p.ice_restart_detection != 0);
  auto [init_tx, init_rx] = pm::channel<driver::StartReport>(1);
  auto [exit_tx, exit_rx] = pm::channel<driver::DriverDone>(1);
  auto task = std::make_shared<PeerConnection::TaskSlot>();
  auto exit = std::make_shared<PeerConnection::ExitSlot>();
  const bool on_reactor = p.reactor_pool_size != 0;

  if (launch) {
    driver::DriverSettings settings;
    settings.udp_bind_addresses = std::move(p.bind_addresses);
    settings.tcp_bind_addresses = std::move(p.second_addresses);
    settings.ice_servers = std::move(p.ice_servers);
    settings.ice_transport_policy = p.ice_transport_policy;
    if (p.data_channel_buffer_limit != NO_BUFFER_LIMIT)
      settings.notify_on_idle = p.data_channel_buffer_limit;
    settings.crypto_provider = p.crypto_provider;
    settings.start_report.emplace(std::move(init_tx));
    settings.driver_done.emplace(std::move(exit_tx));
    auto future = launch(shared, std::move(driver_rx), std::move(settings));
    auto handle = on_reactor ? p.runtime->spawn_reactor(p.reactor_pool_size, std::move(future))
                             : p.runtime->spawn(std::move(future));
    {
      auto slot = co_await task->lock();
      *slot = std::move(handle);
    }
    auto slot = co_await exit->lock();
    slot->emplace(std::move(exit_rx));
  } else {
    // No driver: its channel and start report close at once.
    { auto gone = std::move(driver_rx); }
    { auto gone = std::move(init_tx); }
  }

  auto report = co_await init_rx.recv();
  if (report && *report)
    co_return std::make_shared<PeerConnection>(std::move(shared), std::move(task), std::move(exit),
                                               on_reactor);
  if (on_reactor) runtime::mark_closed(*shared);
  if (report) co_return std::unexpected(Error::general(report->error()));
  co_return std::unexpected(Error::general("peer connection driver stopped before initialization"));
}

awaitable<Result<std::shared_ptr<PeerConnection>>> build(PeerConnectionBuilder builder) {
  // The SRTP library's first start in a process (its crypto backend: tens of ms) falls
  // here, before signalling, instead of between DTLS connected and connected. Once per
  // process; a library that does not start fails the first session as before.
  (void)srtp::prepare_library();
  DriverLauncher launch = [](std::shared_ptr<PeerConnectionShared> shared,
                             pm::Receiver<DriverMessage> messages,
                             driver::DriverSettings settings) -> runtime::Future {
    return driver::driver_task<Types>(std::move(shared), std::move(messages), std::move(settings));
  };
  co_return co_await build_with(std::move(builder), std::move(launch));
}

// The one instantiation of the driver over the real types.
template boost::asio::awaitable<void> driver::driver_task<Types>(
    std::shared_ptr<runtime::PeerConnectionShared<Types>> shared,
    runtime::primitives::Receiver<Types::DriverMessage> messages, driver::DriverSettings settings);

}  // namespace peerlink::peer_connection
