// The sending side of a media section, bound to one local track.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <peerlink/peer_connection/transport_objects.hpp>
#include <peerlink/rtp_transceiver/rtp_transceiver.hpp>

namespace peerlink::rtp_transceiver {

using media_stream::track_local::MediaKind;
using media_stream::track_local::TrackLocal;

struct RtpCapabilities {
  std::vector<RtpCodecCapability> codecs;
  std::vector<RtpHeaderExtensionParameters> header_extensions;
};

using peer_connection::RtpEncodingParameters;
using peer_connection::RtpSendParameters;

class RtpSender {
 public:
  static std::shared_ptr<RtpSender> create(
      std::weak_ptr<peer_connection::PeerConnectionShared> connection,
      std::shared_ptr<TrackLocal> track, peer_connection::RTCRtpSenderId id);

  peer_connection::RTCRtpSenderId id() const { return id_; }
  const std::shared_ptr<TrackLocal>& track() const { return track_; }
  boost::asio::awaitable<Result<std::optional<RtpCapabilities>>> get_capabilities(MediaKind kind);
  boost::asio::awaitable<Result<void>> set_parameters(RtpSendParameters parameters,
                                                      std::uint8_t options = 0);
  boost::asio::awaitable<Result<RtpSendParameters>> get_parameters();
  // The section sends the new track's description; this handle's own track, its
  // binding and RTCP queue are left as they are.
  boost::asio::awaitable<Result<void>> replace_track(std::shared_ptr<TrackLocal> track);
  boost::asio::awaitable<Result<void>> set_streams(std::vector<std::string> stream_ids);
  boost::asio::awaitable<Result<peer_connection::StatsReport>> get_stats(proto::Instant now);
  // None while the section has no mid.
  boost::asio::awaitable<Result<std::shared_ptr<peer_connection::DtlsTransport>>> transport();

 private:
  RtpSender(std::weak_ptr<peer_connection::PeerConnectionShared> connection,
            std::shared_ptr<TrackLocal> track, peer_connection::RTCRtpSenderId id)
      : connection_(std::move(connection)), track_(std::move(track)), id_(id) {}

  std::weak_ptr<peer_connection::PeerConnectionShared> connection_;
  std::shared_ptr<TrackLocal> track_;
  peer_connection::RTCRtpSenderId id_;
};

}  // namespace peerlink::rtp_transceiver
