// One media stream the peer sends: its record, the events the driver queues for it (the
// stream's opening, its RTP and RTCP, its end) and the way back for RTCP feedback.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include <peerlink/media_stream/track_local.hpp>
#include <peerlink/peer_connection/events.hpp>

namespace peerlink::media_stream::track_remote {

using track_local::Encoding;
using track_local::MediaKind;
using track_local::RtcpBatch;
using track_local::TrackRecord;

// Events a remote track's queue holds.
inline constexpr std::size_t EVENT_QUEUE_CAPACITY = 256;

namespace track_event {
struct OnOpen {
  peer_connection::RTCTrackEventInit init;
};
struct OnError {};
struct OnEnding {};
struct OnEnded {};
struct OnMute {};
struct OnUnmute {};
struct OnRtpPacket {
  proto::rtp::Packet packet;
};
struct OnRtcpPacket {
  RtcpBatch packets;
};
}  // namespace track_event

using TrackEvent = std::variant<track_event::OnOpen, track_event::OnError, track_event::OnEnding,
                                track_event::OnEnded, track_event::OnMute, track_event::OnUnmute,
                                track_event::OnRtpPacket, track_event::OnRtcpPacket>;

class TrackRemote {
 public:
  // The driver makes one per started stream, with the sending end of `events` kept in
  // the connection's remote-track map.
  static std::shared_ptr<TrackRemote> create(
      TrackRecord record, runtime::primitives::Sender<peer_connection::DriverMessage> driver,
      runtime::primitives::Receiver<TrackEvent> events,
      peer_connection::RTCRtpReceiverId receiver_id);

  boost::asio::awaitable<std::string> stream_id();
  boost::asio::awaitable<std::string> id();
  boost::asio::awaitable<std::string> label();
  boost::asio::awaitable<MediaKind> kind();
  boost::asio::awaitable<std::optional<std::string>> rid(std::uint32_t ssrc);
  boost::asio::awaitable<std::optional<peer_connection::RtpCodecCapability>> codec(
      std::uint32_t ssrc);
  boost::asio::awaitable<std::vector<std::uint32_t>> ssrcs();
  boost::asio::awaitable<bool> enabled();
  boost::asio::awaitable<void> set_enabled(bool value);
  boost::asio::awaitable<bool> muted();
  boost::asio::awaitable<void> set_muted(bool value);
  boost::asio::awaitable<track_local::ReadyState> ready_state();
  boost::asio::awaitable<void> stop();
  boost::asio::awaitable<track_local::MediaTrackCapabilities> get_capabilities();
  boost::asio::awaitable<track_local::MediaTrackConstraints> get_constraints();
  boost::asio::awaitable<track_local::MediaTrackSettings> get_settings();
  boost::asio::awaitable<void> apply_constraints(track_local::MediaTrackConstraints constraints);
  boost::asio::awaitable<std::vector<Encoding>> encodings();
  boost::asio::awaitable<void> add_encoding(Encoding encoding);

  // ReceiverRtcp on the driver channel, waiting while it is full; the SendError text
  // once the driver has ended. Takes no lock.
  boost::asio::awaitable<peer_connection::Result<void>> write_rtcp(RtcpBatch packets);
  // The next event, waiting for one; none once the queue has ended and is empty. One
  // reader at a time: a second read waits for the first.
  boost::asio::awaitable<std::optional<TrackEvent>> read();

  peer_connection::RTCRtpReceiverId receiver_id() const { return receiver_id_; }

 private:
  TrackRemote() = default;

  std::shared_ptr<runtime::primitives::Mutex<TrackRecord>> track_;
  std::optional<runtime::primitives::Sender<peer_connection::DriverMessage>> driver_;
  std::shared_ptr<
      runtime::primitives::Mutex<std::optional<runtime::primitives::Receiver<TrackEvent>>>>
      events_;
  peer_connection::RTCRtpReceiverId receiver_id_;
};

}  // namespace peerlink::media_stream::track_remote
