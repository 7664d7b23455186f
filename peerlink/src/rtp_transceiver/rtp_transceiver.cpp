/*
 * Gives the application a handle on one media section and joins the core's state with the sender
 * and receiver objects. Direction, mid, codec preferences and stopping are forwarded to the core
 * under its lock, with directions translated to and from their SDP form. The sender and receiver
 * sit in slots with locks of their own, taken after the core lock has been released. Putting a
 * sender in its slot also binds its track to the connection and opens the track's RTCP queue. A
 * remote track arrives through attach_remote_track, which creates the transceiver object if needed
 * and fills the receiver slot.
 */
#include <peerlink/rtp_transceiver/rtp_transceiver.hpp>

#include <fmt/format.h>
#include <peerlink/log.hpp>
#include <peerlink/rtp_transceiver/rtp_receiver.hpp>
#include <peerlink/rtp_transceiver/rtp_sender.hpp>

#include "rtp_transceiver/checks.hpp"

namespace peerlink::rtp_transceiver {

namespace pm = runtime::primitives;
using boost::asio::awaitable;
using peer_connection::ErrorKind;
using peer_connection::fail;

std::string_view to_string(RtpTransceiverDirection d) {
  switch (d) {
    case RtpTransceiverDirection::Sendrecv:
      return "sendrecv";
    case RtpTransceiverDirection::Sendonly:
      return "sendonly";
    case RtpTransceiverDirection::Recvonly:
      return "recvonly";
    case RtpTransceiverDirection::Inactive:
      return "inactive";
    case RtpTransceiverDirection::Unspecified:
      break;
  }
  // Unspecified and values outside the enumeration both end here.
  return "Unspecified";
}

bool sends(RtpTransceiverDirection d) {
  return d == RtpTransceiverDirection::Sendrecv || d == RtpTransceiverDirection::Sendonly;
}
bool receives(RtpTransceiverDirection d) {
  return d == RtpTransceiverDirection::Sendrecv || d == RtpTransceiverDirection::Recvonly;
}

// A value outside the four SDP directions becomes Unspecified, which neither sends nor receives.
RtpTransceiverDirection from_sdp(proto::sdp::Direction d) {
  switch (d) {
    case proto::sdp::Direction::SendRecv:
      return RtpTransceiverDirection::Sendrecv;
    case proto::sdp::Direction::SendOnly:
      return RtpTransceiverDirection::Sendonly;
    case proto::sdp::Direction::RecvOnly:
      return RtpTransceiverDirection::Recvonly;
    case proto::sdp::Direction::Inactive:
      return RtpTransceiverDirection::Inactive;
  }
  return RtpTransceiverDirection::Unspecified;
}

// SDP has no counterpart for Unspecified, so it falls to the default and becomes SendRecv. The
// round trip is therefore not exact: Unspecified comes back as Sendrecv.
proto::sdp::Direction to_sdp(RtpTransceiverDirection d) {
  switch (d) {
    case RtpTransceiverDirection::Sendonly:
      return proto::sdp::Direction::SendOnly;
    case RtpTransceiverDirection::Recvonly:
      return proto::sdp::Direction::RecvOnly;
    case RtpTransceiverDirection::Inactive:
      return proto::sdp::Direction::Inactive;
    default:
      return proto::sdp::Direction::SendRecv;
  }
}

namespace detail {

// The range test comes first so that the core is not asked about an index it lacks. The direction
// is the wanted one, not the negotiated one, so a sender exists before negotiation and disappears
// once the direction is set to Recvonly.
bool sender_exists(const peer_connection::Core& core, std::size_t index) {
  if (index >= core.transceiver_count()) return false;
  auto d = core.direction(index);
  return d && sends(from_sdp(*d)) && core.sender_track(index).has_value();
}

// Unlike a sender, a receiver needs no track in the core: the wanted direction alone decides.
bool receiver_exists(const peer_connection::Core& core, std::size_t index) {
  if (index >= core.transceiver_count()) return false;
  auto d = core.direction(index);
  return d && receives(from_sdp(*d));
}

}  // namespace detail

std::shared_ptr<RtpTransceiver> RtpTransceiver::create(
    std::weak_ptr<peer_connection::PeerConnectionShared> connection, std::size_t index) {
  return std::shared_ptr<RtpTransceiver>(new RtpTransceiver(std::move(connection), index));
}

// Both slots start with a null pointer, so sender() and receiver() succeed with null until
// something is set.
RtpTransceiver::RtpTransceiver(std::weak_ptr<peer_connection::PeerConnectionShared> connection,
                               std::size_t index)
    : connection_(std::move(connection)),
      sender_(std::make_shared<pm::Mutex<std::shared_ptr<RtpSender>>>()),
      receiver_(std::make_shared<pm::Mutex<std::shared_ptr<RtpReceiver>>>()),
      index_(index) {}

// The common first steps: the connection, its core locked, the section there.
#define PEERLINK_SECTION(shared, core)                         \
  auto shared = connection_.lock();                            \
  if (!shared) co_return fail(ErrorKind::ErrConnectionClosed); \
  auto core = co_await shared->core.lock();                    \
  if (index_ >= core->transceiver_count()) co_return fail(ErrorKind::ErrRtpTransceiverNotExisted)

awaitable<Result<std::optional<std::string>>> RtpTransceiver::mid() {
  PEERLINK_SECTION(shared, core);
  co_return core->mid(index_);
}

// The braces end the scope of the core lock before the slot lock is awaited, so the two are not
// held together. The section is checked first, and a null sender is a success.
awaitable<Result<std::shared_ptr<RtpSender>>> RtpTransceiver::sender() {
  { PEERLINK_SECTION(shared, core); }
  auto slot = co_await sender_->lock();
  co_return *slot;
}

awaitable<Result<std::shared_ptr<RtpReceiver>>> RtpTransceiver::receiver() {
  { PEERLINK_SECTION(shared, core); }
  auto slot = co_await receiver_->lock();
  co_return *slot;
}

awaitable<Result<RtpTransceiverDirection>> RtpTransceiver::direction() {
  PEERLINK_SECTION(shared, core);
  // The dereference relies on the range check in the macro, made under the same lock.
  co_return from_sdp(*core->direction(index_));
}

awaitable<Result<void>> RtpTransceiver::set_direction(RtpTransceiverDirection direction) {
  PEERLINK_SECTION(shared, core);
  const auto old = from_sdp(*core->direction(index_));
  // Setting the direction it already has returns early, without a trace line or a call to the
  // core.
  if (old == direction) co_return Result<void>{};
  log::trace("peerlink::rtp_transceiver",
             fmt::format("Changing direction of transceiver from {} to {}", to_string(old),
                         to_string(direction)));
  co_return core->set_direction(index_, to_sdp(direction));
}

awaitable<Result<RtpTransceiverDirection>> RtpTransceiver::current_direction() {
  PEERLINK_SECTION(shared, core);
  // There are two layers: the outer value is there because the index is valid, and the inner one
  // is empty while no direction is current, which is reported as Unspecified.
  auto current = *core->current_direction(index_);
  co_return current ? from_sdp(*current) : RtpTransceiverDirection::Unspecified;
}

awaitable<Result<void>> RtpTransceiver::stop() {
  PEERLINK_SECTION(shared, core);
  co_return core->stop_transceiver(index_);
}

awaitable<Result<void>> RtpTransceiver::set_codec_preferences(
    std::vector<RtpCodecParameters> codecs) {
  PEERLINK_SECTION(shared, core);
  co_return core->set_codec_preferences(index_, std::move(codecs));
}
#undef PEERLINK_SECTION

// Replaces the sender, or removes it when next is null. The old track is released before the new
// one is bound, and the slot stays locked throughout, so concurrent calls run one after the other
// and sender() does not see a half-made change.
awaitable<Result<void>> RtpTransceiver::set_sender(std::shared_ptr<RtpSender> next) {
  auto shared = connection_.lock();
  if (!shared) co_return fail(ErrorKind::ErrConnectionClosed);
  std::optional<RtpSendParameters> parameters;
  if (next) {
    // Asked before the slot is touched, so a new sender that the core does not recognise fails
    // here and leaves the old one bound. The core lock this call takes is free again before the
    // slot lock is taken.
    auto p = co_await next->get_parameters();
    if (!p) co_return std::unexpected(p.error());
    parameters = std::move(*p);
  }
  auto slot = co_await sender_->lock();
  // Moving out of the slot leaves it null, so a first call with no old sender skips this block.
  if (auto old = std::move(*slot)) {
    const std::string id = co_await old->track()->id();
    {
      auto map = co_await shared->local_track_queues.lock();
      // The old queue goes before the new one is added. If both senders use the same track id, the
      // reverse order would erase the new entry.
      map->erase(id);
    }
    co_await old->track()->unbind();
  }
  *slot = nullptr;
  if (next) {
    const std::string id = co_await next->track()->id();
    // The sending end goes into the connection's map under the track id, and the receiving end
    // goes to the track.
    auto [tx, rx] = pm::channel<media_stream::track_local::RtcpBatch>(
        media_stream::track_local::RTCP_QUEUE_CAPACITY);
    {
      auto map = co_await shared->local_track_queues.lock();
      // After the connection has closed no entry is added. The sending end is then dropped with
      // this block, and the track is still bound.
      if (!shared->closed.load(std::memory_order_acquire)) map->insert_or_assign(id, std::move(tx));
    }
    // The binding carries the header extensions and codecs read at the start, not values read
    // again here.
    media_stream::track_local::TrackBinding binding{
        {parameters->header_extensions, parameters->codecs}, shared->driver_sender, next->id()};
    co_await next->track()->bind(std::move(binding), std::move(rx));
    *slot = std::move(next);
  }
  co_return Result<void>{};
}

awaitable<void> RtpTransceiver::set_receiver(std::shared_ptr<RtpReceiver> receiver) {
  auto slot = co_await receiver_->lock();
  *slot = std::move(receiver);
}

}  // namespace peerlink::rtp_transceiver

namespace peerlink::peer_connection {

// Several tracks may arrive for one index: they share the transceiver object, and the latest
// receiver replaces the one before it.
boost::asio::awaitable<void> Types::attach_remote_track(
    std::shared_ptr<PeerConnectionShared> shared, RTCRtpReceiverId id,
    std::shared_ptr<media_stream::track_remote::TrackRemote> track) {
  std::shared_ptr<rtp_transceiver::RtpTransceiver> transceiver;
  {
    auto map = co_await shared->transceiver_objects.lock();
    // The lookup inserts a null entry for a new index, filled on the next line under the same
    // lock, so two arrivals cannot create two transceivers.
    auto& slot = (*map)[id.index];
    if (!slot) slot = rtp_transceiver::RtpTransceiver::create(shared, id.index);
    transceiver = slot;
  }
  auto receiver = rtp_transceiver::RtpReceiver::create(shared, std::move(track), id);
  // Runs after the map lock is gone, as the local copy keeps the transceiver alive.
  co_await transceiver->set_receiver(std::move(receiver));
}

}  // namespace peerlink::peer_connection
