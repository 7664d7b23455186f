#include "stream/transport/rtp_out.hpp"

#include <mutex>
#include <string_view>

namespace zarnu::stream::transport {

namespace {

using peerlink::media_stream::track_local::static_rtp::RtpWriter;
using peerlink::media_stream::track_local::static_rtp::TrackLocalStaticRTP;

constexpr std::string_view NOT_BOUND = "track is not binding yet";
constexpr std::string_view QUEUE_FULL = "driver queue is full";

class TrackOut final : public RtpOut {
 public:
  explicit TrackOut(std::shared_ptr<TrackLocalStaticRTP> track)
      : track_(std::move(track)), writer_(track_->writer()) {}

  std::expected<void, std::string> write(peerlink::proto::rtp::Packet packet) override {
    std::lock_guard lock(mutex_);
    auto written = writer_.try_write_rtp(std::move(packet));
    if (written) return {};
    std::string text = written.error().message();
    if (text == NOT_BOUND || text == QUEUE_FULL) return {};
    return std::unexpected(std::move(text));
  }

 private:
  std::shared_ptr<TrackLocalStaticRTP> track_;
  std::mutex mutex_;
  RtpWriter writer_;
};

}  // namespace

std::shared_ptr<RtpOut> track_out(std::shared_ptr<TrackLocalStaticRTP> track) {
  return std::make_shared<TrackOut>(std::move(track));
}

}  // namespace zarnu::stream::transport
