// Sound devices: the endpoints of each direction with their names and identifiers, the
// defaults, each device's default stream configuration, and paused streams that call back
// with interleaved samples once started. The Linux form talks to PulseAudio.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::audio {

enum class SampleFormat : std::uint8_t { F32, I16, I32, U8, U16, Unknown };

// "f32", "i16", "i32", "u8", "u16", "unknown".
std::string_view format_name(SampleFormat format);

enum class Direction : std::uint8_t { Input, Output };

struct Endpoint {
  std::string name;  // display name
  std::string id;    // host name, ":" and the system's identifier
  bool operator==(const Endpoint&) const = default;
};

struct StreamConfig {
  std::uint32_t rate = 48000;
  std::uint16_t channels = 1;
  SampleFormat format = SampleFormat::F32;
  std::uint32_t buffer_frames = 0;  // 0: the device's default buffer
  bool operator==(const StreamConfig&) const = default;
};

enum class StreamErrorKind : std::uint8_t { Xrun, DeviceChanged, PriorityRefused, Other };

// "xrun", "device changed", "priority refused", "other".
std::string_view kind_name(StreamErrorKind kind);

// The text is a fixed string: error callbacks run on real-time threads.
struct StreamError {
  StreamErrorKind kind = StreamErrorKind::Other;
  std::string_view text;
};

// When a callback's first sample meets the device, on the steady clock: an input's first
// sample was recorded then, an output's first sample will be heard then. None when the
// system does not say.
struct CallbackTiming {
  std::optional<std::chrono::steady_clock::time_point> first_sample_at;
};

// Interleaved samples of the stream's format; `samples` counts every channel's sample.
using InputCallback =
    std::function<void(const void* data, std::size_t samples, const CallbackTiming& timing)>;
using OutputCallback =
    std::function<void(void* data, std::size_t samples, const CallbackTiming& timing)>;
using ErrorCallback = std::function<void(const StreamError& error)>;

// A built stream is paused until started; destroying it stops its callbacks.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual std::expected<void, std::string> start() = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual std::string_view name() const = 0;
  virtual std::expected<std::vector<Endpoint>, std::string> endpoints(Direction direction) = 0;
  virtual std::expected<std::optional<Endpoint>, std::string> default_endpoint(
      Direction direction) = 0;
  virtual std::expected<StreamConfig, std::string> default_config(Direction direction,
                                                                  const Endpoint& endpoint) = 0;
  virtual std::expected<std::unique_ptr<Stream>, std::string> build_input(
      const Endpoint& endpoint, const StreamConfig& config, InputCallback data,
      ErrorCallback error) = 0;
  virtual std::expected<std::unique_ptr<Stream>, std::string> build_output(
      const Endpoint& endpoint, const StreamConfig& config, OutputCallback data,
      ErrorCallback error) = 0;
};

// The system's sound server (PulseAudio on Linux), connected.
std::expected<std::unique_ptr<Host>, std::string> open_host();

// Real-time scheduling for the calling thread: SCHED_FIFO where allowed, else through
// rtkit. The error names both refusals.
std::expected<void, std::string> make_thread_realtime(int priority);

// A high (never real-time) priority for the calling thread: its nice value set to `nice`
// where allowed, else through rtkit's MakeThreadHighPriority. The error names both
// refusals.
std::expected<void, std::string> make_thread_high_priority(int nice);

}  // namespace platform::audio
