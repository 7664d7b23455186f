// What the voice views read of the stream model, in the views' own terms: the own stream
// while it starts or runs, the streamers watched, and the clocks of this frame.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/directory.hpp"
#include "ui/voice/live_box.hpp"

namespace zarnu::ui::voice {

// The user's own live stream.
struct OwnStream {
  std::string title;
  Instant started{};
  LiveBoxInput box;
  std::optional<std::string> adaptation_notice;
  std::optional<float> voice_first_share;  // 0..1 while the voice-first share applies
  std::optional<std::string> fps_advice;
  // The starvation verdict's line; calm for the steady and still verdicts.
  std::optional<std::string> verdict_text;
  bool verdict_calm = false;
};

struct VoiceScene {
  StreamView streams;
  bool starting = false;
  std::optional<OwnStream> own;  // present while live
  Instant now{};
  app::WallInstant wall_now{};

  bool live() const { return own.has_value(); }
  bool starting_only() const { return !own && starting; }
  // Now on both clocks, with no stream.
  static VoiceScene at_now() {
    VoiceScene s;
    s.now = std::chrono::steady_clock::now();
    s.wall_now = app::WallClock::now();
    return s;
  }
};

// The stream model at this frame: its own stream (title, start, the LIVE box's figures and
// viewers by name, the notices and the verdict's line) and the streams watched.
VoiceScene scene_of(const VoiceInput& in);

}  // namespace zarnu::ui::voice
