// The connection's own types, as the shared record, the data-channel handle and the
// driver task are instantiated with them.
//
//   Types::Core               the sans-I/O core (models sctp::DataChannelCore)
//   Types::EventHandler       the owner's PeerConnectionEventHandler
//   Types::DriverMessage      what the API side posts to the driver
//   Types::Transceiver        rtp_transceiver::RtpTransceiver, one per core index
//   Types::DataChannelMessage sctp::RTCDataChannelMessage (a channel's inbound queue)
//   Types::RemoteTrackEntry   a remote track's event-queue sender and the track
//   Types::LocalTrackRtcp     one batch of RTCP for a local track's queue
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include <peerlink/media_stream/track_local.hpp>
#include <peerlink/media_stream/track_remote/track_remote.hpp>
#include <peerlink/peer_connection/core.hpp>
#include <peerlink/peer_connection/driver_message.hpp>
#include <peerlink/peer_connection/event_handler.hpp>
#include <peerlink/runtime/peer_connection_shared.hpp>
#include <peerlink/runtime/primitives.hpp>
#include <peerlink/sctp/data_channel_entry.hpp>

namespace peerlink::rtp_transceiver {
class RtpTransceiver;
}

namespace peerlink::peer_connection {

// What the remote track-queue map holds per track id.
struct RemoteTrackEntry {
  runtime::primitives::Sender<media_stream::track_remote::TrackEvent> events;
  std::shared_ptr<media_stream::track_remote::TrackRemote> track;
};

struct Types {
  using Core = peer_connection::Core;
  using EventHandler = PeerConnectionEventHandler;
  using DriverMessage = peer_connection::DriverMessage;
  using Transceiver = rtp_transceiver::RtpTransceiver;
  using DataChannelMessage = sctp::RTCDataChannelMessage;
  using RemoteTrackEntry = peer_connection::RemoteTrackEntry;
  using LocalTrackRtcp = media_stream::track_local::RtcpBatch;
  static DriverMessage write_notify() { return driver_message::WriteNotify{}; }
  static DriverMessage close() { return driver_message::Close{}; }
  // The driver's, when a remote track starts: the section's transceiver object (made when
  // missing) gets a receiver for the track.
  static boost::asio::awaitable<void> attach_remote_track(
      std::shared_ptr<runtime::PeerConnectionShared<Types>> shared, RTCRtpReceiverId id,
      std::shared_ptr<media_stream::track_remote::TrackRemote> track);
};

using PeerConnectionShared = runtime::PeerConnectionShared<Types>;

}  // namespace peerlink::peer_connection
