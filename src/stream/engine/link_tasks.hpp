// The two tasks of every viewer link on the engine's runtime: the viewer's keyframe
// requests, and its rate once a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include <peerlink/interceptor/interceptor.hpp>
#include <peerlink/media_stream/track_local/static_rtp.hpp>

#include "stream/transport/link_event.hpp"
#include "stream/transport/stream_link.hpp"

namespace zarnu::stream::engine {

// Whether a set of the viewer's RTCP asks for a picture (a picture loss indication or a
// full intra request).
bool asks_for_keyframe(const peerlink::interceptor::RtcpCompound& packets);

// Reads the viewer's RTCP about the picture; each set that asks for a picture notes a
// keyframe need (it may step the viewer's share down) and tells the engine. Ends when the
// link is dead or the engine's queue is gone.
::boost::asio::awaitable<void> watch_keyframe_requests(
    std::shared_ptr<peerlink::media_stream::track_local::static_rtp::TrackLocalStaticRTP> track,
    std::shared_ptr<transport::StreamLink> link, transport::LinkEventSender events);

// One second of the rate task: the share stepped back up after a quiet while, the rate the
// viewer can take; none when there is no usable rate this second.
struct RateReading {
  std::optional<std::uint32_t> rate;  // bit/s
  float share = 1;
  double media_share = 1;
  bool stepped_up = false;
  std::size_t requests_10s = 0;
  std::size_t keyframes_10s = 0;
};
RateReading read_viewer_rate(transport::StreamLink& link, transport::Instant now);

// Once a second (the first at once), until the link is dead or the engine's queue is gone:
// the viewer's rate to the engine, logged every tenth second.
::boost::asio::awaitable<void> run_viewer_rate(std::shared_ptr<transport::StreamLink> link,
                                               transport::LinkEventSender events);

}  // namespace zarnu::stream::engine
