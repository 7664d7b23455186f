#pragma once

// The engine's contact with sound devices: lists and choice of devices, the microphone
// stream with its ring, the output path with its ring, fade and drift set-up, and the
// stream-error callbacks. Everything that opens or lists runs on the audio owner thread.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <platform/audio.hpp>

#include "audio/audio_error.hpp"
#include "audio/pipeline.hpp"
#include "audio/played_reference.hpp"

namespace zarnu::audio::device {

using platform::audio::Direction;
using platform::audio::Endpoint;
using platform::audio::SampleFormat;
using platform::audio::StreamConfig;

inline constexpr std::size_t CALLBACK_CHUNK = 4800;

// Filled once with the pipeline thread's wake token after its start reply.
struct PipelineWake {
  std::atomic<WakeToken*> token{nullptr};
  WakeHandle keep;
  void set(WakeHandle handle) {
    keep = std::move(handle);
    token.store(keep.get(), std::memory_order_release);
  }
  void wake() const {
    if (WakeToken* t = token.load(std::memory_order_acquire)) t->wake();
  }
};

// Convert one device sample to float.
template <class T>
float sample_to_float(T x);
// One float to a device sample.
template <class T>
T float_to_sample(float x);

bool accepted(SampleFormat format);

struct MicCallback {
  std::vector<float> scratch = std::vector<float>(CALLBACK_CHUNK, 0.0f);
  std::optional<pipeline::Clock::time_point> previous;
  std::shared_ptr<pipeline::PipelineStats> stats;
  SampleProducer ring;
  std::shared_ptr<PipelineWake> wake;
  uint32_t channels = 1;
  float mix_gain = 1.0f;
  // Where the ring's frames were recorded, for the echo canceller; none for no reference.
  std::shared_ptr<played::DeviceTimeline> timeline;
  uint32_t rate = 48000;
  uint64_t pushed = 0;  // frames taken into the ring
  uint64_t lost = 0;    // frames the full ring lost since the last one taken (with a timeline)
};

struct OutputCallback {
  std::vector<float> scratch = std::vector<float>(CALLBACK_CHUNK, 0.0f);
  std::shared_ptr<pipeline::PipelineStats> stats;
  SampleConsumer ring;
  uint32_t channels = 1;
  float last = 0.0f;
  // Every frame written to the device and when it is heard, for the echo canceller.
  std::shared_ptr<played::DeviceTimeline> timeline;
  SampleProducer played;
  uint32_t rate = 48000;
  uint64_t written = 0;  // frames written to the device
};

// `samples` interleaved samples of type T.
template <class T>
void on_microphone_data(MicCallback& state, const T* data, std::size_t samples,
                        const platform::audio::CallbackTiming& timing = {});
template <class T>
void on_output_data(OutputCallback& state, T* data, std::size_t samples,
                    const platform::audio::CallbackTiming& timing = {});

// Counts the error; sets `device_failed` for anything but an xrun, a device change or a
// refused priority. Returns whether to log it (not for an xrun).
bool note_stream_error(pipeline::PipelineStats& stats, const platform::audio::StreamError& error,
                       int direction);

struct DeviceLists {
  std::vector<std::string> inputs, outputs;
};
std::expected<DeviceLists, AudioError> list_devices(platform::audio::Host& host);
std::pair<std::optional<std::string>, std::optional<std::string>> default_device_ids(
    platform::audio::Host& host);
// The defaults' names as an opened device's label reads them ("?" for a nameless one).
std::pair<std::optional<std::string>, std::optional<std::string>> default_device_names(
    platform::audio::Host& host);

std::expected<Endpoint, AudioError> find_device(const std::vector<Endpoint>& candidates,
                                                const std::optional<std::string>& wanted,
                                                const std::optional<Endpoint>& default_device,
                                                AudioError no_default);

struct MicStream {
  std::unique_ptr<platform::audio::Stream> stream;
  SampleConsumer ring;
  uint32_t rate = 48000;
};

// `timeline`: where the microphone's frames are marked for the echo canceller (may be null).
std::expected<MicStream, AudioError> open_microphone(
    platform::audio::Host& host, const Endpoint& device, const StreamConfig& config,
    std::shared_ptr<pipeline::PipelineStats> stats, std::shared_ptr<PipelineWake> wake,
    std::shared_ptr<played::DeviceTimeline> timeline = nullptr);

namespace mic_source {
struct Device {};
struct Tone {
  float frequency = 440.0f;
};
struct SpeechTone {
  float frequency = 150.0f;
};
struct SpeechVoice {
  float frequency = 150.0f;
};
struct Echo {
  uint32_t delay_ms = 100;
  float attenuation_db = 20.0f;
  bool mute_speakers = false;
};
struct RecordedTalker {};
struct None {};
}  // namespace mic_source
using MicSourceChoice = std::variant<mic_source::Device, mic_source::Tone, mic_source::SpeechTone,
                                     mic_source::SpeechVoice, mic_source::Echo,
                                     mic_source::RecordedTalker, mic_source::None>;

// The engine's own open request (the voice glue converts the settings' form into it).
struct DeviceChoice {
  pipeline::PipelineSettings settings;
  std::optional<std::string> input_device;
  std::optional<std::string> output_device;
  uint64_t playback_prefill = 6;
  MicSourceChoice microphone = mic_source::Device{};
};

struct OpenedAudio {
  std::string output_label;
  std::optional<std::string> output_id;
  std::string mic_label;
  std::optional<std::string> mic_id;
  std::string mic_format;
  std::string output_format;
  uint32_t mic_rate = 48000;
  uint32_t output_rate = 48000;
  uint16_t mic_channels = 1;
  uint16_t output_channels = 1;
  pipeline::Started scheduling;
  std::shared_ptr<std::atomic<bool>> running;
  std::unique_ptr<platform::audio::Stream> output_stream;
  std::unique_ptr<platform::audio::Stream> mic_stream;  // none for developer sources
  std::thread pipeline_thread;
  WakeHandle pipeline_wake;
};

// The whole call path: output device and ring, microphone source, resamplers, drift
// set-up, the pipeline thread (waited for), then the streams started.
std::expected<OpenedAudio, AudioError> open_output_path(
    platform::audio::Host& host, DeviceChoice choice,
    std::optional<packet::PacketProducer> outgoing, WakeHandle send_wake,
    std::shared_ptr<pipeline::PipelineStats> stats,
    CommandReceiver<pipeline::PipelineCommand> commands);

}  // namespace zarnu::audio::device
