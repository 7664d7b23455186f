#pragma once

// Audio debug recordings: the last 20 s of microphone, speakers and canceller output with
// the chain's numbers per frame, written as a 3-channel 16-bit WAV and a JSON sidecar that
// the upload appends to the WAV as a RIFF chunk "zjsn".

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/pipeline_settings.hpp"

namespace zarnu::audio::debugtap {

inline constexpr std::size_t HISTORY_FRAMES = 2000;
inline constexpr std::size_t TAP_FRAMES = 200;

enum class Reason : uint8_t { Leaking, Unremoved, HeardEcho, FriendHeard, CallEnd, Dev };
std::string_view reason_name(Reason r);
std::chrono::milliseconds reason_delay(Reason r);

struct Meta {
  std::string version;
  std::string reason;
  std::optional<std::string> input, output;
  std::vector<std::string> channels{"microphone", "reference", "canceller output"};
};

class DebugTap {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  struct Pending {
    Reason reason;
    Instant at;
  };

  DebugTap() : frames_(HISTORY_FRAMES) {}
  void push(const pipeline::DebugFrame& frame);
  void arm(Reason reason, Instant now);
  // The held frames, oldest first.
  std::vector<pipeline::DebugFrame> held() const;
  std::size_t count() const { return count_; }
  const std::optional<Pending>& pending() const { return pending_; }
  void clear_pending() { pending_.reset(); }

 private:
  std::vector<pipeline::DebugFrame> frames_;
  std::size_t next_ = 0;
  std::size_t count_ = 0;
  std::optional<Pending> pending_;
};

std::vector<uint8_t> write_wav(std::span<const pipeline::DebugFrame> frames);
std::string write_sidecar(const Meta& meta, std::span<const pipeline::DebugFrame> frames);
std::vector<uint8_t> append_json_chunk(std::vector<uint8_t> wav, std::string_view json);

}  // namespace zarnu::audio::debugtap
