/*
 * Hands RTP packets to a local track one at a time under a mutex and sorts failures by their error
 * text. Two known texts lose the packet but still report success; any other text goes back to the
 * caller as the error. The drop count sits in an atomic, so reading it needs no lock.
 */
#include "stream/transport/rtp_out.hpp"

#include <atomic>
#include <mutex>
#include <string_view>

#include "log/log.hpp"
#include "stream/transport/clock.hpp"

namespace zarnu::stream::transport {

namespace {

using peerlink::media_stream::track_local::static_rtp::RtpWriter;
using peerlink::media_stream::track_local::static_rtp::TrackLocalStaticRTP;

// Both texts must equal the library's whole message: with any other wording the same drop would
// come back as an error.
constexpr std::string_view NOT_BOUND = "track is not binding yet";
constexpr std::string_view QUEUE_FULL = "driver queue is full";

class TrackOut final : public RtpOut {
 public:
  TrackOut(std::shared_ptr<TrackLocalStaticRTP> track, UserId viewer, std::string what)
      : track_(std::move(track)),
        writer_(track_->writer()),
        viewer_(viewer),
        what_(std::move(what)) {}

  ~TrackOut() override {
    if (const std::uint64_t n = dropped(); n > 0)
      log::info(TARGET, "stream packets dropped at a full driver queue",
                {{"viewer", viewer_.value}, {"track", what_}, {"dropped", n}});
  }

  std::expected<void, std::string> write(peerlink::proto::rtp::Packet packet) override {
    std::lock_guard lock(mutex_);
    auto written = writer_.try_write_rtp(std::move(packet));
    if (written) return {};
    std::string text = written.error().message();
    if (text == QUEUE_FULL) {
      // fetch_add returns the count before the addition, so the first drop sees 0 and warns; later
      // ones just raise the count.
      if (dropped_.fetch_add(1, std::memory_order_relaxed) == 0)
        log::warn(TARGET, "stream packets dropped: the driver queue is full",
                  {{"viewer", viewer_.value}, {"track", what_}});
      return {};
    }
    if (text == NOT_BOUND) return {};
    return std::unexpected(std::move(text));
  }

  std::uint64_t dropped() const override { return dropped_.load(std::memory_order_relaxed); }

 private:
  // Declared before writer_, which is initialised from it.
  std::shared_ptr<TrackLocalStaticRTP> track_;
  std::mutex mutex_;
  RtpWriter writer_;
  UserId viewer_;
  std::string what_;
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace

std::shared_ptr<RtpOut> track_out(std::shared_ptr<TrackLocalStaticRTP> track, UserId viewer,
                                  std::string what) {
  return std::make_shared<TrackOut>(std::move(track), viewer, std::move(what));
}

}  // namespace zarnu::stream::transport
