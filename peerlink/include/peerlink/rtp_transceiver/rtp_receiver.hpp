// The receiving side of a media section, delivered with its remote track.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <peerlink/rtp_transceiver/rtp_sender.hpp>

namespace peerlink::rtp_transceiver {

using media_stream::track_remote::TrackRemote;

struct RtpReceiveParameters {
  std::vector<RtpHeaderExtensionParameters> header_extensions;
  std::vector<RtpCodecParameters> codecs;
};

struct RtpSource {
  std::uint32_t source = 0;
  bool operator==(const RtpSource&) const = default;
};

class RtpReceiver {
 public:
  static std::shared_ptr<RtpReceiver> create(
      std::weak_ptr<peer_connection::PeerConnectionShared> connection,
      std::shared_ptr<TrackRemote> track, peer_connection::RTCRtpReceiverId id);

  peer_connection::RTCRtpReceiverId id() const { return id_; }
  const std::shared_ptr<TrackRemote>& track() const { return track_; }
  boost::asio::awaitable<Result<std::optional<RtpCapabilities>>> get_capabilities(MediaKind kind);
  boost::asio::awaitable<Result<RtpReceiveParameters>> get_parameters();
  boost::asio::awaitable<Result<std::vector<RtpSource>>> get_contributing_sources();
  boost::asio::awaitable<Result<std::vector<RtpSource>>> get_synchronization_sources();
  boost::asio::awaitable<Result<peer_connection::StatsReport>> get_stats(proto::Instant now);
  // None while the section has no mid.
  boost::asio::awaitable<Result<std::shared_ptr<peer_connection::DtlsTransport>>> transport();

 private:
  RtpReceiver(std::weak_ptr<peer_connection::PeerConnectionShared> connection,
              std::shared_ptr<TrackRemote> track, peer_connection::RTCRtpReceiverId id)
      : connection_(std::move(connection)), track_(std::move(track)), id_(id) {}

  std::weak_ptr<peer_connection::PeerConnectionShared> connection_;
  std::shared_ptr<TrackRemote> track_;
  peer_connection::RTCRtpReceiverId id_;
};

}  // namespace peerlink::rtp_transceiver
