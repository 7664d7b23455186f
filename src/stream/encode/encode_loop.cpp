/*
 * Runs the encoder thread: it takes captured pictures, encodes them and hands finished frames to
 * the output. Each pass takes the newest picture, applies waiting control messages, reopens the
 * encoder if size, codec or rate changed, thins pictures to the frame rate, scales if needed and
 * encodes. Failures are met by stepping down: without the scaler the stream goes on at the source
 * size, AV1 gives way to H.264, and H.264 to the CPU encoder. The loop's own state belongs to its
 * thread; the counters and encoder name in `PipelineStats` are kept for reading from others.
 */
#include "stream/encode/encode_loop.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "log/log.hpp"
#include "stream/encode/frame_gate.hpp"
#include "stream/rtp/annexb.hpp"
#include "stream/rtp/video_clock.hpp"

namespace zarnu::stream::encode {

std::string PipelineStats::encoder_name() const {
  std::lock_guard lock(name_mutex_);
  return name_;
}

void PipelineStats::set_encoder_name(std::string name) {
  std::lock_guard lock(name_mutex_);
  name_ = std::move(name);
}

void PipelineStats::raise_encode_max(std::uint64_t us) {
  std::uint64_t old = encode_us_max.load(std::memory_order_relaxed);
  // A failed exchange reloads `old`, so the loop ends once this value is stored or another thread
  // has stored one at least as large.
  while (us > old && !encode_us_max.compare_exchange_weak(old, us, std::memory_order_relaxed)) {
  }
}

namespace {

class QueueSource final : public PictureSource {
 public:
  explicit QueueSource(std::shared_ptr<capture::FrameQueue> frames) : frames_(std::move(frames)) {}

  Wait wait(std::chrono::milliseconds timeout) override {
    if (auto frame = frames_->receive_for(timeout)) return std::move(*frame);
    // Closed is reported only when the queue is empty too, so pictures queued before the close are
    // still handed out.
    if (frames_->closed() && frames_->size() == 0) return Closed{};
    return TimedOut{};
  }

  std::optional<capture::CapturedFrame> try_take() override { return frames_->try_receive(); }

  void request(const capture::FrameRequest& request) override { frames_->set_request(request); }

 private:
  std::shared_ptr<capture::FrameQueue> frames_;
};

// The cap as a height in lines; 0 means no cap, which is how `encode_size` reads it.
constexpr std::uint32_t cap_height(config::ResolutionCap cap) {
  switch (cap) {
    case config::ResolutionCap::P1440:
      return 1440;
    case config::ResolutionCap::P1080:
      return 1080;
    case config::ResolutionCap::P720:
      return 720;
    case config::ResolutionCap::Native:
      break;
  }
  return 0;
}

// A LEB128 size of at most 8 bytes at `at`; none when it does not end within the data.
std::optional<std::uint64_t> leb128(std::span<const std::uint8_t> data, std::size_t& at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    if (at >= data.size()) return std::nullopt;
    const std::uint8_t byte = data[at++];
    // Seven bits a byte, lowest first; a set top bit means more follow. 0x96 0x01 gives 22 + (1 <<
    // 7) = 150. `at` is left behind the last byte read.
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

constexpr std::uint8_t OBU_SEQUENCE_HEADER = 1;
constexpr std::uint8_t OBU_TEMPORAL_DELIMITER = 2;
constexpr std::uint8_t OBU_FRAME_HEADER = 3;
constexpr std::uint8_t OBU_FRAME = 6;

using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

// `run` calls `start` once and then `pass` until it returns false. The call operators are public
// because `take_controls` passes the loop itself to `std::visit` as the visitor.
class EncodeLoop {
 public:
  explicit EncodeLoop(EncodeLoopParts parts) : p_(std::move(parts)), clock_(*p_.clock) {}

  void run() {
    start();
    while (pass()) {
    }
  }

 private:
  struct Picture {
    capture::FrameRef frame;
    std::int64_t time = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };

  // Takes over an encoder that is already open: size, frame rate and bitrate come from the stats,
  // which must therefore be filled in before the loop starts.
  void start() {
    if (p_.boost) {
      raise();
      log::info(TARGET, "stream encoder priority", {{"kind", boost_kind_}});
    }
    rtp_ = p_.rtp_offset ? rtp::VideoClock(*p_.rtp_offset) : rtp::VideoClock();
    codec_ = p_.encoder->codec();
    wanted_codec_ = codec_;
    PipelineStats& s = *p_.stats;
    s.codec = static_cast<std::uint8_t>(codec_);
    s.set_encoder_name(p_.encoder->name());
    width_ = s.width.load();
    height_ = s.height.load();
    wanted_fps_ = std::max<std::uint32_t>(s.fps.load(), 1);
    bitrate_ = s.bitrate.load();
    started_ = clock_.now();
    ask_pictures();
  }

  // What the capture is to read: the encoder's rate, at the encoded size while pictures are
  // scaled.
  void ask_pictures() {
    const capture::FrameRequest request{effective_fps(), p_.scaler ? width_ : 0,
                                        p_.scaler ? height_ : 0};
    // The capture hears of a request only when it differs from the last, so this can be called on
    // every pass. A size of 0 × 0 goes out when there is no scaler.
    if (asked_ && *asked_ == request) return;
    p_.pictures->request(request);
    asked_ = request;
  }

  void raise() {
    if (!p_.raise_thread) {
      boost_kind_ = "none";
      return;
    }
    ThreadRaise raised = p_.raise_thread();
    boost_kind_ = std::move(raised.kind);
    // The hold is kept for as long as the raise is wanted; `Boost` lets go of it by resetting the
    // pointer.
    boost_hold_ = std::move(raised.hold);
  }

  std::uint64_t elapsed_us() const {
    const auto d = clock_.now() - started_;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 0));
  }

  std::int64_t now_ticks() const {
    return std::chrono::duration_cast<Ticks>(clock_.now().time_since_epoch()).count();
  }

  // Step by step, one picture; false when the loop ends.
  bool pass() {
    std::optional<Picture> in_hand = next_picture();
    // No picture means either that the source has closed, which ends the loop, or that a second
    // passed before any picture was kept, which only ends this pass.
    if (!in_hand) return !ended_;
    // Taken after the wait, so a change that arrived during it already counts for this picture.
    take_controls();
    Picture& picture = *in_hand;

    const bool textured = picture.frame != nullptr;
    // The source's size; the picture itself may come scaled already.
    const std::uint32_t source_w = picture.width;
    const std::uint32_t source_h = picture.height;
    // Without a scaler a real frame cannot be made smaller, so the cap is ignored and the source
    // size is encoded. A picture without a frame has nothing to scale, so there the cap counts.
    const auto [w, h] = encode_size(source_w, source_h, cap_, p_.scaler.has_value() || !textured);

    bool reopened = false;
    if (w != width_ || h != height_ || reopen_pending_) {
      switch (reopen(w, h)) {
        case Reopen::Done:
          reopened = true;
          break;
        case Reopen::PictureDropped:
          return true;
        // The old encoder stays with its old `width_` and `height_`. The size still differs or the
        // pending flag is still set, so a later pass tries again.
        case Reopen::Kept:
          break;
      }
    }

    ask_pictures();
    if (textured && scaled_for_another_size(picture)) {
      // Scaled by the capture before it heard of this size: the next one is read for it.
      p_.stats->dropped += 1;
      // Forgotten as well, or a source falling quiet now would have this wrongly sized picture
      // repeated every second.
      last_.reset();
      return true;
    }

    const std::uint32_t fps = effective_fps();
    // The gate works for one rate, so it is reset when the effective rate changes, which a
    // different encoder's limit can cause too.
    if (fps != gate_fps_) {
      gate_.reset(fps);
      gate_fps_ = fps;
    }
    const std::uint64_t now = elapsed_us();
    // The first picture after a reopen skips the gate and becomes its new starting point, so a new
    // encoder gets a picture at once. Rates at or above the threshold are not gated at all.
    if (reopened) {
      gate_.restart(now);
    } else if (fps < p_.gate_threshold && !gate_.admit(now)) {
      p_.stats->dropped += 1;
      return true;
    }

    capture::FrameRef encoded_from = picture.frame;
    if (p_.scaler && textured) {
      auto scaled = p_.scaler->scale(picture.frame, 0);
      if (!scaled) {
        log::warn(TARGET, "scaling failed; the stream goes on at the source size",
                  {{"error", scaled.error()}});
        // With the scaler gone, the next pass works out the source size and reopens the encoder
        // for it; this picture is given up.
        p_.scaler.reset();
        ask_pictures();
        return true;
      }
      encoded_from = std::move(scaled->frame);
    }
    return encode(picture, encoded_from);
  }

  bool scaled_for_another_size(const Picture& picture) const {
    // A frame still at the source size is fine, as the scaler can handle it. One already scaled
    // must match the encoder: 1280x720 from a 1920x1080 source passes while 1280x720 is encoded,
    // but not once that becomes 1600x900.
    const auto w = static_cast<std::uint32_t>(std::max(picture.frame->width, 0));
    const auto h = static_cast<std::uint32_t>(std::max(picture.frame->height, 0));
    if (w == picture.width && h == picture.height) return false;
    return !p_.scaler || w != width_ || h != height_;
  }

  // The picture of this pass: the newest one waiting, or the last one again while the source
  // is quiet. None when this pass has nothing to do (or the pictures ended).
  std::optional<Picture> next_picture() {
    PipelineStats& s = *p_.stats;
    // The one-second limit also sets the pace of the repeats for a quiet source.
    auto waited = p_.pictures->wait(std::chrono::seconds(1));
    if (std::holds_alternative<PictureSource::Closed>(waited)) {
      ended_ = true;
      return std::nullopt;
    }
    if (std::holds_alternative<PictureSource::TimedOut>(waited)) {
      if (!last_) return std::nullopt;
      if (!quiet_) {
        log::info(TARGET, "stream source quiet; the last frame goes out once a second");
        quiet_ = true;
      }
      s.repeated += 1;
      Picture again = *last_;
      // Stamped with the present time, since the kept picture's own time would give the repeat an
      // old timestamp.
      again.time = now_ticks();
      return again;
    }
    if (quiet_) log::info(TARGET, "stream source changed again; repeats stop");
    quiet_ = false;
    auto frame = std::get<capture::CapturedFrame>(std::move(waited));
    s.captured += 1;
    // Only the newest picture is worth encoding. With three waiting, `captured` rises by 3 and
    // `dropped` by 2.
    while (auto newer = p_.pictures->try_take()) {
      frame = std::move(*newer);
      s.captured += 1;
      s.dropped += 1;
    }
    Picture picture{std::move(frame.frame), frame.time, static_cast<std::uint32_t>(frame.width),
                    static_cast<std::uint32_t>(frame.height)};
    // The copy shares the frame through its reference, so the frame stays alive until another
    // picture takes its place.
    last_ = picture;
    return picture;
  }

  void take_controls() {
    if (!p_.control) return;
    while (auto message = p_.control->try_receive()) std::visit(*this, *message);
  }

 public:
  void operator()(const control::ForceKeyframe&) { p_.encoder->force_keyframe(); }
  void operator()(const control::SetBitrate& m) {
    if (auto set = p_.encoder->set_bitrate(m.bitrate); set)
      p_.stats->bitrate = m.bitrate;
    else
      log::debug(TARGET, "encoder refused a bitrate change", {{"error", set.error()}});
    // Kept even when the encoder refuses, so the next encoder is opened at the wanted rate; the
    // stats show only what was accepted.
    bitrate_ = m.bitrate;
  }
  void operator()(const control::Codec& m) {
    const Codec wanted = m.av1 ? Codec::Av1 : Codec::H264;
    if (wanted != wanted_codec_) reopen_pending_ = true;
    wanted_codec_ = wanted;
  }
  void operator()(const control::Quality& m) {
    cap_ = m.cap;
    const std::uint32_t fps = std::max<std::uint32_t>(m.fps, 1);
    // The frame rate is part of the encoder's settings and needs a reopen. A new cap needs no
    // flag: `pass` notices when the resulting size differs.
    if (fps != wanted_fps_) reopen_pending_ = true;
    wanted_fps_ = fps;
  }
  void operator()(const control::Boost& m) {
    // The old raise is released before a new one is requested, so switching on twice never holds
    // two.
    boost_hold_.reset();
    if (m.on) raise();
  }

 private:
  enum class Reopen { Done, Kept, PictureDropped };

  Reopen reopen(std::uint32_t w, std::uint32_t h) {
    // After a failed open, further attempts wait two seconds, so a refusing encoder is not tried
    // again for every picture.
    if (failed_at_ && clock_.now() - *failed_at_ < std::chrono::seconds(2)) return Reopen::Kept;
    // Opened while the old encoder is still in place, so a failure leaves the stream running.
    auto opened = p_.factory->open(EncoderSettings{w, h, wanted_fps_, bitrate_, wanted_codec_});
    if (!opened) {
      log::warn(TARGET, "encoder could not be reopened; keeping the old one",
                {{"error", opened.error()}});
      failed_at_ = clock_.now();
      return Reopen::Kept;
    }
    take_encoder(std::move(*opened), w, h);
    failed_at_.reset();
    reopen_pending_ = false;
    if (p_.scaler) {
      if (auto resized = p_.scaler->set_output_size(w, h); !resized) {
        log::warn(TARGET, "scaler could not change size; the stream goes on at the source size",
                  {{"error", resized.error()}});
        p_.scaler.reset();
        // The new encoder is already set to the scaled size, which nothing can produce any more;
        // the next pass reopens it at the source size.
        return Reopen::PictureDropped;
      }
    }
    return Reopen::Done;
  }

  // The new encoder replaces the old one (a hardware one retires as it goes).
  void take_encoder(std::unique_ptr<StreamEncoder> fresh, std::uint32_t w, std::uint32_t h) {
    p_.encoder = std::move(fresh);
    // Viewers cannot decode a new encoder's delta frames against the old one's pictures, so it has
    // to begin with a key frame.
    p_.encoder->force_keyframe();
    codec_ = p_.encoder->codec();
    width_ = w;
    height_ = h;
    PipelineStats& s = *p_.stats;
    s.codec = static_cast<std::uint8_t>(codec_);
    s.set_encoder_name(p_.encoder->name());
    s.width = w;
    s.height = h;
    s.fps = effective_fps();
    // The kept sequence header describes the old encoder's stream and must not be put before the
    // new one's frames.
    av1_header_.reset();
  }

  std::uint32_t effective_fps() const {
    return std::max<std::uint32_t>(std::min(p_.encoder->max_fps(), wanted_fps_), 1);
  }

  bool encode(const Picture& picture, const capture::FrameRef& from) {
    EncoderInput input{std::nullopt, picture.time, width_, height_};
    // Without a frame the input goes out with an empty picture. Otherwise it points into the
    // frame's pixels and carries `from` along, which keeps them alive.
    if (from)
      input.picture = platform::video::BgraPicture{
          from->pixels.data(), static_cast<std::uint32_t>(from->stride),
          static_cast<std::uint32_t>(from->width), static_cast<std::uint32_t>(from->height), from};
    PipelineStats& s = *p_.stats;
    // Goes round again only after the CPU encoder has taken over, so the picture that failed is
    // encoded by it rather than lost.
    for (;;) {
      const auto began = clock_.now();
      auto out = p_.encoder->encode(input);
      const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(clock_.now() - began).count(), 0));
      // Failed calls are counted and timed too; `last_encode_us` is set only when a frame came
      // out.
      s.encode_calls += 1;
      s.encode_us_total += us;
      s.raise_encode_max(us);
      if (out) {
        // The encoder took the picture but has nothing to send yet; the loop simply goes on.
        if (!*out) return true;
        s.last_encode_us = us;
        return hand_on(std::move(**out));
      }
      if (codec_ == Codec::Av1) {
        log::warn(TARGET, "AV1 encode failed; H.264 from the next frame", {{"error", out.error()}});
        wanted_codec_ = Codec::H264;
        reopen_pending_ = true;
        // The pause after a failed open is lifted, so the change to H.264 can happen on the very
        // next picture.
        failed_at_.reset();
        return true;
      }
      // A hardware H.264 encoder gives way to the CPU encoder once, with this picture.
      auto cpu = p_.factory->cpu_after_encode_error(
          *p_.encoder, EncoderSettings{width_, height_, wanted_fps_, bitrate_, Codec::H264},
          out.error());
      // No fallback is left: returning false ends the loop.
      if (!cpu) {
        log::warn(TARGET, "encode failed; the stream stops", {{"error", cpu.error()}});
        return false;
      }
      take_encoder(std::move(*cpu), width_, height_);
      wanted_codec_ = Codec::H264;
    }
  }

  bool hand_on(EncoderOutput out) {
    EncodedFrame frame;
    frame.codec = codec_;
    if (codec_ == Codec::H264) {
      auto data = rtp::normalize_annexb(out.data);
      frame.keyframe = rtp::has_keyframe(data);
      frame.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
    } else {
      frame.data = av1_unit(std::move(out.data), frame.keyframe);
    }
    // Drawn only for frames that are handed on, from the picture's time rather than the moment
    // encoding finished.
    frame.rtp_timestamp = rtp_.next(out.time);
    PipelineStats& s = *p_.stats;
    s.encoded += 1;
    if (frame.keyframe) s.keyframes += 1;
    s.bytes += frame.data->size();
    // The receiver decides whether to go on: false from the output ends the loop.
    return p_.output(std::move(frame));
  }

  // A sequence header is kept for key frames that come without one.
  std::shared_ptr<const std::vector<std::uint8_t>> av1_unit(std::vector<std::uint8_t> data,
                                                            bool& keyframe) {
    const Av1Unit unit = walk_av1(data);
    if (unit.sequence_header) {
      const auto [at, length] = *unit.sequence_header;
      av1_header_.emplace(data.begin() + static_cast<std::ptrdiff_t>(at),
                          data.begin() + static_cast<std::ptrdiff_t>(at + length));
      keyframe = true;
    } else {
      // A key frame without its own header gets the kept one, placed right behind the temporal
      // delimiter, which has to stay first in the unit. A viewer that joins at this frame can then
      // decode it.
      keyframe = unit.key_frame;
      if (keyframe && av1_header_)
        data.insert(data.begin() + static_cast<std::ptrdiff_t>(unit.delimiter_end),
                    av1_header_->begin(), av1_header_->end());
    }
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
  }

  // Must stay the first member: `clock_` and `cap_` are initialised from it, in declaration order.
  EncodeLoopParts p_;
  Clock& clock_;
  bool ended_ = false;
  Codec codec_ = Codec::H264;
  Codec wanted_codec_ = Codec::H264;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t wanted_fps_ = 1;
  std::uint32_t bitrate_ = 0;
  config::ResolutionCap cap_ = p_.cap;
  bool reopen_pending_ = false;
  std::optional<Clock::Instant> failed_at_;
  std::optional<Picture> last_;
  bool quiet_ = false;
  FrameGate gate_;
  std::uint32_t gate_fps_ = 0;
  rtp::VideoClock rtp_{0};
  Clock::Instant started_{};
  std::optional<std::vector<std::uint8_t>> av1_header_;
  std::string boost_kind_;
  std::shared_ptr<void> boost_hold_;
  std::optional<capture::FrameRequest> asked_;
};

}  // namespace

std::unique_ptr<PictureSource> frame_queue_source(std::shared_ptr<capture::FrameQueue> frames) {
  return std::make_unique<QueueSource>(std::move(frames));
}

std::pair<std::uint32_t, std::uint32_t> encode_size(std::uint32_t width, std::uint32_t height,
                                                    config::ResolutionCap cap, bool cap_counts) {
  // 64-bit, so that width times cap cannot overflow. 1366x768 under a 720 cap gives 1366 × 720 /
  // 768 = 1280.6, cut to 1280, so 1280x720. Sources at or below the cap are not enlarged.
  std::uint64_t w = width;
  std::uint64_t h = height;
  const std::uint32_t c = cap_height(cap);
  if (cap_counts && c != 0 && h > c) {
    w = w * c / h;
    h = c;
  }
  const auto even = [](std::uint64_t v) {
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(v) & ~1u, 2);
  };
  return {even(w), even(h)};
}

// Steps from one OBU to the next by its size field. Damaged data stops the walk, and whatever was
// found up to there is returned.
Av1Unit walk_av1(std::span<const std::uint8_t> unit) {
  Av1Unit found;
  std::size_t at = 0;
  bool first = true;
  while (at < unit.size()) {
    const std::size_t begin = at;
    const std::uint8_t header = unit[at++];
    // Without a size the start of the next OBU is unknown. A header of 0x0A has the size bit set
    // and type (0x0A >> 3) & 0x0F = 1, a sequence header.
    if ((header & 0x02) == 0) break;  // no size field
    if ((header & 0x04) != 0) ++at;   // the extension byte
    const auto size = leb128(unit, at);
    // A size that runs past the data is refused before `at` moves; the `min` keeps the subtraction
    // from wrapping.
    if (!size || *size > unit.size() - std::min(at, unit.size())) break;
    const std::size_t payload = at;
    at += static_cast<std::size_t>(*size);
    const std::uint8_t type = (header >> 3) & 0x0F;
    if (type == OBU_SEQUENCE_HEADER && !found.sequence_header)
      found.sequence_header = std::pair{begin, at - begin};
    // Below 32 the top three bits are zero: `show_existing_frame` is off and the frame type is 0,
    // a key frame. 0x10 passes, while 0x30 has frame type 1, an inter frame.
    if ((type == OBU_FRAME || type == OBU_FRAME_HEADER) && *size >= 1 && unit[payload] < 32)
      found.key_frame = true;
    if (first && type == OBU_TEMPORAL_DELIMITER) found.delimiter_end = at;
    first = false;
  }
  return found;
}

void run_encode_loop(EncodeLoopParts parts) {
  EncodeLoop loop(std::move(parts));
  loop.run();
}

std::expected<EncodeThread, std::string> start_encode_loop(EncodeLoopParts parts) {
  try {
    return EncodeThread(std::thread([parts = std::move(parts)]() mutable {
      ::pthread_setname_np(::pthread_self(), "zarnu-video-enc");
      // Taken out before the parts are moved away, and called only after `run_encode_loop` has
      // returned, when the loop and its encoder are already destroyed.
      auto ended = std::move(parts.ended);
      run_encode_loop(std::move(parts));
      if (ended) ended();
    }));
  } catch (const std::system_error& e) {
    // `std::thread` throws when the system gives it no thread. The parts went into the lambda and
    // are gone by then, and `ended` is not called, so this error is the caller's only notice.
    return std::unexpected(std::string("encoder thread: ") + e.what());
  }
}

}  // namespace zarnu::stream::encode
