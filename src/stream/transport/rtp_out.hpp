// Where a link's RTP packets go: a track, written without waiting.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <peerlink/media_stream/track_local/static_rtp.hpp>
#include <peerlink/proto/rtp.hpp>

namespace zarnu::stream::transport {

class RtpOut {
 public:
  virtual ~RtpOut() = default;
  // Ok also when the packet was dropped on the way (no connection yet, a full queue); an
  // error means the track takes nothing more.
  virtual std::expected<void, std::string> write(peerlink::proto::rtp::Packet packet) = 0;
};

// The track's writer that never waits. "track is not binding yet" and "driver queue is full"
// drop the packet and count as written; any other failure is the error. Safe from any
// thread, one write at a time.
std::shared_ptr<RtpOut> track_out(
    std::shared_ptr<peerlink::media_stream::track_local::static_rtp::TrackLocalStaticRTP> track);

}  // namespace zarnu::stream::transport
