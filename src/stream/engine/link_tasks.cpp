/*
 * Turns what one viewer's link reports into events for the engine: requests for a new picture, and
 * a bitrate once a second. Two looping coroutines share the StreamLink. The RTCP reader notes
 * keyframe needs on it, and the rate loop multiplies the share, loss factor and estimate it gets
 * from the link into one rate. Both stop when the link is dead or when the event sender returns
 * false, so whoever drops a viewer has to mark its link dead.
 */
#include "stream/engine/link_tasks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "stream/chain/transport.hpp"
#include "stream/pipeline/pipeline.hpp"

namespace zarnu::stream::engine {

namespace asio = ::boost::asio;
namespace rtcp = peerlink::proto::rtcp;
using transport::UserId;
using transport::ViewerLinkEvent;

namespace {

// While the track has no connection yet its RTCP reads end at once; look again after this.
constexpr auto UNBOUND_RETRY = std::chrono::milliseconds(200);

// as_tuple turns a cancelled wait into a value, ignored here, instead of an exception.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Casting a double outside the uint32 range is undefined, hence the tests first. The negated one
// sends NaN, zero and negatives to 0; 5e9 gives 4294967295 and 1999.9 is cut to 1999.
std::uint32_t clamp_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

}  // namespace

bool asks_for_keyframe(const peerlink::interceptor::RtcpCompound& packets) {
  return std::ranges::any_of(packets, [](const rtcp::Packet& p) {
    return std::holds_alternative<rtcp::PictureLossIndication>(p) ||
           std::holds_alternative<rtcp::FullIntraRequest>(p);
  });
}

asio::awaitable<void> watch_keyframe_requests(
    std::shared_ptr<peerlink::media_stream::track_local::static_rtp::TrackLocalStaticRTP> track,
    std::shared_ptr<transport::StreamLink> link, transport::LinkEventSender events) {
  while (!link->dead()) {
    auto reading = track->read_rtcp();
    std::optional<peerlink::interceptor::RtcpCompound> packets = co_await std::move(reading);
    if (!packets) {
      auto waiting = sleep_for(UNBOUND_RETRY);
      co_await std::move(waiting);
      continue;
    }
    if (!asks_for_keyframe(*packets)) continue;
    // Noted once per set, so two loss indications in one compound count as one need, and before
    // the event, so the link is up to date when the engine handles it.
    link->note_keyframe_need();
    if (!events(ViewerLinkEvent{link->viewer(), transport::link_event::KeyframeNeeded{}}))
      co_return;
  }
}

RateReading read_viewer_rate(transport::StreamLink& link, transport::Instant now) {
  RateReading r;
  const transport::StepView step = link.step_up(now);
  r.stepped_up = step.stepped_up;
  r.share = step.share;
  r.requests_10s = step.needs_in_window;
  r.keyframes_10s = step.keyframes_in_window;
  r.media_share = chain::loss_factor(link.loss());
  // A share of 0.5, a media share of 0.75 and an estimate of 4,000,000 give 1,500,000 bit/s. A
  // zero or non-finite product leaves the rate empty, and run_viewer_rate then sends no event.
  const double rate = static_cast<double>(r.share) * r.media_share * link.estimate();
  if (std::isfinite(rate) && rate > 0) r.rate = clamp_u32(rate);
  return r;
}

asio::awaitable<void> run_viewer_rate(std::shared_ptr<transport::StreamLink> link,
                                      transport::LinkEventSender events) {
  const UserId viewer = link->viewer();
  for (std::uint64_t ticks = 1;; ++ticks) {
    if (link->dead()) co_return;
    const RateReading r = read_viewer_rate(*link, std::chrono::steady_clock::now());
    if (r.stepped_up)
      log::info(pipeline::TARGET, "stream viewer step back up: no keyframe request for a while",
                {{"viewer", viewer.value}, {"share", r.share}});
    if (ticks % 10 == 0)
      log::info(pipeline::TARGET, "stream viewer rate",
                {{"viewer", viewer.value},
                 {"estimate_kbps", clamp_u32(link->estimate() / 1000.0)},
                 {"share", r.share},
                 {"media_share", r.media_share},
                 {"requests_10s", r.requests_10s},
                 {"keyframes_10s", r.keyframes_10s}});
    if (r.rate && !events(ViewerLinkEvent{viewer, transport::link_event::Rate{*r.rate}})) co_return;
    auto waiting = sleep_for(std::chrono::seconds(1));
    co_await std::move(waiting);
  }
}

}  // namespace zarnu::stream::engine
