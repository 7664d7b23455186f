// Where a link's RTP packets go: a track, written without waiting.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <peerlink/media_stream/track_local/static_rtp.hpp>
#include <peerlink/proto/rtp.hpp>

#include "stream/transport/link_event.hpp"

namespace zarnu::stream::transport {

class RtpOut {
 public:
  virtual ~RtpOut() = default;
  // Ok also when the packet was dropped on the way (no connection yet, a full queue); an
  // error means the track takes nothing more.
  virtual std::expected<void, std::string> write(peerlink::proto::rtp::Packet packet) = 0;
  // Packets dropped so far because the connection's driver queue was full.
  virtual std::uint64_t dropped() const { return 0; }
};

// The track's writer that never waits. "track is not binding yet" and "driver queue is full"
// drop the packet and count as written; any other failure is the error. The full queue's
// drops are counted: the first logs a warning, and the writer's end logs the count. `what`
// names the track in those lines ("video", "sound"). Safe from any thread, one write at a
// time.
std::shared_ptr<RtpOut> track_out(
    std::shared_ptr<peerlink::media_stream::track_local::static_rtp::TrackLocalStaticRTP> track,
    UserId viewer, std::string what);

}  // namespace zarnu::stream::transport
