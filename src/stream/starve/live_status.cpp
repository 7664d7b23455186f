/*
 * Picks the advice text for a verdict's number; the cases repeat the numeric values of
 * VerdictKind, so renumbering that enum means changing them here too.
 */
#include "stream/starve/live_status.hpp"

namespace zarnu::stream::starve {

std::string live_status_text(std::uint8_t kind, std::uint32_t fps) {
  const std::string n = std::to_string(fps);
  switch (kind) {
    case 1:
      return "Stream at " + n +
             " fps: your upload cannot keep up. Lower the upload per viewer or the resolution "
             "in Settings \u2192 Streaming.";
    case 2:
      return "Picture steady, " + n +
             " fps: a new frame comes only when something on screen changes. Nothing is "
             "lost.";
    // This text and the next leave the rate out: their verdicts carry 0, which would read as a
    // measured 0 fps.
    case 3:
      return "Picture not changing: viewers see the last frame, sent again once a second. "
             "A new frame comes only when something changes.";
    case 4:
      return "No picture from this window yet: it has not shown a single frame. Bring the "
             "window to the front once (a minimised window, or one on another desktop, has no "
             "picture until it is shown), or stream the monitor instead.";
    default:
      return "Stream at " + n +
             " fps: the game leaves no GPU time. Cap its frame rate (the game's own limit) or "
             "lower the stream to 1080p in Settings \u2192 Streaming.";
  }
}

}  // namespace zarnu::stream::starve
