/*
 * Serves the application's view of one receiving section by reading the connection's core. The
 * handle keeps a weak pointer and an index, so it does not keep the connection alive, and each
 * call starts with the same steps: reach the connection, lock the core, check that the section
 * still receives. The lock is then held until the call returns, which keeps that check true while
 * the core is read.
 */
#include <peerlink/rtp_transceiver/rtp_receiver.hpp>

#include "rtp_transceiver/checks.hpp"

namespace peerlink::rtp_transceiver {

using boost::asio::awaitable;
using peer_connection::ErrorKind;
using peer_connection::fail;

namespace detail {
// The definition is in rtp_sender.cpp, so a change of signature must be made in both places.
std::optional<RtpCapabilities> capabilities(const peer_connection::Core& core, std::size_t index,
                                            MediaKind kind);
}

std::shared_ptr<RtpReceiver> RtpReceiver::create(
    std::weak_ptr<peer_connection::PeerConnectionShared> connection,
    std::shared_ptr<TrackRemote> track, peer_connection::RTCRtpReceiverId id) {
  return std::shared_ptr<RtpReceiver>(new RtpReceiver(std::move(connection), std::move(track), id));
}

// Declares shared and core in the calling coroutine, so both live until it returns. A closed
// connection is reported before a missing receiver. The last statement has no semicolon because
// the caller writes it.
#define PEERLINK_RECEIVER(shared, core)                        \
  auto shared = connection_.lock();                            \
  if (!shared) co_return fail(ErrorKind::ErrConnectionClosed); \
  auto core = co_await shared->core.lock();                    \
  if (!detail::receiver_exists(*core, id_.index))              \
  co_return fail(ErrorKind::ErrRtpReceiverNotExisted)

awaitable<Result<std::optional<RtpCapabilities>>> RtpReceiver::get_capabilities(MediaKind kind) {
  PEERLINK_RECEIVER(shared, core);
  co_return detail::capabilities(*core, id_.index, kind);
}

awaitable<Result<RtpReceiveParameters>> RtpReceiver::get_parameters() {
  PEERLINK_RECEIVER(shared, core);
  RtpReceiveParameters p;
  // The dereferences rely on the check just made that the index names an existing section.
  p.codecs = *core->negotiated_codecs(id_.index);
  p.header_extensions = *core->negotiated_extensions(id_.index);
  co_return p;
}

awaitable<Result<std::vector<RtpSource>>> RtpReceiver::get_contributing_sources() {
  PEERLINK_RECEIVER(shared, core);
  co_return std::vector<RtpSource>{};
}

awaitable<Result<std::vector<RtpSource>>> RtpReceiver::get_synchronization_sources() {
  PEERLINK_RECEIVER(shared, core);
  std::vector<RtpSource> out;
  if (auto encodings = core->receive_encodings(id_.index))
    for (const auto& e : *encodings)
      if (e.ssrc) out.push_back({*e.ssrc});
  co_return out;
}

awaitable<Result<peer_connection::StatsReport>> RtpReceiver::get_stats(proto::Instant now) {
  PEERLINK_RECEIVER(shared, core);
  co_return core->get_stats(now);
}
awaitable<Result<std::shared_ptr<peer_connection::DtlsTransport>>> RtpReceiver::transport() {
  PEERLINK_RECEIVER(shared, core);
  // A section without a mid yields a successful null pointer, so callers must test the pointer as
  // well as the result.
  if (!core->mid(id_.index)) co_return nullptr;
  co_return std::make_shared<peer_connection::DtlsTransport>(
      peer_connection::TransportOwner::Receiver, id_.index, shared);
}
#undef PEERLINK_RECEIVER

}  // namespace peerlink::rtp_transceiver
