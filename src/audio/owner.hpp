#pragma once

// The audio owner thread "zarnu-audio-owner": every device stream is created, kept and
// destroyed there. Other threads send jobs and wait for them, and hold only a key
// (`HeldStream`) whose drop releases the value back on the owner thread. The owner is
// made on first use and kept for the life of the process; its thread is never joined.

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <platform/audio.hpp>

#include "audio/audio_error.hpp"
#include "audio/device.hpp"

namespace zarnu::audio::owner {

struct AudioUse {
  bool call = false;
  bool monitor = false;
  bool clip = false;
  bool cue = false;
  // "none", "cue", "clip", "monitor", "monitor+clip", "call", "call+clip", "both", "all".
  std::string_view name() const;
  bool operator==(const AudioUse&) const = default;
};

using Job = std::move_only_function<void()>;

// Starts the owner if needed; false when its thread could not start.
bool start();
bool on_owner_thread();
// Queues a job; false when there is no owner (or its queue is full).
bool post(Job job);

// Runs the job on the owner thread (in place when already there) and returns its result.
template <class T, class F>
std::expected<T, device::AudioError> run(F job) {
  if (on_owner_thread()) {
    try {
      return job();
    } catch (...) {
      return std::unexpected(device::AudioError::device("the audio owner's job panicked"));
    }
  }
  auto promise = std::make_shared<std::promise<T>>();
  auto reply = promise->get_future();
  if (!post([promise, job = std::move(job)]() mutable {
        try {
          promise->set_value(job());
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      }))
    return std::unexpected(device::AudioError::thread_stopped());
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return std::unexpected(device::AudioError::thread_stopped());
  } catch (...) {
    return std::unexpected(device::AudioError::device("the audio owner's job panicked"));
  }
}

// Owner thread only: the value under a new key, and its removal.
uint64_t hold(std::shared_ptr<void> value);
std::shared_ptr<void> take_held(uint64_t key);
// Releases the value under the key on the owner thread and waits for it.
void release(uint64_t key);

class HeldStream {
 public:
  HeldStream() = default;
  explicit HeldStream(uint64_t key) : key_(key) {}
  HeldStream(HeldStream&& o) noexcept : key_(std::exchange(o.key_, 0)) {}
  HeldStream& operator=(HeldStream&& o) noexcept {
    if (this != &o) {
      reset();
      key_ = std::exchange(o.key_, 0);
    }
    return *this;
  }
  ~HeldStream() { reset(); }
  uint64_t key() const { return key_; }
  void reset() {
    if (key_ != 0) release(std::exchange(key_, 0));
  }

 private:
  uint64_t key_ = 0;
};

// Owner thread only: the sound server, connected on first use; a test may put its own.
std::expected<platform::audio::Host*, std::string> host();
void set_host(std::unique_ptr<platform::audio::Host> host);

struct CallAudio {
  pipeline::PipelineHandle handle;
  HeldStream held;
  device::OpenedAudio info;  // streams, running flag and thread moved into the held bundle
};

std::expected<CallAudio, device::AudioError> run_open_call_audio(
    device::DeviceChoice choice, std::optional<packet::PacketProducer> outgoing,
    WakeHandle send_wake, std::shared_ptr<pipeline::PipelineStats> stats,
    CommandReceiver<pipeline::PipelineCommand> commands,
    CommandSender<pipeline::PipelineCommand> sender);
std::expected<device::DeviceLists, device::AudioError> run_list_devices();
std::expected<std::pair<std::optional<std::string>, std::optional<std::string>>, device::AudioError>
run_default_devices();
std::expected<std::pair<std::optional<std::string>, std::optional<std::string>>, device::AudioError>
run_default_device_names();

// The stream viewer's game sound: `open` runs on the owner thread with the sound server and
// holds its stream with `hold`. The error is the job's text, or the owner's when the job
// could not run.
template <class T>
std::expected<T, std::string> run_open_game_sound(
    std::move_only_function<std::expected<T, std::string>(platform::audio::Host&)> open) {
  auto result = run<std::expected<T, std::string>>(
      [open = std::move(open)]() mutable -> std::expected<T, std::string> {
        auto h = host();
        if (!h) return std::unexpected(h.error());
        return open(**h);
      });
  if (!result) return std::unexpected(result.error().display());
  return std::move(*result);
}

}  // namespace zarnu::audio::owner

namespace zarnu::audio::device {

// Makes the counters and the command channel, then opens on the owner thread.
std::expected<owner::CallAudio, AudioError> open_call_audio(
    DeviceChoice choice, std::optional<packet::PacketProducer> outgoing, WakeHandle send_wake);

}  // namespace zarnu::audio::device
