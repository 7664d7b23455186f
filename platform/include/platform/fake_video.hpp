// A scripted asynchronous transform for tests: events fall due at instants of the test's
// clock, outputs and refusals come from the script, and everything asked of it is recorded.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <platform/video.hpp>

namespace platform::video {

struct TransformScript {
  using Instant = std::chrono::steady_clock::time_point;

  std::function<Instant()> now;

  // Events and failures of next_event, each due from its instant on.
  std::deque<std::pair<Instant, std::expected<Event, Failure>>> events;
  // Answers of process_output, in order; NoSample when none is left.
  std::deque<std::expected<Produced, Failure>> outputs;
  // Called after each accepted input, with its time: the place to schedule answers.
  std::function<void(TransformScript&, std::int64_t time)> on_input;

  bool codec_properties = true;
  std::set<Property> refused_properties;
  std::set<std::uint32_t> refused_profiles;
  std::optional<Failure> input_type_failure;
  std::map<Message, Failure> message_failures;
  std::optional<Failure> input_failure;
  std::optional<Failure> renegotiate_failure;
  // DrainComplete falls due this long after CommandDrain; never when none.
  std::optional<std::chrono::microseconds> drain_time = std::chrono::microseconds(0);
  // Called inside shutdown, before it is recorded as done: a slow or hanging shutdown.
  std::function<void()> on_shutdown;

  // Recorded.
  std::optional<OutputType> output_type;
  std::optional<InputType> input_type;
  std::vector<std::pair<Property, std::uint32_t>> properties;
  std::vector<Message> messages;
  std::vector<std::int64_t> inputs;
  std::vector<std::int64_t> durations;
  int renegotiations = 0;

  // Written by the thread that shuts the transform down.
  mutable std::mutex mutex;
  std::optional<Instant> shut_down_at;
  std::optional<Instant> shutdown_time() const {
    std::lock_guard lock(mutex);
    return shut_down_at;
  }

  void schedule(std::chrono::microseconds after, std::expected<Event, Failure> event);
};

std::unique_ptr<AsyncTransform> scripted_transform(std::shared_ptr<TransformScript> script);

}  // namespace platform::video
