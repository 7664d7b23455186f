#include <peerlink/media_stream/track_remote/track_remote.hpp>

namespace peerlink::media_stream::track_remote {

namespace pm = runtime::primitives;
using boost::asio::awaitable;
using peer_connection::DriverMessage;

std::shared_ptr<TrackRemote> TrackRemote::create(TrackRecord record,
                                                 pm::Sender<DriverMessage> driver,
                                                 pm::Receiver<TrackEvent> events,
                                                 peer_connection::RTCRtpReceiverId receiver_id) {
  std::shared_ptr<TrackRemote> t(new TrackRemote());
  t->track_ = std::make_shared<pm::Mutex<TrackRecord>>(std::move(record));
  t->driver_.emplace(std::move(driver));
  t->events_ =
      std::make_shared<pm::Mutex<std::optional<pm::Receiver<TrackEvent>>>>(std::move(events));
  t->receiver_id_ = receiver_id;
  return t;
}

#define PEERLINK_TRACK_READ(expr)       \
  auto guard = co_await track_->lock(); \
  co_return expr

awaitable<std::string> TrackRemote::stream_id() {
  PEERLINK_TRACK_READ(guard->stream_id);
}
awaitable<std::string> TrackRemote::id() {
  PEERLINK_TRACK_READ(guard->id);
}
awaitable<std::string> TrackRemote::label() {
  PEERLINK_TRACK_READ(guard->label);
}
awaitable<MediaKind> TrackRemote::kind() {
  PEERLINK_TRACK_READ(guard->kind);
}
awaitable<std::optional<std::string>> TrackRemote::rid(std::uint32_t ssrc) {
  PEERLINK_TRACK_READ(guard->rid(ssrc));
}
awaitable<std::optional<peer_connection::RtpCodecCapability>> TrackRemote::codec(
    std::uint32_t ssrc) {
  PEERLINK_TRACK_READ(guard->codec(ssrc));
}
awaitable<std::vector<std::uint32_t>> TrackRemote::ssrcs() {
  PEERLINK_TRACK_READ(guard->ssrcs());
}
awaitable<bool> TrackRemote::enabled() {
  PEERLINK_TRACK_READ(guard->enabled);
}
awaitable<bool> TrackRemote::muted() {
  PEERLINK_TRACK_READ(guard->muted);
}
awaitable<track_local::ReadyState> TrackRemote::ready_state() {
  PEERLINK_TRACK_READ(guard->ready_state);
}
awaitable<track_local::MediaTrackCapabilities> TrackRemote::get_capabilities() {
  PEERLINK_TRACK_READ(guard->capabilities);
}
awaitable<track_local::MediaTrackConstraints> TrackRemote::get_constraints() {
  PEERLINK_TRACK_READ(guard->constraints);
}
awaitable<track_local::MediaTrackSettings> TrackRemote::get_settings() {
  PEERLINK_TRACK_READ(guard->settings);
}
awaitable<std::vector<Encoding>> TrackRemote::encodings() {
  PEERLINK_TRACK_READ(guard->encodings);
}
#undef PEERLINK_TRACK_READ

awaitable<void> TrackRemote::set_enabled(bool value) {
  auto guard = co_await track_->lock();
  guard->enabled = value;
}
awaitable<void> TrackRemote::set_muted(bool value) {
  auto guard = co_await track_->lock();
  guard->muted = value;
}
awaitable<void> TrackRemote::stop() {
  auto guard = co_await track_->lock();
  guard->ready_state = track_local::ReadyState::Ended;
}
awaitable<void> TrackRemote::apply_constraints(track_local::MediaTrackConstraints constraints) {
  auto guard = co_await track_->lock();
  guard->constraints = std::move(constraints);
}
awaitable<void> TrackRemote::add_encoding(Encoding encoding) {
  auto guard = co_await track_->lock();
  guard->encodings.push_back(std::move(encoding));
}

awaitable<peer_connection::Result<void>> TrackRemote::write_rtcp(RtcpBatch packets) {
  // Named first: g++ 12 destroys a braced temporary inside co_await twice.
  DriverMessage message =
      peer_connection::driver_message::ReceiverRtcp{receiver_id_, std::move(packets)};
  auto sent = co_await driver_->send(std::move(message));
  if (!sent)
    co_return std::unexpected(
        peer_connection::Error::general(peer_connection::send_error_text(sent.error().message)));
  co_return peer_connection::Result<void>{};
}

awaitable<std::optional<TrackEvent>> TrackRemote::read() {
  auto guard = co_await events_->lock();
  if (!*guard) co_return std::nullopt;
  co_return co_await (*guard)->recv();
}

}  // namespace peerlink::media_stream::track_remote
