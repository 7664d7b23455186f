// Game-sound capture: what some programs play, taken from their own streams on the sound
// server and mixed to 48 kHz stereo float. The user's routing stays as it is.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace platform::loopback {

inline constexpr std::uint32_t RATE = 48000;
inline constexpr std::uint32_t CHANNELS = 2;

// Which programs are heard: a process and its descendants, or all but them.
enum class Mode : std::uint8_t { IncludeTree, ExcludeTree };

struct Target {
  Mode mode = Mode::IncludeTree;
  std::uint32_t pid = 0;
};

// Interleaved stereo samples and the place of their first frame on the capture's own
// timeline (frames since it started; it moves on by the samples given, or jumps forward
// after a stall). Runs on the capture's thread about every 10 ms, with silence when
// nothing heard plays.
using Callback = std::function<void(std::span<const float> samples, std::uint64_t position)>;

class Capture {
 public:
  virtual ~Capture() = default;
};

// Connects to the sound server and starts hearing the target's streams as they come and
// go. The error is "operation: text".
std::expected<std::unique_ptr<Capture>, std::string> start(const Target& target, Callback callback);

// Whether `pid` is `root` or one of its descendants, by the parent links under /proc.
bool in_process_tree(std::uint32_t pid, std::uint32_t root);

}  // namespace platform::loopback
