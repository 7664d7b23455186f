// Scripted sound devices for tests: endpoints, defaults and configurations are set by the
// test, every build attempt is logged in order, a refusal rule can turn builds down, and
// each built stream can be fed, drained and sent errors from the test's thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio.hpp"

namespace platform::audio {

// Shared between the host's `streams` list and the built stream object, so a test can still read
// the flags and configuration after the stream is gone. Nothing here is locked: a stream must not
// be destroyed on one thread while another is inside one of the calls below.
struct FakeStreamState {
  Direction direction = Direction::Input;
  Endpoint endpoint;
  StreamConfig config;
  InputCallback input;
  OutputCallback output;
  ErrorCallback error;
  bool started = false;
  bool destroyed = false;

  // Input streams: hands the callback interleaved samples of the stream's format.
  void deliver(const void* data, std::size_t samples, const CallbackTiming& timing = {}) {
    // `input` is empty for an output stream and once the stream is destroyed; the samples are then
    // dropped. `started` is not consulted, so data reaches the callback even before `start`.
    if (input) input(data, samples, timing);
  }
  // Output streams: asks the callback to fill the buffer.
  void request(void* data, std::size_t samples, const CallbackTiming& timing = {}) {
    // Without an output callback the buffer keeps whatever it held; nothing fills it with silence.
    if (output) output(data, samples, timing);
  }
  // Works for both directions, since `build` stores the error callback either way.
  void fail(StreamErrorKind kind, std::string_view text) {
    if (error) error(StreamError{kind, text});
  }
};

class FakeHost : public Host {
 public:
  struct Device {
    Endpoint endpoint;
    StreamConfig config;
  };

  // List order is the order `endpoints` reports. Lookups by id take the first match, so a second
  // device with the same id is listed but never found.
  std::vector<Device> inputs, outputs;
  std::optional<std::string> default_input, default_output;  // endpoint ids
  std::optional<std::string> list_error;                     // endpoints() fails with it
  // Returns an error text to refuse a build, or nothing to accept it.
  std::function<std::optional<std::string>(Direction, const Endpoint&, const StreamConfig&)> refuse;
  // "input <id> <rate> <buffer frames>" per build attempt, in order.
  std::vector<std::string> open_log;
  // Accepted builds only, oldest first; destroying a stream does not take its state out.
  std::vector<std::shared_ptr<FakeStreamState>> streams;

  std::string_view name() const override { return "Fake"; }

  std::expected<std::vector<Endpoint>, std::string> endpoints(Direction direction) override {
    // Only the listing checks `list_error`; the default lookups below still answer while it is
    // set.
    if (list_error) return std::unexpected(*list_error);
    std::vector<Endpoint> out;
    for (const Device& d : devices(direction)) out.push_back(d.endpoint);
    return out;
  }

  std::expected<std::optional<Endpoint>, std::string> default_endpoint(
      Direction direction) override {
    const auto& id = direction == Direction::Input ? default_input : default_output;
    // Having no default is a successful, empty answer, not an error.
    if (!id) return std::optional<Endpoint>{};
    for (const Device& d : devices(direction))
      if (d.endpoint.id == *id) return std::optional<Endpoint>{d.endpoint};
    // A default id that matches no device also reads as no default: "b" with only "a" listed gives
    // an empty optional.
    return std::optional<Endpoint>{};
  }

  std::expected<StreamConfig, std::string> default_config(Direction direction,
                                                          const Endpoint& endpoint) override {
    for (const Device& d : devices(direction))
      if (d.endpoint.id == endpoint.id) return d.config;
    // Unlike the default lookup, an unknown id is an error here.
    return std::unexpected(std::string("no such device"));
  }

  std::expected<std::unique_ptr<Stream>, std::string> build_input(const Endpoint& endpoint,
                                                                  const StreamConfig& config,
                                                                  InputCallback data,
                                                                  ErrorCallback error) override {
    // The empty output callback makes `request` do nothing on this stream.
    return build(Direction::Input, endpoint, config, std::move(data), {}, std::move(error));
  }

  std::expected<std::unique_ptr<Stream>, std::string> build_output(const Endpoint& endpoint,
                                                                   const StreamConfig& config,
                                                                   OutputCallback data,
                                                                   ErrorCallback error) override {
    return build(Direction::Output, endpoint, config, {}, std::move(data), std::move(error));
  }

  // The newest stream built for a direction, or null.
  std::shared_ptr<FakeStreamState> last(Direction direction) const {
    // Searches from the back, destroyed streams included: after input A, output B, input C, asking
    // for Input gives C.
    for (auto it = streams.rbegin(); it != streams.rend(); ++it)
      if ((*it)->direction == direction) return *it;
    return nullptr;
  }

 private:
  class FakeStream : public Stream {
   public:
    explicit FakeStream(std::shared_ptr<FakeStreamState> state) : state_(std::move(state)) {}
    ~FakeStream() override {
      // The state lives on in `streams`, so the callbacks are emptied here: what they captured is
      // released, and later test calls do not reach an owner that may be gone.
      state_->destroyed = true;
      state_->input = {};
      state_->output = {};
      state_->error = {};
    }
    std::expected<void, std::string> start() override {
      // Only sets the flag; no callback runs until the test makes one.
      state_->started = true;
      return {};
    }

   private:
    std::shared_ptr<FakeStreamState> state_;
  };

  const std::vector<Device>& devices(Direction direction) const {
    return direction == Direction::Input ? inputs : outputs;
  }

  std::expected<std::unique_ptr<Stream>, std::string> build(Direction direction,
                                                            const Endpoint& endpoint,
                                                            const StreamConfig& config,
                                                            InputCallback in, OutputCallback out,
                                                            ErrorCallback error) {
    // Logged before `refuse` is asked, so refused attempts appear too. An endpoint "mic" at rate
    // 48000 with 480 buffer frames gives "input mic 48000 480".
    open_log.push_back(std::string(direction == Direction::Input ? "input " : "output ") +
                       endpoint.id + " " + std::to_string(config.rate) + " " +
                       std::to_string(config.buffer_frames));
    // With no rule set every build is accepted, even for an endpoint in neither device list. A
    // refusal returns before any state is stored, so `last` still gives the earlier stream.
    if (refuse)
      if (auto why = refuse(direction, endpoint, config)) return std::unexpected(*why);
    auto state = std::make_shared<FakeStreamState>();
    state->direction = direction;
    state->endpoint = endpoint;
    state->config = config;
    state->input = std::move(in);
    state->output = std::move(out);
    state->error = std::move(error);
    streams.push_back(state);
    return std::make_unique<FakeStream>(state);
  }
};

}  // namespace platform::audio
