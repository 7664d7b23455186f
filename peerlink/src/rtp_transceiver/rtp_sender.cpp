/*
 * Lets the application read and change one sending section through the connection's core. Each
 * call turns the weak connection pointer into a strong one, locks the core and checks that the
 * section still has a sender, then forwards to the core by index while the lock is held. Changes
 * to parameters, track and streams are made in the core, whose result is returned as it is. The
 * capability lookup here also serves the receiver handle.
 */
#include <peerlink/rtp_transceiver/rtp_sender.hpp>

#include "rtp_transceiver/checks.hpp"

namespace peerlink::rtp_transceiver {

using boost::asio::awaitable;
using peer_connection::ErrorKind;
using peer_connection::fail;

std::shared_ptr<RtpSender> RtpSender::create(
    std::weak_ptr<peer_connection::PeerConnectionShared> connection,
    std::shared_ptr<TrackLocal> track, peer_connection::RTCRtpSenderId id) {
  return std::shared_ptr<RtpSender>(new RtpSender(std::move(connection), std::move(track), id));
}

namespace detail {

// The caller holds the core lock. The codecs and header extensions are those the media engine has
// for the kind of the section at this index. An Unspecified request or an index without a kind
// gives no value, which callers return as a success.
std::optional<RtpCapabilities> capabilities(const peer_connection::Core& core, std::size_t index,
                                            MediaKind kind) {
  if (kind == MediaKind::Unspecified) return std::nullopt;
  auto section = core.kind(index);
  if (!section) return std::nullopt;
  RtpCapabilities caps;
  const auto& engine = static_cast<const peer_connection::MediaEngine&>(core.media_engine());
  for (auto& c : engine.codecs(*section)) caps.codecs.push_back(c.capability);
  caps.header_extensions = engine.header_extensions(*section);
  return caps;
}

}  // namespace detail

// Leaves shared and core in scope, so the lock covers the rest of the calling coroutine. It can be
// used only where co_return of a failed Result is valid.
#define PEERLINK_SENDER(shared, core)                          \
  auto shared = connection_.lock();                            \
  if (!shared) co_return fail(ErrorKind::ErrConnectionClosed); \
  auto core = co_await shared->core.lock();                    \
  if (!detail::sender_exists(*core, id_.index)) co_return fail(ErrorKind::ErrRtpSenderNotExisted)

awaitable<Result<std::optional<RtpCapabilities>>> RtpSender::get_capabilities(MediaKind kind) {
  PEERLINK_SENDER(shared, core);
  co_return detail::capabilities(*core, id_.index, kind);
}

// The second argument is unnamed and has no effect.
awaitable<Result<void>> RtpSender::set_parameters(RtpSendParameters parameters, std::uint8_t) {
  PEERLINK_SENDER(shared, core);
  co_return core->set_send_parameters(id_.index, std::move(parameters));
}

awaitable<Result<RtpSendParameters>> RtpSender::get_parameters() {
  PEERLINK_SENDER(shared, core);
  co_return core->send_parameters(id_.index);
}

// The track must not be null, as it is read without a test. The handle awaits the track's snapshot
// while it holds the core lock, so code that holds a track's lock must not wait for the core, or
// the two could block each other.
awaitable<Result<void>> RtpSender::replace_track(std::shared_ptr<TrackLocal> track) {
  PEERLINK_SENDER(shared, core);
  // Core lock, then the track's own: the track describes itself under both.
  const auto record = co_await track->snapshot();
  const auto ssrcs = record.ssrcs();
  // The core gets a plain description of the track instead of the track itself. A kind other than
  // Video is passed as Audio. Of several SSRCs the first is taken, so 1111 and 2222 give 1111, and
  // a track with none gives 0.
  peer_connection::SenderTrack next{record.stream_id, record.id,
                                    record.kind == MediaKind::Video
                                        ? peer_connection::CodecKind::Video
                                        : peer_connection::CodecKind::Audio,
                                    ssrcs.empty() ? 0u : ssrcs.front()};
  co_return core->replace_sender_track(id_.index, std::move(next));
}

awaitable<Result<void>> RtpSender::set_streams(std::vector<std::string> stream_ids) {
  PEERLINK_SENDER(shared, core);
  co_return core->set_sender_streams(id_.index, std::move(stream_ids));
}

awaitable<Result<peer_connection::StatsReport>> RtpSender::get_stats(proto::Instant now) {
  PEERLINK_SENDER(shared, core);
  co_return core->get_stats(now);
}
awaitable<Result<std::shared_ptr<peer_connection::DtlsTransport>>> RtpSender::transport() {
  PEERLINK_SENDER(shared, core);
  // Without a mid there is no transport to show yet, which is a null pointer and not an error.
  if (!core->mid(id_.index)) co_return nullptr;
  // The new handle gets the strong connection pointer and the Sender kind, so its later queries
  // repeat the sender check.
  co_return std::make_shared<peer_connection::DtlsTransport>(
      peer_connection::TransportOwner::Sender, id_.index, shared);
}
#undef PEERLINK_SENDER

}  // namespace peerlink::rtp_transceiver
