// The fan-out of one stream, the body of "zarnu-video-tx": every encoded frame and game-sound
// packet to every viewer link, and the one voice back to the encoder (keyframes, bit rate,
// codec, quality, boost).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config/stream_settings.hpp"
#include "stream/encode/encode_loop.hpp"
#include "stream/tx/bitrate.hpp"
#include "stream/tx/fanout_msg.hpp"

namespace zarnu::stream::tx {

inline constexpr std::string_view TARGET = "zarnu_client::stream::tx";

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::milliseconds RECEIVE_WAIT{50};
inline constexpr std::chrono::milliseconds MIN_KEYFRAME_SPACING{500};
inline constexpr std::chrono::milliseconds MAX_KEYFRAME_SPACING{4000};

// The time the link needs for two keyframes of `keyframe_bytes` at `rate` bit/s, held
// between 0.5 s and 4 s (4 s at rate 0); always 0.5 s without loss recovery.
std::chrono::microseconds keyframe_spacing(std::uint64_t keyframe_bytes, std::uint32_t rate,
                                           bool no_loss_recovery);
std::chrono::microseconds keyframe_spacing(std::uint64_t keyframe_bytes, std::uint32_t rate);

struct CodecWish {
  bool av1 = false;
  std::size_t counted = 0;  // links whose AV1 acceptance is known
};

// AV1 when an encoder for it is available, the pin is not H.264 and every link that has
// answered takes it (also with no such link).
CodecWish choose_codec(std::span<const std::shared_ptr<FanoutLink>> links, bool av1_available,
                       config::CodecChoice pin);

// The stream threads' raise: the multimedia task "Capture", else above normal, else none.
// Acts on the calling thread; drop the hold there.
encode::ThreadRaise raise_stream_thread();

struct FanoutParts {
  std::uint32_t initial_bitrate = 0;
  bool av1_available = false;
  config::CodecChoice pin = config::CodecChoice::Auto;
  bool boost = false;
  std::shared_ptr<std::atomic<std::uint64_t>> sent_frames =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<encode::ControlQueue> control;  // to the encode loop; closed on leaving
  encode::RaiseThread raise_thread = raise_stream_thread;
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
};

// The fan-out's state, driven by `handle` and `checks` on the fan-out thread.
class FanoutState {
 public:
  explicit FanoutState(FanoutParts parts);
  FanoutState(const FanoutState&) = delete;
  FanoutState& operator=(const FanoutState&) = delete;
  ~FanoutState() { finish(); }

  // Boost (when on) and the first codec choice.
  void start();
  // One message; false for Stop.
  bool handle(FanoutMsg message, Instant now);
  // The keyframe request and the encoder rate, after every message and timeout.
  void checks(Instant now);
  // Links, control sender and boost let go; once.
  void finish();

  std::size_t link_count() const { return links_.size(); }
  bool av1_in_use() const { return av1_; }
  bool keyframe_wanted() const { return keyframe_wanted_; }
  const bitrate::BitrateTarget& bitrate() const { return bitrate_; }

 private:
  void send(encode::EncoderControl message);
  void run_codec_choice();
  void raise();
  void write_video(const encode::EncodedFrame& frame, Instant now);
  void write_audio(const game_audio::GameAudioPacket& packet);
  void remove_links(UserId viewer);

  FanoutParts p_;
  std::vector<std::shared_ptr<FanoutLink>> links_;
  bitrate::BitrateTarget bitrate_;
  bool keyframe_wanted_ = false;
  std::optional<Instant> last_keyframe_;
  std::uint64_t last_keyframe_bytes_ = 0;
  bool av1_ = false;
  std::optional<encode::ThreadRaise> boost_;
  bool finished_ = false;
};

// The body of "zarnu-video-tx": runs until Stop or until every sender is gone.
void fan_out(FanoutChannel::Receiver input, FanoutParts parts);

}  // namespace zarnu::stream::tx
