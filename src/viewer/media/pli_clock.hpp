// The keyframe-request clock of one viewer connection: every finding that the stream needs a
// keyframe ends here, and at most one picture-loss indication a second goes out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <peerlink/proto/rtcp_feedback.hpp>

#include "viewer/media/conn_stats.hpp"

namespace zarnu::viewer::media {

class PliClock {
 public:
  using Now = std::function<Instant()>;
  // Starts sending one PLI on the video track it was made for; not awaited.
  using SendPli = std::function<void()>;

  explicit PliClock(
      std::shared_ptr<ConnStats> stats, Now now = [] { return std::chrono::steady_clock::now(); });

  // The video track's sender; a newer video track replaces an older one.
  void set_track(SendPli send);
  // Asks for a keyframe: absorbed within 1 s of the last request; without a track only the
  // last request moves.
  void request();

  const std::shared_ptr<ConnStats>& stats() const { return stats_; }

 private:
  std::shared_ptr<ConnStats> stats_;
  Now now_;
  std::mutex track_mutex_;
  SendPli track_;
  std::mutex last_mutex_;
  std::optional<Instant> last_;
};

// The PLI for a track with these SSRCs (sender 0, media the first); absent without one.
std::optional<peerlink::proto::rtcp::PictureLossIndication> pli_for(
    std::span<const std::uint32_t> ssrcs);

// The window's slower rhythm while it waits for its first picture.
struct FirstKeyframeState {
  bool waiting_first_picture = true;
  std::shared_ptr<PliClock> pli;  // once the connection has answered
  std::optional<Instant> last_request;
};

// 2.5 s; 1 s with ZARNU_NO_FIRST_KEYFRAME_HOLD exactly "1" (read once per process).
Duration first_keyframe_interval();
Duration first_keyframe_interval(bool no_first_keyframe_hold);

// While waiting for the first picture with a clock: at most one request per interval.
void request_first_keyframe(FirstKeyframeState& window, Instant now,
                            Duration interval = first_keyframe_interval());

}  // namespace zarnu::viewer::media
