/*
 * Feeds pictures to an asynchronous hardware transform and collects its output by polling events.
 * drain is the hub: it turns each NeedInput into a credit, each encoded sample into a queue entry
 * and DrainComplete into a flag. encode spends one credit per picture and returns the oldest
 * queued output, waiting only briefly for either. retire uses the same drain to flush the
 * transform before it hands it to a retire thread.
 */
#include "stream/encode/vaapi_encoder.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "log/log.hpp"
#include "stream/encode/encoders.hpp"

namespace zarnu::stream::encode {

namespace {

using namespace std::chrono_literals;
using platform::video::Event;
using platform::video::Failure;
using platform::video::Message;
using platform::video::Property;

constexpr auto POLL_STEP = 100us;
constexpr auto INPUT_WAIT = 4ms;
constexpr auto OUTPUT_WAIT = 2ms;
constexpr auto DRAIN_WAIT = 1s;
constexpr auto DRAIN_STEP = 1ms;

}  // namespace

std::string call_error(std::string_view call, const Failure& failure) {
  const std::string_view name = failure.call.empty() ? call : std::string_view(failure.call);
  // Made unsigned so that a negative code prints as its bit pattern: -1 becomes 0xFFFFFFFF.
  const auto code = static_cast<std::uint32_t>(failure.code);
  if (failure.message.empty()) return fmt::format("{}: 0x{:08X}", name, code);
  return fmt::format("{}: {} (0x{:08X})", name, failure.message, code);
}

VaapiEncoder::VaapiEncoder(Opened opened, EncoderRuntime runtime)
    : vendor_(std::move(opened.vendor)),
      transform_(std::move(opened.transform)),
      fps_(opened.fps),
      height_(opened.height),
      codec_(opened.codec),
      peak_constrained_(opened.peak_constrained),
      runtime_(std::move(runtime)) {}

VaapiEncoder::~VaapiEncoder() {
  retire();
}

std::expected<bool, std::string> VaapiEncoder::drain() {
  bool queued = false;
  for (;;) {
    auto event = transform_->next_event();
    if (!event) {
      if (event.error().no_event) return queued;
      return std::unexpected(call_error("GetEvent", event.error()));
    }
    switch (*event) {
      case Event::NeedInput:
        ++input_credits_;
        break;
      case Event::HaveOutput: {
        auto produced = transform_->process_output();
        if (!produced) return std::unexpected(call_error("ProcessOutput", produced.error()));
        if (std::holds_alternative<platform::video::StreamChange>(*produced)) {
          // A stream change carries no sample: the output type is negotiated again and the loop
          // goes on to the next event.
          if (auto changed = transform_->renegotiate_output(); !changed)
            return std::unexpected(call_error("SetOutputType", changed.error()));
        } else if (auto* sample = std::get_if<platform::video::Sample>(&*produced)) {
          queue_.push_back({sample->time, std::move(sample->data)});
          queued = true;
        }
        break;
      }
      case Event::DrainComplete:
        drain_complete_ = true;
        break;
      case Event::Other:
        break;
    }
  }
}

std::optional<EncoderOutput> VaapiEncoder::take_oldest() {
  if (queue_.empty()) return std::nullopt;
  EncoderOutput out = std::move(queue_.front());
  queue_.pop_front();
  return out;
}

// An empty optional is not an error: the picture was skipped, or its output is not ready and a
// later call returns it. The output returned may therefore belong to an earlier picture than
// `input`.
std::expected<std::optional<EncoderOutput>, std::string> VaapiEncoder::encode(
    const EncoderInput& input) {
  Clock& clock = *runtime_.clock;
  if (auto drained = drain(); !drained) return std::unexpected(drained.error());
  if (!input.picture)
    return std::unexpected(std::string("the hardware encoder needs a GPU texture"));

  // Without a credit the transform has not asked for input. Poll for up to 4 ms, then skip this
  // picture rather than hold up the caller.
  if (input_credits_ <= 0) {
    const auto until = clock.now() + INPUT_WAIT;
    while (input_credits_ <= 0 && clock.now() < until) {
      clock.sleep(POLL_STEP);
      if (auto drained = drain(); !drained) return std::unexpected(drained.error());
    }
  }
  if (input_credits_ > 0) {
    // The length of one frame in units of 100 ns: 60 fps gives 166666. The max keeps an fps of 0
    // from dividing by zero.
    const std::int64_t duration = 10'000'000 / std::max<std::uint32_t>(fps_, 1);
    auto fed = transform_->process_input(*input.picture, input.time, duration);
    if (!fed) return std::unexpected(call_error("ProcessInput", fed.error()));
    --input_credits_;
  } else {
    log::trace(TARGET, "encoder not ready for input; frame skipped");
  }

  // At most one output leaves per call, oldest first; with one already queued, the 2 ms wait is
  // not needed.
  if (!queue_.empty()) return take_oldest();
  const auto until = clock.now() + OUTPUT_WAIT;
  while (clock.now() < until) {
    auto drained = drain();
    if (!drained) return std::unexpected(drained.error());
    if (!queue_.empty()) return take_oldest();
    clock.sleep(POLL_STEP);
  }
  return std::optional<EncoderOutput>();
}

void VaapiEncoder::force_keyframe() {
  if (!transform_->has_codec_properties()) return;
  if (auto set = transform_->set_property(Property::ForceKeyFrame, 1); !set)
    log::debug(TARGET, "encoder refused a forced keyframe",
               {{"error", call_error("AVEncVideoForceKeyFrame", set.error())}});
}

std::expected<void, std::string> VaapiEncoder::set_bitrate(std::uint32_t bitrate) {
  if (!transform_->has_codec_properties()) return std::unexpected(std::string("no codec API"));
  if (!peak_constrained_) {
    if (auto set = transform_->set_property(Property::MeanBitRate, bitrate); !set)
      return std::unexpected(call_error("AVEncCommonMeanBitRate", set.error()));
    return {};
  }
  // The requested rate becomes the peak, while the mean stays at or below the recommended rate. If
  // 6 Mbit/s is recommended, a request for 10 sets mean 6 and peak 10, and a request for 4 sets
  // both to 4.
  const std::uint32_t mean = std::min(bitrate, recommended_rate(height_, fps_, codec_));
  if (auto set = transform_->set_property(Property::MeanBitRate, mean); !set)
    return std::unexpected(call_error("AVEncCommonMeanBitRate", set.error()));
  if (auto set = transform_->set_property(Property::MaxBitRate, bitrate); !set)
    return std::unexpected(call_error("AVEncCommonMaxBitRate", set.error()));
  (void)transform_->set_property(Property::BufferSize, bitrate);
  return {};
}

std::string VaapiEncoder::name() const {
  return fmt::format("{} {}, hardware", vendor_name(vendor_), codec_name(codec_));
}

// Samples drained here are dropped with the queue; draining only lets the transform finish its
// work before the shutdown.
void VaapiEncoder::retire() {
  if (!transform_) return;
  Clock& clock = *runtime_.clock;
  (void)transform_->message(Message::EndOfStream);
  if (transform_->message(Message::CommandDrain)) {
    const auto until = clock.now() + DRAIN_WAIT;
    while (!drain_complete_ && clock.now() < until) {
      if (!drain()) break;
      if (drain_complete_) break;
      clock.sleep(DRAIN_STEP);
    }
  }
  if (!drain_complete_)
    log::warn(TARGET,
              "hardware encoder did not finish its frames in time; shutting it down anyway");
  (void)transform_->message(Message::EndStreaming);
  // The move leaves transform_ null, so a second call returns at once. The retire thread goes on
  // using `clock` after this encoder is gone, so the clock must outlive it.
  hand_to_retire_thread(RetireHolder(std::move(transform_)), clock, runtime_.start_retire_thread);
  queue_.clear();
}

}  // namespace zarnu::stream::encode
