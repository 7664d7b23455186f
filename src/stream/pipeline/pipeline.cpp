/*
 * Opens the capture, scaler and H.264 encoder of a stream, then starts the threads that carry its
 * pictures and game sound to the fan-out. Captured pictures pass through the frame queue to the
 * encode loop, whose frames enter the fan-out channel beside the sound packets; the two sides also
 * share a control queue. PipelineRun owns whatever has to be shut down in order and exists from
 * the first step, so a failed start unwinds through the same destructor as a normal end. A shared
 * flag mutes notices once stopping begins.
 */
#include "stream/pipeline/pipeline.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"

namespace zarnu::stream::pipeline {

namespace {

// The OS keeps 15 characters of a thread's name.
void name_thread(std::string_view name) {
  ::pthread_setname_np(::pthread_self(), std::string(name.substr(0, 15)).c_str());
}

// Puts the real capture session behind PipelineCapture, so that start_pipeline handles it and a
// test's fake alike.
class SessionCapture final : public PipelineCapture {
 public:
  explicit SessionCapture(std::unique_ptr<capture::CaptureSession> session)
      : session_(std::move(session)) {}
  void close() override { session_->close(); }
  std::shared_ptr<const capture::GpuDevice> device() const override { return session_->device(); }
  std::shared_ptr<capture::CaptureStats> stats() const override { return session_->stats(); }
  std::uint32_t width() const override { return session_->width(); }
  std::uint32_t height() const override { return session_->height(); }

 private:
  std::unique_ptr<capture::CaptureSession> session_;
};

// Identifies the capture's GPU; start_pipeline looks for AV1 and opens the encoder by this id.
encode::AdapterId adapter_of(const capture::GpuDevice& device) {
  return encode::AdapterId{device.adapter_low, static_cast<std::uint32_t>(device.adapter_high)};
}

// "zarnu-video-enc" reports a failed start as "encoder thread: ...".
std::string encode_thread_error(std::string error) {
  constexpr std::string_view FROM = "encoder thread: ";
  // "encoder thread: no memory" becomes "encode thread: no memory"; an error without that prefix
  // passes unchanged.
  if (error.starts_with(FROM)) return "encode thread: " + error.substr(FROM.size());
  return error;
}

}  // namespace

// The capture, its queues and the pipeline threads of one stream. Going, it stops the
// fan-out, closes the capture and both queues, and joins the threads as they end.
class PipelineRun {
 public:
  PipelineRun() = default;
  PipelineRun(const PipelineRun&) = delete;
  PipelineRun& operator=(const PipelineRun&) = delete;
  // The order matters. The fan-out is told to stop and joined first; the capture closes before its
  // queues, so nothing is offered to a closed one; the encoder is joined last, once its picture
  // source has closed. A start that failed halfway leaves members unset, hence the tests.
  ~PipelineRun() {
    stop_fanout();
    if (tx.joinable()) tx.join();
    if (capture) capture->close();
    if (frames) frames->close();
    if (ended) ended->close();
    encoder.join();
  }

  // Later notices are not passed on; the fan-out is told to stop.
  void stop_fanout() {
    // Muted before anything ends, so that the ends caused by the shutdown itself are not reported
    // to the engine as CaptureEnded or EncoderEnded.
    muted->store(true);
    if (fanout) {
      fanout->send(tx::fanout::Stop{});
      // Emptied after the send, so the destructor's call after an explicit stop sends no second
      // Stop.
      fanout.reset();
    }
  }

  // Shared rather than owned alone: the notice callbacks keep their own reference and may read it
  // from other threads.
  std::shared_ptr<std::atomic<bool>> muted = std::make_shared<std::atomic<bool>>(false);
  std::optional<tx::FanoutChannel::Sender> fanout;
  std::unique_ptr<PipelineCapture> capture;
  std::shared_ptr<capture::FrameQueue> frames;
  std::shared_ptr<capture::EndedQueue> ended;
  encode::EncodeThread encoder;
  std::thread tx;
};

std::expected<std::unique_ptr<PipelineCapture>, std::string> system_capture(
    const capture::CaptureSource& source, std::uint32_t max_fps,
    std::shared_ptr<capture::FrameQueue> frames, std::shared_ptr<capture::EndedQueue> ended) {
  auto session = capture::start_capture(source, max_fps, std::move(frames), std::move(ended));
  if (!session) return std::unexpected(session.error());
  return std::make_unique<SessionCapture>(std::move(*session));
}

// With own_pid 4321, a window of process 1234 gives Process(1234) and a monitor gives
// AllBut(4321).
game_audio::LoopbackTarget game_audio_target(const capture::CaptureSource& source,
                                             std::uint32_t own_pid) {
  if (source.monitor) return game_audio::LoopbackTarget::all_but(own_pid);
  return game_audio::LoopbackTarget::process(source.pid);
}

std::expected<GameAudioHandle, std::string> start_game_audio(const capture::CaptureSource& source,
                                                             tx::FanoutChannel::Sender fanout,
                                                             const GameAudioSeams& seams) {
  const std::uint32_t own_pid = seams.own_pid.value_or(static_cast<std::uint32_t>(::getpid()));
  const game_audio::LoopbackTarget target = game_audio_target(source, own_pid);
  // Held by both the capture thread, which writes the counters, and the returned handle, through
  // which they are read.
  auto stats = std::make_shared<game_audio::GameAudioStats>();
  auto capture =
      game_audio::start(target, audio_to_fanout(std::move(fanout)), stats, seams.options);
  if (!capture) return std::unexpected(capture.error());
  log::info(TARGET, "game audio capturing", {{"target", target.text()}});
  return GameAudioHandle{std::move(*capture), std::move(stats), target};
}

game_audio::PacketSink audio_to_fanout(tx::FanoutChannel::Sender fanout) {
  // The result is false only when the send fails and the channel is closed; a failed send on an
  // open channel loses that packet and the capture goes on.
  return [fanout = std::move(fanout)](game_audio::GameAudioPacket packet) {
    // A packet dropped at the fan-out's bound is not its end.
    return fanout.send(tx::fanout::Audio{std::move(packet)}) || !fanout.closed();
  };
}

VideoToFanout video_to_fanout(tx::FanoutChannel::Sender fanout, NoticeSender notices) {
  VideoToFanout out;
  // Copies the sender, because `ended` below moves the original away; the two must stay in this
  // order. As with sound, a frame refused by an open fan-out is lost without ending the loop.
  out.output = [fanout](encode::EncodedFrame frame) {
    return fanout.send(tx::fanout::Video{std::move(frame)}) || !fanout.closed();
  };
  // A closed fan-out means the loop ended because its receiver went, which is no news to the
  // engine; only an end while the fan-out is open is reported.
  out.ended = [fanout = std::move(fanout), notices = std::move(notices)] {
    if (!fanout.closed()) notices(PipelineNotice::EncoderEnded);
  };
  return out;
}

void forward_capture_events(capture::EndedQueue& ended, NoticeSender notices) {
  capture::forward_capture_end(
      ended, [notices = std::move(notices)] { notices(PipelineNotice::CaptureEnded); });
}

// These are defaulted here and not in the header because destroying the unique_ptr to PipelineRun
// needs the complete type.
StreamPipeline::StreamPipeline() = default;
StreamPipeline::StreamPipeline(StreamPipeline&&) noexcept = default;
StreamPipeline& StreamPipeline::operator=(StreamPipeline&&) noexcept = default;
StreamPipeline::~StreamPipeline() = default;

// Signals the fan-out first, then ends the game sound, which can take up to 1 s, and last joins
// the remaining threads through PipelineRun's destructor. A second call finds both members empty
// and does nothing.
void StreamPipeline::stop() {
  if (run) run->stop_fanout();
  game_audio.reset();
  run.reset();
}

std::expected<StreamPipeline, std::string> start_pipeline(
    const capture::CaptureSource& source, const EncoderTarget& target, bool game_sound,
    config::CodecChoice codec_pin, bool boost, NoticeSender notices, PipelineSeams seams) {
  // Declared before the other resources, so an early return destroys it after them and closes
  // whatever had been started by then.
  auto run = std::make_unique<PipelineRun>();

  // Capture.
  run->frames = std::make_shared<capture::FrameQueue>(capture::FRAME_QUEUE_SIZE);
  run->ended =
      std::make_shared<capture::EndedQueue>(capture::ENDED_QUEUE_SIZE, threads::Full::Drop);
  auto started = seams.start_capture(source, CAPTURE_MAX_FPS, run->frames, run->ended);
  if (!started) return std::unexpected(capture::capture_failure_text(source, started.error()));
  run->capture = std::move(*started);
  const auto device = run->capture->device();
  const encode::AdapterId adapter = adapter_of(*device);

  // The encoded size, and the scaler to it.
  const std::uint32_t source_w = run->capture->width();
  const std::uint32_t source_h = run->capture->height();
  auto [width, height] = encode::encode_size(source_w, source_h, target.resolution, true);
  std::optional<capture::GpuScaler> scaler;
  if (auto opened = seams.open_scaler(*device, source_w, source_h, width, height)) {
    scaler.emplace(std::move(*opened));
  } else {
    log::warn(TARGET, "no GPU scaler; streaming at the source size", {{"error", opened.error()}});
    // Without a scaler the pictures cannot be resized, so the resolution cap is set aside and both
    // dimensions are worked out again from the source. The encoder and the statistics below must
    // use these final values.
    std::tie(width, height) =
        encode::encode_size(source_w, source_h, config::ResolutionCap::Native, false);
  }

  // The encoders of this PC, and the first one: always H.264.
  auto list =
      seams.list_encoders ? seams.list_encoders() : encode::enumerate_encoders(seams.backend);
  if (!list) return std::unexpected(fmt::format("encoders: {}", list.error()));
  const bool av1_available = encode::has_av1_on_adapter(*list, adapter);
  auto encoder = encode::open_encoder(
      *list, adapter,
      encode::EncoderSettings{width, height, target.fps, target.bitrate_bps, encode::Codec::H264},
      seams.backend);
  if (!encoder) return std::unexpected(fmt::format("encoder: {}", encoder.error()));
  // The lower of what the encoder can do and what was asked for: a limit of 60 with a target of
  // 120 reports 60.
  const std::uint32_t fps = std::min((*encoder)->max_fps(), target.fps);

  // Holds the GPU boost from here on, so a later failed return drops the boost along with it.
  StreamPipeline pipeline;
  if (boost) {
    pipeline.gpu_boost.emplace(seams.raise_gpu(boost::CaptureDevice{device->render_node}));
    log::info(TARGET, "stream boost on", {{"applied", pipeline.gpu_boost->text()}});
  }

  // Counters and channels.
  auto sent_frames = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto control =
      std::make_shared<encode::ControlQueue>(encode::CONTROL_QUEUE_SIZE, threads::Full::Drop);
  auto [fanout, fanout_in] = tx::FanoutChannel::make();
  auto stats = std::make_shared<encode::PipelineStats>();
  stats->width = width;
  stats->height = height;
  stats->fps = fps;
  stats->bitrate = target.bitrate_bps;
  stats->codec = static_cast<std::uint8_t>(encode::Codec::H264);
  // The first Live names the encoder before the loop has started.
  stats->set_encoder_name((*encoder)->name());
  // The run keeps its own copy of the sender for Stop. Set before the first thread starts, so
  // every later failure can already signal the fan-out.
  run->fanout = fanout;

  const auto muted = run->muted;
  // Captures the flag and not the run, so a late call from a thread never touches a run being
  // destroyed. An empty `notices` is allowed and means nobody listens.
  const NoticeSender notify = [notices = std::move(notices), muted](PipelineNotice notice) {
    if (notices && !muted->load()) notices(notice);
  };

  // The threads.
  encode::EncodeLoopParts parts;
  parts.encoder = std::move(*encoder);
  // Takes its own copy of the encoder list, as the loop may open encoders long after this function
  // has returned.
  parts.factory = std::make_shared<const encode::EncoderFactory>(*list, adapter, seams.backend);
  parts.gate_threshold = GATE_THRESHOLD;
  parts.cap = target.resolution;
  parts.pictures = encode::frame_queue_source(run->frames);
  parts.control = control;
  auto video = video_to_fanout(fanout, notify);
  parts.output = std::move(video.output);
  parts.ended = std::move(video.ended);
  parts.stats = stats;
  parts.scaler = std::move(scaler);
  parts.boost = boost;
  parts.raise_thread = seams.raise_thread;
  // Starts before the fan-out's thread. Frames made in between find the channel open, since its
  // receiving end is still held here.
  auto encode_thread = encode::start_encode_loop(std::move(parts));
  if (!encode_thread) return std::unexpected(encode_thread_error(encode_thread.error()));
  run->encoder = std::move(*encode_thread);

  tx::FanoutParts fanout_parts;
  fanout_parts.initial_bitrate = target.bitrate_bps;
  fanout_parts.av1_available = av1_available;
  fanout_parts.pin = codec_pin;
  fanout_parts.boost = boost;
  fanout_parts.sent_frames = sent_frames;
  fanout_parts.control = control;
  fanout_parts.raise_thread = seams.raise_thread;
  try {
    // The receiver moves into the thread, so the channel's receiving end lives there; `mutable`
    // lets the body move it on into fan_out.
    run->tx = std::thread(
        [input = std::move(fanout_in), fanout_parts = std::move(fanout_parts)]() mutable {
          name_thread("zarnu-video-tx");
          tx::fan_out(std::move(input), std::move(fanout_parts));
        });
  } catch (const std::system_error& e) {
    // The encode loop is already running here; destroying `run` on this return stops and joins it.
    return std::unexpected(fmt::format("tx thread: {}", e.code().message()));
  }

  forward_capture_events(*run->ended, notify);

  pipeline.game_sound.state = GameSoundStatus::State::Off;
  // Sound is optional: a failure is logged and kept in game_sound with its text, while the video
  // stream still starts.
  if (game_sound) {
    if (auto audio = start_game_audio(source, fanout, seams.game_audio)) {
      pipeline.game_audio.emplace(std::move(*audio));
      pipeline.game_sound.state = GameSoundStatus::State::On;
    } else {
      log::warn(TARGET, "game audio did not start; video only", {{"error", audio.error()}});
      pipeline.game_sound = {GameSoundStatus::State::Failed, audio.error()};
    }
  }

  // Moved only now, after the encode loop and the game sound have taken their copies.
  pipeline.fanout = std::move(fanout);
  pipeline.source = source;
  pipeline.target = target;
  pipeline.av1_available = av1_available;
  pipeline.codec_pin = codec_pin;
  pipeline.device = device;
  pipeline.stats = std::move(stats);
  pipeline.sent_frames = std::move(sent_frames);
  pipeline.capture_stats = run->capture->stats();
  // Last, because the capture's statistics are still read through `run` just above.
  pipeline.run = std::move(run);
  return pipeline;
}

}  // namespace zarnu::stream::pipeline
