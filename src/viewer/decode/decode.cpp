/*
 * Decodes video on a dedicated thread: frames are taken from a source, queued until their playout
 * instant, decoded and published as numbered pictures. `spawn` gives the new thread a
 * heap-allocated context; `run` checks the shared records and drives a `DecodeLoop` through start,
 * loop and end. `intake` stamps and queues frames, and `decode` routes the due ones to VA-API,
 * OpenH264 or the AV1 decoder. A failed VA-API or AV1 decoder is closed and replaced at a later
 * keyframe, until repeated failures move H.264 to software or give AV1 up. Queue and decoders
 * belong to the thread; slot, delay and counters are shared.
 */
#include "viewer/decode/decode.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "viewer/decode/openh264.hpp"
#include "viewer/decode/rgba.hpp"

namespace zarnu::viewer::decode {

namespace {

constexpr const char* TARGET = "zarnu_client::viewer::decode";
// Applies to the frame that creates the automatic delay object; later frames ask that object
// instead.
constexpr std::uint32_t FIRST_AUTO_DELAY_MS = 150;
// Measured from the last logged value: 150 to 159 stays silent, 150 to 160 is logged.
constexpr std::uint32_t AUTO_DELAY_LOG_STEP_MS = 10;
// An empty result is normal while a decoder buffers, so 29 in a row are tolerated and the 30th
// counts as a failure.
constexpr std::uint32_t HW_UNITS_WITHOUT_PICTURE = 30;
// Counted since the last picture, so isolated failures in a working stream do not add up.
constexpr std::uint32_t HW_FAILURES_TO_SOFTWARE = 3;
constexpr std::uint32_t AV1_FAILURES_TO_GIVE_UP = 20;
// Used where the stream's size is not known at opening: for H.264 hardware, and for AV1 when
// neither size could be read.
constexpr PictureSize DEFAULT_OPEN_SIZE{1920, 1080};

struct PendingFrame {
  Instant present;
  InputFrame frame;
};

// 90 kHz ticks to units of 100 ns.
std::int64_t sample_time(std::uint32_t rtp_time) {
  // 90000 ticks give 90000 * 1000 / 9 = 10000000 units, one second. Widening comes first because
  // the product can exceed 32 bits.
  return static_cast<std::int64_t>(rtp_time) * 1000 / 9;
}

// Rounds to the nearest millisecond and clamps to the 32-bit range: 12.5 gives 13, -3 gives 0.
std::uint32_t whole_ms(double ms) {
  if (!(ms > 0)) return 0;  // also NaN
  const double rounded = std::round(ms);
  // Converting a double outside the target range is undefined behaviour, so the clamp must precede
  // the cast.
  if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

const char* yes_no(bool value) {
  return value ? "true" : "false";
}

// All decoding state of one thread run. It has no lock because its methods run on the decode
// thread alone.
class DecodeLoop {
 public:
  // Keeps references into the context, which must therefore outlive this object.
  explicit DecodeLoop(DecodeContext& context) : c_(context), s_(context.seams) {}

  void run() {
    if (!start()) return;
    loop();
    end();
  }

 private:
  // OpenH264 is created even when hardware is available, so a later fallback needs no new decoder
  // in mid-stream. Failing to create it ends the thread; failing to open VA-API merely selects
  // software.
  bool start() {
    const bool hardware = s_.h264_available();
    auto software = SoftwareH264::create();
    if (!software) {
      log::error(TARGET, "openh264 decoder failed to start", {{"error", software.error()}});
      return false;
    }
    openh264_ = std::move(*software);
    // Must be set before the call below, which does nothing when software is already chosen.
    software_ = !hardware;
    open_hardware_h264();
    return true;
  }

  // Alternates two phases: gather frames until the front one is due or the source ends, then
  // decode what is due.
  void loop() {
    for (;;) {
      bool flush = false;
      bool ended = false;
      // The front of the queue is checked again after each received frame, so intake goes on while
      // waiting but stops as soon as a picture is due.
      for (;;) {
        // Stays empty for an empty queue: with nothing to show, the wait ends with a frame or with
        // closing.
        std::optional<Instant> deadline;
        if (!queue_.empty()) {
          if (queue_.front().present <= s_.now()) break;
          deadline = queue_.front().present;
        }
        auto received = c_.frames->receive(deadline);
        if (received) {
          intake(std::move(*received));
          continue;
        }
        if (received.error() == WaitEnd::Deadline) break;
        // The source is closed. Frames still queued are decoded at once, without waiting for their
        // instants.
        if (queue_.empty()) ended = true;
        flush = true;
        break;
      }
      if (ended) return;
      // The clock is read anew for each frame, so those that fell due during a slow decode go in
      // the same pass.
      while (!queue_.empty() && (flush || queue_.front().present <= s_.now())) {
        PendingFrame pending = std::move(queue_.front());
        queue_.pop_front();
        decode(pending.frame);
      }
      // Relaxed order is enough: these are plain figures, and the picture itself is handed over
      // under the slot's mutex.
      c_.counters->decoded.store(generation_, std::memory_order_relaxed);
      c_.counters->queued.store(static_cast<std::uint32_t>(queue_.size()),
                                std::memory_order_relaxed);
      if (flush && queue_.empty()) return;
    }
  }

  // Closes whatever decoders remain, here on the decode thread. Not reached when `start` fails.
  void end() {
    queue_.clear();
    if (hardware_) {
      hardware_->close();
      hardware_.reset();
    }
    if (av1_) {
      av1_->close();
      av1_.reset();
    }
    auto_delay_.reset();
    scratch_ = {};
    openh264_.reset();
  }

  void note(DecoderNote::Picture picture) { send({picture}); }
  void keyframe_wanted() { send({DecoderNote::KeyframeWanted{}}); }
  void send(DecoderNote note) {
    if (c_.notes) c_.notes(std::move(note));
  }

  // ---- intake ------------------------------------------------------------------------

  void intake(InputFrame frame) {
    if (!timeline_ || reader_ != frame.reader) {
      // A new reader's RTP times start afresh: so do the clock and the automatic delay.
      timeline_ = s_.new_timeline();
      auto_delay_.reset();
      reader_ = frame.reader;
    }
    // The order matters: the delay is settled before `present_at`, and `lateness_ms` describes the
    // last `present_at`. A frame's own lateness thus influences later frames, not itself.
    const std::uint32_t delay = delay_for(frame);
    Instant present = timeline_->present_at(frame.rtp_time, frame.arrival, delay);
    if (auto_delay_) auto_delay_->push(timeline_->lateness_ms(), frame.arrival);
    c_.counters->late.store(timeline_->late_frames(), std::memory_order_relaxed);
    // Keeps instants from running backwards when the delay shrinks or the reader changes: after
    // 500 ms, a computed 480 becomes 500. The loop relies on this order, as it looks at the front
    // frame alone.
    if (last_present_ && present < *last_present_) present = *last_present_;
    last_present_ = present;
    queue_.push_back({present, std::move(frame)});
    // Checked after the push, so the frame just added can itself be the keyframe to skip to.
    if (queue_.size() > MAX_QUEUED_FRAMES) skip_behind();
    c_.counters->queued.store(static_cast<std::uint32_t>(queue_.size()), std::memory_order_relaxed);
  }

  // Manual mode discards the automatic delay's history, so switching back begins again at the
  // first delay. Automatic mode writes its value to the shared setting, where the window can read
  // it.
  std::uint32_t delay_for(const InputFrame& frame) {
    if (!c_.delay->automatic.load(std::memory_order_relaxed)) {
      auto_delay_.reset();
      return c_.delay->delay_ms.load(std::memory_order_relaxed);
    }
    std::uint32_t delay = FIRST_AUTO_DELAY_MS;
    if (!auto_delay_)
      auto_delay_ = s_.new_auto_delay(frame.arrival);
    else
      delay = whole_ms(auto_delay_->delay_ms());
    c_.delay->delay_ms.store(delay, std::memory_order_relaxed);
    // The smaller value is subtracted from the larger, since an unsigned difference would
    // otherwise wrap.
    const bool small_step =
        logged_delay_ && (delay > *logged_delay_ ? delay - *logged_delay_
                                                 : *logged_delay_ - delay) < AUTO_DELAY_LOG_STEP_MS;
    if (!small_step) {
      log::info(TARGET, "viewer auto delay", {{"delay_ms", delay}});
      logged_delay_ = delay;
    }
    return delay;
  }

  // Drops everything before the newest keyframe, since decoding can resume there without the
  // earlier frames. With no keyframe queued, the whole queue goes and one is requested.
  void skip_behind() {
    std::size_t dropped = queue_.size();
    const auto keyframe = std::find_if(queue_.rbegin(), queue_.rend(),
                                       [](const PendingFrame& p) { return p.frame.keyframe; });
    if (keyframe != queue_.rend()) {
      // A reverse iterator's distance to `rend` is its index plus one. With 241 queued and the
      // newest keyframe at index 200, this is 201 - 1 = 200 dropped and 41 kept.
      dropped = static_cast<std::size_t>(queue_.rend() - keyframe) - 1;
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(dropped));
    } else {
      queue_.clear();
      keyframe_wanted();
    }
    log::warn(TARGET, "the decoder is behind; frames skipped", {{"dropped", dropped}});
  }

  // ---- decoding ----------------------------------------------------------------------

  void decode(const InputFrame& frame) {
    if (frame.av1)
      decode_av1(frame);
    else
      decode_h264(frame);
  }

  // An announced picture size over the limits: the frame never reaches a decoder.
  bool oversize(const std::optional<PictureSize>& size) {
    // An unknown size passes, as there is nothing to judge yet; the OpenH264 path checks the size
    // again on the decoded picture.
    if (!size || decode::picture_size_allowed(size->width, size->height)) return false;
    log::warn(TARGET, "picture too large; frame dropped",
              {{"width", size->width}, {"height", size->height}});
    keyframe_wanted();
    return true;
  }

  // Called at start and again at a keyframe after a failed decoder was closed. An opening that
  // fails is not retried: `software_` is not cleared again.
  void open_hardware_h264() {
    if (software_ || hardware_) return;
    const Instant began = s_.now();
    auto opened = s_.open_decoder(Codec::H264, DEFAULT_OPEN_SIZE.width, DEFAULT_OPEN_SIZE.height);
    // Success needs both a value and a non-null pointer; the warning below tells the two failures
    // apart.
    if (opened && *opened) {
      hardware_ = std::move(*opened);
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(s_.now() - began).count();
      log::info(TARGET, "H.264 decode: VA-API",
                {{"on_gpu", yes_no(hardware_->on_gpu())}, {"open_ms", took}});
      return;
    }
    log::warn(TARGET, "H.264 VA-API decoder would not open; openh264 decodes",
              {{"error", opened ? std::string("no decoder") : opened.error()}});
    software_ = true;
  }

  void decode_h264(const InputFrame& frame) {
    if (oversize(s_.h264_sps_size(frame.data))) return;
    if (software_) return decode_openh264(frame);
    if (hardware_) return decode_hardware(frame);
    if (!frame.keyframe) return;  // waiting for a keyframe to open a new decoder
    // Leaves either `hardware_` or `software_` set, so this keyframe is decoded by one of them and
    // not lost.
    open_hardware_h264();
    if (hardware_) return decode_hardware(frame);
    if (software_) decode_openh264(frame);
  }

  // A picture clears both counters. An error, or too many units without a picture, closes the
  // decoder and asks for a keyframe; `decode_h264` then skips frames until one comes, unless
  // software has taken over.
  void decode_hardware(const InputFrame& frame) {
    auto result = hardware_->decode(frame.data, sample_time(frame.rtp_time));
    std::string error;
    if (result && !result->empty()) {
      hardware_failures_ = 0;
      units_without_picture_ = 0;
      for (decode::Nv12Picture& picture : *result) publish_nv12(std::move(picture), false);
      return;
    }
    if (result) {
      if (++units_without_picture_ < HW_UNITS_WITHOUT_PICTURE) return;
      error = fmt::format("{} units without a picture", HW_UNITS_WITHOUT_PICTURE);
    } else {
      error = std::move(result.error());
    }
    // Read before the decoder is destroyed, for the log lines below.
    const bool on_gpu = hardware_->on_gpu();
    hardware_->close();
    hardware_.reset();
    units_without_picture_ = 0;
    ++hardware_failures_;
    if (hardware_failures_ < HW_FAILURES_TO_SOFTWARE) {
      log::warn(TARGET, "H.264 VA-API decode failed; a new decoder at the next keyframe",
                {{"error", error}, {"on_gpu", yes_no(on_gpu)}});
    } else {
      software_ = true;
      log::warn(TARGET,
                "H.264 VA-API decode keeps failing; openh264 decodes from the next keyframe",
                {{"error", error}, {"on_gpu", yes_no(on_gpu)}, {"failures", hardware_failures_}});
    }
    keyframe_wanted();
  }

  void decode_openh264(const InputFrame& frame) {
    auto result = openh264_->decode(frame.data);
    // The stream may not have announced its size, so the real one is checked here and a too large
    // picture joins the error path.
    if (result && *result && !decode::picture_size_allowed((*result)->width, (*result)->height))
      result = std::unexpected(
          fmt::format("picture of {}×{} is too large", (*result)->width, (*result)->height));
    if (!result) {
      log::debug(TARGET, "decode error; asking for a keyframe", {{"error", result.error()}});
      // Unlike the hardware path, the decoder is kept after an error.
      keyframe_wanted();
      return;
    }
    // No picture from this unit is not an error.
    if (!*result) return;
    const I420View& picture = **result;
    // Four bytes per pixel: 1920×1080 needs 8294400. The buffer is a member so that its capacity
    // is reused between frames.
    scratch_.resize(static_cast<std::size_t>(picture.width) * picture.height * 4);
    i420_to_rgba(picture, scratch_);
    publish(picture.width, picture.height, Rgba{scratch_}, false);
  }

  void decode_av1(const InputFrame& frame) {
    // An AV1 frame means the H.264 hardware decoder is no longer in use; a later H.264 keyframe
    // opens a new one.
    if (hardware_) {
      hardware_->close();
      hardware_.reset();
    }
    if (av1_given_up_) return;
    // Silent, because the keyframe was already requested when the flag was set.
    if (av1_keyframe_needed_ && !frame.keyframe) return;
    std::optional<PictureSize> frame_size;
    std::optional<PictureSize> sequence_size;
    // Sizes are read from keyframes alone, so a new size takes effect there.
    if (frame.keyframe) {
      frame_size = s_.av1_frame_size(frame.data);
      sequence_size = s_.av1_sequence_size(frame.data);
      if (oversize(frame_size) || oversize(sequence_size)) {
        av1_keyframe_needed_ = true;
        return;
      }
    }
    if (!av1_) {
      if (!frame.keyframe) {
        // Reached when the stream is joined between keyframes; the request repeats with each such
        // frame.
        keyframe_wanted();
        return;
      }
      // The frame's own size comes first, then the sequence maximum, then the default.
      if (!open_av1(frame_size ? *frame_size : sequence_size.value_or(DEFAULT_OPEN_SIZE))) return;
    } else if (frame_size &&
               (frame_size->width != av1_->width() || frame_size->height != av1_->height())) {
      log::info(TARGET, "AV1 size changed; new decoder",
                {{"size", fmt::format("{}x{}", frame_size->width, frame_size->height)}});
      av1_->close();
      av1_.reset();
      if (!open_av1(*frame_size)) return;
    }
    av1_keyframe_needed_ = false;
    auto result = av1_->decode(frame.data, sample_time(frame.rtp_time));
    if (result) {
      for (decode::Nv12Picture& picture : *result) publish_nv12(std::move(picture), true);
      // An empty result neither counts as a failure nor clears the count. Moving the pictures out
      // leaves the vector's length intact, so this test still works.
      if (!result->empty()) av1_failures_ = 0;
      return;
    }
    log::warn(TARGET, "AV1 decode failed",
              {{"error", result.error()}, {"on_gpu", yes_no(av1_->on_gpu())}});
    av1_->close();
    av1_.reset();
    ++av1_failures_;
    av1_keyframe_needed_ = true;
    if (av1_failures_ >= AV1_FAILURES_TO_GIVE_UP) {
      av1_given_up_ = true;
      log::error(TARGET, "AV1 decode keeps failing; given up", {{"failures", av1_failures_}});
      send({DecoderNote::Av1Unusable{}});
    } else {
      keyframe_wanted();
    }
  }

  // A single failed opening gives AV1 up for the rest of the thread's life, while decode failures
  // are allowed to repeat.
  bool open_av1(PictureSize size) {
    auto opened = s_.open_decoder(Codec::Av1, size.width, size.height);
    if (opened && *opened) {
      av1_ = std::move(*opened);
      return true;
    }
    log::error(TARGET, "AV1 decoder failed to open; this PC cannot show AV1",
               {{"error", opened ? std::string("no decoder") : opened.error()}});
    av1_given_up_ = true;
    send({DecoderNote::Av1Unusable{}});
    return false;
  }

  // ---- publishing --------------------------------------------------------------------

  void publish_nv12(decode::Nv12Picture picture, bool av1) {
    publish(picture.width, picture.height, Nv12{std::move(picture.y), std::move(picture.uv)}, av1);
  }

  // Numbers start at 1, so 0 means nothing was published. The slot is filled before the note goes
  // out, so whoever gets the note finds this picture or a newer one.
  void publish(std::uint32_t width, std::uint32_t height, std::variant<Rgba, Nv12> pixels,
               bool av1) {
    ++generation_;
    c_.slot->put(DecodedFrame{
        .width = width, .height = height, .generation = generation_, .pixels = std::move(pixels)});
    note({.av1 = av1, .width = width, .height = height});
  }

  DecodeContext& c_;
  Seams& s_;

  std::deque<PendingFrame> queue_;
  std::optional<Instant> last_present_;
  std::unique_ptr<PlayoutTimeline> timeline_;
  std::optional<std::uint64_t> reader_;
  // Null in manual mode and after a reader change, until the next automatic frame.
  std::unique_ptr<AutoDelay> auto_delay_;
  std::optional<std::uint32_t> logged_delay_;

  std::unique_ptr<SoftwareH264> openh264_;
  std::vector<std::uint8_t> scratch_;

  std::unique_ptr<Nv12Decoder> hardware_;
  bool software_ = false;
  std::uint32_t hardware_failures_ = 0;
  std::uint32_t units_without_picture_ = 0;

  std::unique_ptr<Nv12Decoder> av1_;
  std::uint32_t av1_failures_ = 0;
  bool av1_keyframe_needed_ = false;
  bool av1_given_up_ = false;

  std::uint64_t generation_ = 0;
};

}  // namespace

// ---- shared records ------------------------------------------------------------------

void LatestPicture::put(DecodedFrame frame) {
  std::lock_guard lock(mutex_);
  frame_ = std::make_shared<const DecodedFrame>(std::move(frame));
}

std::shared_ptr<const DecodedFrame> LatestPicture::get() const {
  std::lock_guard lock(mutex_);
  // Null until the first `put`. A caller's reference keeps its picture alive after the slot has
  // moved on.
  return frame_;
}

std::expected<InputFrame, WaitEnd> FrameChannel::receive(std::optional<Instant> deadline) {
  auto frame = deadline ? frames_.receive_until(*deadline) : frames_.receive();
  if (frame) return std::move(*frame);
  // The empty result does not tell why the wait ended, so the channel is asked.
  return std::unexpected(frames_.closed() ? WaitEnd::Closed : WaitEnd::Deadline);
}

// ---- the thread ----------------------------------------------------------------------

void run(DecodeContext context) {
  // Without a source there is nothing to decode and nothing to stop.
  if (!context.frames) return;
  if (!context.slot || !context.delay || !context.counters || !context.seams.new_timeline ||
      !context.seams.new_auto_delay)
    log::error(TARGET, "decode thread started without its records");
  else
    DecodeLoop(context).run();
  // Also after a failed start: the connection's frames are refused rather than piled up.
  context.frames->stop();
}

namespace {

void* thread_main(void* argument) {
  // Takes ownership first, so the context is freed when the thread function returns.
  std::unique_ptr<DecodeContext> context(static_cast<DecodeContext*>(argument));
  ::pthread_setname_np(::pthread_self(), "zarnu-video-dec");
  run(std::move(*context));
  return nullptr;
}

}  // namespace

std::expected<DecodeThread, std::string> DecodeThread::spawn(DecodeContext context) {
  pthread_attr_t attributes;
  if (const int rc = ::pthread_attr_init(&attributes); rc != 0)
    return std::unexpected(fmt::format("pthread_attr_init: {}", std::strerror(rc)));
  if (const int rc = ::pthread_attr_setstacksize(&attributes, DECODE_STACK_BYTES); rc != 0) {
    ::pthread_attr_destroy(&attributes);
    return std::unexpected(fmt::format("pthread_attr_setstacksize: {}", std::strerror(rc)));
  }
  // Keeps ownership here until the thread exists; if `pthread_create` fails, the context is freed
  // on return.
  auto owned = std::make_unique<DecodeContext>(std::move(context));
  pthread_t id{};
  const int rc = ::pthread_create(&id, &attributes, thread_main, owned.get());
  ::pthread_attr_destroy(&attributes);
  if (rc != 0) return std::unexpected(fmt::format("pthread_create: {}", std::strerror(rc)));
  owned.release();  // the thread owns it now
  DecodeThread thread;
  thread.thread_ = id;
  return thread;
}

DecodeThread::DecodeThread(DecodeThread&& other) noexcept
    : thread_(std::exchange(other.thread_, std::nullopt)) {}

DecodeThread& DecodeThread::operator=(DecodeThread&& other) noexcept {
  if (this != &other) {
    // Assigning over a running thread blocks until it ends; its handle would otherwise be lost
    // unjoined.
    join();
    thread_ = std::exchange(other.thread_, std::nullopt);
  }
  return *this;
}

DecodeThread::~DecodeThread() {
  // Blocks until the loop returns, so the frame source has to be closed for this to finish.
  join();
}

// Clearing the handle makes a second call harmless, as a thread may be joined only once.
void DecodeThread::join() {
  if (!thread_) return;
  ::pthread_join(*thread_, nullptr);
  thread_.reset();
}

}  // namespace zarnu::viewer::decode
