// The start of a stream's send pipeline: capture, the encoded size, scaler and encoder, the
// pipeline threads ("zarnu-video-enc", "zarnu-video-tx") and game sound. Each stage hands on
// from its own thread: the encode loop into the fan-out, the game sound capture into the
// fan-out, the capture's end straight to the engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/stream_settings.hpp"
#include "stream/boost/boost.hpp"
#include "stream/capture/device.hpp"
#include "stream/capture/scaler.hpp"
#include "stream/capture/session.hpp"
#include "stream/capture/sources.hpp"
#include "stream/encode/encode_loop.hpp"
#include "stream/encode/encoders.hpp"
#include "stream/game_audio/game_audio.hpp"
#include "stream/tx/fanout.hpp"
#include "stream/tx/fanout_msg.hpp"

namespace zarnu::stream::pipeline {

inline constexpr std::string_view TARGET = "zarnu_client::stream::engine";

inline constexpr std::uint32_t CAPTURE_MAX_FPS = 60;
inline constexpr std::uint32_t GATE_THRESHOLD = 60;  // fps

using EncoderTarget = config::EncoderTarget;

// The pipeline threads' word to the engine.
enum class PipelineNotice : std::uint8_t { CaptureEnded, EncoderEnded };
// Called from the pipeline threads.
using NoticeSender = std::function<void(PipelineNotice)>;

// A running capture as the pipeline holds it.
class PipelineCapture {
 public:
  virtual ~PipelineCapture() = default;
  // Stops the capture's threads; nothing is offered to the queues afterwards.
  virtual void close() = 0;
  virtual std::shared_ptr<const capture::GpuDevice> device() const = 0;
  virtual std::shared_ptr<capture::CaptureStats> stats() const = 0;
  virtual std::uint32_t width() const = 0;  // the source's size at start
  virtual std::uint32_t height() const = 0;
};

// The screen capture of `source`.
std::expected<std::unique_ptr<PipelineCapture>, std::string> system_capture(
    const capture::CaptureSource& source, std::uint32_t max_fps,
    std::shared_ptr<capture::FrameQueue> frames, std::shared_ptr<capture::EndedQueue> ended);

// Whether the stream's game sound runs.
struct GameSoundStatus {
  enum class State : std::uint8_t { Off, On, Failed };
  State state = State::Off;
  std::string error;  // why it failed
};

// Running game sound. Dropping it stops the capture and lets go of its fan-out sender.
struct GameAudioHandle {
  game_audio::GameAudio capture;
  std::shared_ptr<game_audio::GameAudioStats> stats;
  game_audio::LoopbackTarget target;
};

struct GameAudioSeams {
  game_audio::Options options;
  std::optional<std::uint32_t> own_pid;  // none: this process
};

// A window's process tree; for a monitor everything but this program.
game_audio::LoopbackTarget game_audio_target(const capture::CaptureSource& source,
                                             std::uint32_t own_pid);

// Game-sound capture for `source`, its thread feeding the fan-out. Errors are the capture's
// text.
std::expected<GameAudioHandle, std::string> start_game_audio(const capture::CaptureSource& source,
                                                             tx::FanoutChannel::Sender fanout,
                                                             const GameAudioSeams& seams = {});

// Where the start's parts come from; the system's by default, fakes in tests.
struct PipelineSeams {
  using StartCapture = std::function<std::expected<std::unique_ptr<PipelineCapture>, std::string>(
      const capture::CaptureSource&, std::uint32_t, std::shared_ptr<capture::FrameQueue>,
      std::shared_ptr<capture::EndedQueue>)>;
  using OpenScaler = std::function<std::expected<capture::GpuScaler, std::string>(
      const capture::GpuDevice&, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t)>;
  using ListEncoders =
      std::function<std::expected<std::vector<encode::EncoderEntry>, std::string>()>;
  using RaiseGpu = std::function<boost::GpuBoost(const boost::CaptureDevice&)>;

  StartCapture start_capture = system_capture;
  OpenScaler open_scaler = &capture::GpuScaler::create;
  encode::EncoderBackend backend = encode::system_backend();
  ListEncoders list_encoders;  // none: the backend's encoders
  RaiseGpu raise_gpu = [](const boost::CaptureDevice& device) { return boost::raise_gpu(&device); };
  encode::RaiseThread raise_thread = tx::raise_stream_thread;
  GameAudioSeams game_audio;
};

class PipelineRun;

// The running pipeline as the engine holds it. `stop` (or dropping it) ends the stream:
// Stop to the fan-out, game sound stopped, the capture closed, the threads joined.
struct StreamPipeline {
  StreamPipeline();
  StreamPipeline(StreamPipeline&&) noexcept;
  StreamPipeline& operator=(StreamPipeline&&) noexcept;
  ~StreamPipeline();

  void stop();

  tx::FanoutChannel::Sender fanout;
  capture::CaptureSource source;
  EncoderTarget target;
  bool av1_available = false;
  config::CodecChoice codec_pin = config::CodecChoice::Auto;
  std::shared_ptr<const capture::GpuDevice> device;
  std::shared_ptr<encode::PipelineStats> stats;
  std::shared_ptr<std::atomic<std::uint64_t>> sent_frames;
  std::shared_ptr<capture::CaptureStats> capture_stats;  // for the capture's delay
  std::optional<boost::GpuBoost> gpu_boost;
  std::optional<GameAudioHandle> game_audio;
  GameSoundStatus game_sound;
  // The capture, its queues and the thread handles; last, so that it goes first.
  std::unique_ptr<PipelineRun> run;
};

// The whole send pipeline of one stream on `source`; an error text when the capture, the
// encoder list, the encoder or a thread does not start. Blocks while they open.
std::expected<StreamPipeline, std::string> start_pipeline(
    const capture::CaptureSource& source, const EncoderTarget& target, bool game_sound,
    config::CodecChoice codec_pin, bool boost, NoticeSender notices, PipelineSeams seams = {});

// Each game-sound packet to the fan-out; false once the fan-out has gone.
game_audio::PacketSink audio_to_fanout(tx::FanoutChannel::Sender fanout);

// The encode loop's ends toward the fan-out, both run on its thread: `output` hands each
// frame on (false once the fan-out has gone, which ends the loop); `ended` says
// EncoderEnded to the engine, nothing when the fan-out had gone.
struct VideoToFanout {
  encode::FrameSink output;
  std::function<void()> ended;
};
VideoToFanout video_to_fanout(tx::FanoutChannel::Sender fanout, NoticeSender notices);

// CaptureEnded at the capture's first end signal, from the thread that sends it; nothing
// when the queue closes first. Returns at once.
void forward_capture_events(capture::EndedQueue& ended, NoticeSender notices);

}  // namespace zarnu::stream::pipeline
