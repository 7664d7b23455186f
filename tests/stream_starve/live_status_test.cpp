/*
 * Checks the sentence live_status_text builds from a verdict number and a frame rate. A row holds
 * both inputs and the full expected text, so new wording in the function needs the same change
 * here.
 */
#include "stream/starve/live_status.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zarnu::stream::starve {
namespace {

// The LIVE block says what this machine's capture does: X11 reports a window's change as
// damage, and a window that is not shown has no picture.
TEST(LiveStatus, TextsOfEachVerdict) {
  const struct {
    std::uint8_t kind;
    std::uint32_t fps;
    const char* text;
  } cases[] = {
      {0, 41,
       "Stream at 41 fps: the game leaves no GPU time. Cap its frame rate (the game's own limit) "
       "or lower the stream to 1080p in Settings \u2192 Streaming."},
      {1, 30,
       "Stream at 30 fps: your upload cannot keep up. Lower the upload per viewer or the "
       "resolution in Settings \u2192 Streaming."},
      {2, 20,
       "Picture steady, 20 fps: a new frame comes only when something on screen changes. "
       "Nothing is lost."},
      {3, 0,
       "Picture not changing: viewers see the last frame, sent again once a second. A new frame "
       "comes only when something changes."},
      {4, 0,
       "No picture from this window yet: it has not shown a single frame. Bring the window to "
       "the front once (a minimised window, or one on another desktop, has no picture until it "
       "is shown), or stream the monitor instead."},
      {9, 12,
       "Stream at 12 fps: the game leaves no GPU time. Cap its frame rate (the game's own limit) "
       "or lower the stream to 1080p in Settings \u2192 Streaming."},
  };
  // Verdicts 0 to 4 have texts of their own; 9 gets the sentence of 0, which pins the fallback for
  // an unknown number. The texts of 3 and 4 show no rate.
  for (const auto& c : cases) {
    const std::string text = live_status_text(c.kind, c.fps);
    // A std::uint8_t streams as a character, so the cast makes a failure print the verdict's
    // number.
    EXPECT_EQ(text, c.text) << int(c.kind);
    EXPECT_EQ(text.find("Windows"), std::string::npos) << int(c.kind);
  }
}

}  // namespace
}  // namespace zarnu::stream::starve
