// The messages of the fan-out thread "zarnu-video-tx", and what it needs of a viewer link.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "config/stream_settings.hpp"
#include "net/proto/ids.hpp"
#include "stream/encode/encoder.hpp"
#include "stream/game_audio/game_audio.hpp"
#include "threads/channel.hpp"

namespace zarnu::stream::tx {

using UserId = net::proto::UserId;

// What became of a frame handed to a link: Taken when it was queued for the viewer;
// NotTaken when the link has no payload type for its codec or its pacer refused it.
enum class VideoWrite : std::uint8_t { Taken, NotTaken };

// A viewer link as the fan-out sees it. Only the fan-out thread writes to it.
class FanoutLink {
 public:
  virtual ~FanoutLink() = default;
  virtual UserId viewer() const = 0;
  // An error means the link is unusable; the fan-out drops it.
  virtual std::expected<VideoWrite, std::string> write_video(const encode::EncodedFrame& frame) = 0;
  virtual std::expected<void, std::string> write_audio(
      const game_audio::GameAudioPacket& packet) = 0;
  // None while the viewer's answer is outstanding, then whether the viewer took AV1.
  virtual std::optional<bool> accepts_av1() const = 0;
};

namespace fanout {
struct AddLink {
  std::shared_ptr<FanoutLink> link;
};
struct RemoveLink {
  UserId viewer;
};
struct Video {
  encode::EncodedFrame frame;
};
struct Audio {
  game_audio::GameAudioPacket packet;
};
struct WantKeyframe {};
struct ViewerRate {
  UserId viewer;
  std::uint32_t bps = 0;
};
struct RateCap {
  std::uint32_t bps = 0;
};
struct Share {
  float share = 1;
};
struct Quality {
  config::ResolutionCap cap = config::ResolutionCap::Native;
  std::uint32_t fps = 0;
};
struct CodecPin {
  config::CodecChoice pin = config::CodecChoice::Auto;
};
struct Recheck {};
struct Boost {
  bool on = false;
};
struct Stop {};
}  // namespace fanout

using FanoutMsg =
    std::variant<fanout::AddLink, fanout::RemoveLink, fanout::Video, fanout::Audio,
                 fanout::WantKeyframe, fanout::ViewerRate, fanout::RateCap, fanout::Share,
                 fanout::Quality, fanout::CodecPin, fanout::Recheck, fanout::Boost, fanout::Stop>;

// The fan-out's one input, many senders; a send fails once the thread has ended. It takes
// every message at once: its bound (some seconds of frames, sound and control) is never
// reached while the thread runs; past it a message is dropped and counted.
inline constexpr std::size_t FANOUT_QUEUE_SIZE = 1024;
struct FanoutChannel {
  using Sender = threads::Sender<FanoutMsg>;
  using Receiver = threads::Receiver<FanoutMsg>;
  static std::pair<Sender, Receiver> make() {
    return threads::channel<FanoutMsg>(FANOUT_QUEUE_SIZE, threads::Full::Drop);
  }
};

}  // namespace zarnu::stream::tx
