#include "audio/device.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "audio/realtime.hpp"
#include "log/log.hpp"
#include "text/unicode.hpp"

namespace zarnu::audio::device {
namespace {

constexpr std::string_view TARGET = "zarnu_client::audio::device";
using platform::audio::StreamErrorKind;

bool env_is_one(const char* name) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, "1") == 0;
}

template <class T>
platform::audio::InputCallback mic_callback_of(std::shared_ptr<MicCallback> s) {
  return [s](const void* data, std::size_t n, const platform::audio::CallbackTiming& timing) {
    on_microphone_data<T>(*s, static_cast<const T*>(data), n, timing);
  };
}

template <class T>
platform::audio::OutputCallback output_callback_of(std::shared_ptr<OutputCallback> s) {
  return [s](void* data, std::size_t n, const platform::audio::CallbackTiming& timing) {
    on_output_data<T>(*s, static_cast<T*>(data), n, timing);
  };
}

platform::audio::InputCallback mic_callback_for(SampleFormat f, std::shared_ptr<MicCallback> s) {
  switch (f) {
    case SampleFormat::F32:
      return mic_callback_of<float>(std::move(s));
    case SampleFormat::I16:
      return mic_callback_of<int16_t>(std::move(s));
    case SampleFormat::I32:
      return mic_callback_of<int32_t>(std::move(s));
    case SampleFormat::U8:
      return mic_callback_of<uint8_t>(std::move(s));
    case SampleFormat::U16:
      return mic_callback_of<uint16_t>(std::move(s));
    case SampleFormat::Unknown:
      break;
  }
  return {};
}

platform::audio::OutputCallback output_callback_for(SampleFormat f,
                                                    std::shared_ptr<OutputCallback> s) {
  switch (f) {
    case SampleFormat::F32:
      return output_callback_of<float>(std::move(s));
    case SampleFormat::I16:
      return output_callback_of<int16_t>(std::move(s));
    case SampleFormat::I32:
      return output_callback_of<int32_t>(std::move(s));
    case SampleFormat::U8:
      return output_callback_of<uint8_t>(std::move(s));
    case SampleFormat::U16:
      return output_callback_of<uint16_t>(std::move(s));
    case SampleFormat::Unknown:
      break;
  }
  return {};
}

platform::audio::ErrorCallback error_callback(std::shared_ptr<pipeline::PipelineStats> stats,
                                              int direction,
                                              std::shared_ptr<played::DeviceTimeline> timeline) {
  return [stats, direction, timeline](const platform::audio::StreamError& e) {
    // This stream's count no longer tells where it stands: the echo reference follows
    // its marks' jump.
    if (timeline && (e.kind == StreamErrorKind::Xrun || e.kind == StreamErrorKind::DeviceChanged))
      (direction == 0 ? timeline->input_breaks : timeline->output_breaks)
          .fetch_add(1, std::memory_order_relaxed);
    if (note_stream_error(*stats, e, direction))
      log::error(TARGET, direction == 0 ? "input stream error" : "output stream error",
                 {{"error", e.text}, {"kind", platform::audio::kind_name(e.kind)}});
  };
}

uint32_t ring_capacity(uint32_t rate) {
  return static_cast<uint32_t>(static_cast<float>(rate) * 0.25f);
}

}  // namespace

template <>
float sample_to_float<float>(float x) {
  return from_device_f32(x);
}
template <>
float sample_to_float<int16_t>(int16_t x) {
  return from_device_i16(x);
}
template <>
float sample_to_float<int32_t>(int32_t x) {
  return from_device_i32(x);
}
template <>
float sample_to_float<uint8_t>(uint8_t x) {
  return from_device_u8(x);
}
template <>
float sample_to_float<uint16_t>(uint16_t x) {
  return from_device_u16(x);
}
template <>
float float_to_sample<float>(float x) {
  return to_device_f32(x);
}
template <>
int16_t float_to_sample<int16_t>(float x) {
  return to_device_i16(x);
}
template <>
int32_t float_to_sample<int32_t>(float x) {
  return to_device_i32(x);
}
template <>
uint8_t float_to_sample<uint8_t>(float x) {
  return to_device_u8(x);
}
template <>
uint16_t float_to_sample<uint16_t>(float x) {
  return to_device_u16(x);
}

bool accepted(SampleFormat format) {
  return format != SampleFormat::Unknown;
}

template <class T>
void on_microphone_data(MicCallback& s, const T* data, std::size_t samples,
                        const platform::audio::CallbackTiming& timing) {
  RealtimeSection realtime;
  const uint64_t allocations = realtime_allocations().load(std::memory_order_relaxed);
  pipeline::PipelineStats& st = *s.stats;
  pipeline::bump(st.mic_callbacks);
  const auto now = pipeline::Clock::now();
  if (s.previous) {
    const auto us = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(now - *s.previous).count());
    pipeline::atomic_max(st.mic_gap_window_us, static_cast<uint64_t>(us));
    pipeline::atomic_max(st.mic_gap_max_us, static_cast<uint64_t>(us));
  }
  s.previous = now;
  const std::size_t chunk = s.channels * CALLBACK_CHUNK;
  for (std::size_t at = 0; at < samples; at += chunk) {
    const std::size_t len = std::min(chunk, samples - at);
    const std::size_t frames = len / s.channels;
    const T* in = data + at;
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (uint32_t c = 0; c < s.channels; ++c) sum += sample_to_float<T>(in[f * s.channels + c]);
      s.scratch[f] = sum * s.mix_gain;
    }
    // With a timeline, samples after lost ones go in only once the gap is told, so the
    // pipeline never takes them before it knows of the gap.
    std::size_t offer = frames;
    if (s.timeline) {
      offer = std::min(frames, s.ring.room());
      if (s.lost > 0 && offer > 0) {
        if (!s.timeline->gaps_in.push_one(played::MicrophoneGap{s.pushed, s.lost}))
          s.timeline->input_breaks.fetch_add(1, std::memory_order_relaxed);
        s.lost = 0;
      }
    }
    const std::size_t taken = s.ring.push(std::span<const float>(s.scratch.data(), offer));
    if (taken < frames) {
      pipeline::bump(st.overruns);
      if (s.timeline) s.lost += frames - taken;
    }
    // The first frame taken marks the stream (the ring drops a full chunk's tail).
    if (at == 0 && taken > 0 && s.timeline && timing.first_sample_at)
      s.timeline->input.mark(s.pushed, *timing.first_sample_at, s.rate);
    s.pushed += taken;
  }
  pipeline::bump(st.mic_callback_allocations,
                 realtime_allocations().load(std::memory_order_relaxed) - allocations);
  if (s.wake) s.wake->wake();
}

template <class T>
void on_output_data(OutputCallback& s, T* data, std::size_t samples,
                    const platform::audio::CallbackTiming& timing) {
  RealtimeSection realtime;
  const uint64_t allocations = realtime_allocations().load(std::memory_order_relaxed);
  pipeline::PipelineStats& st = *s.stats;
  pipeline::bump(st.output_callbacks);
  const auto since = pipeline::Clock::now() - st.base;
  st.last_output_callback_ns.store(
      static_cast<uint64_t>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count())),
      std::memory_order_relaxed);
  st.last_output_callback_frames.store(samples / s.channels, std::memory_order_relaxed);
  if (s.timeline && timing.first_sample_at)
    s.timeline->output.mark(s.written, *timing.first_sample_at, s.rate);
  const std::size_t chunk = s.channels * CALLBACK_CHUNK;
  for (std::size_t at = 0; at < samples; at += chunk) {
    const std::size_t len = std::min(chunk, samples - at);
    const std::size_t frames = len / s.channels;
    const std::size_t got = s.ring.pop(std::span<float>(s.scratch.data(), frames));
    if (got < frames) {
      pipeline::bump(st.output_underruns);
      for (std::size_t i = got; i < frames; ++i) {
        const auto k = static_cast<float>(std::max<int64_t>(95 - static_cast<int64_t>(i - got), 0));
        s.scratch[i] = s.last * k / 96.0f;
      }
    }
    if (frames > 0) s.last = s.scratch[frames - 1];
    if (s.played) {
      const std::size_t kept = s.played.push(std::span<const float>(s.scratch.data(), frames));
      if (kept < frames)
        s.timeline->played_dropped.fetch_add(frames - kept, std::memory_order_relaxed);
    }
    s.written += frames;
    T* out = data + at;
    for (std::size_t f = 0; f < frames; ++f) {
      const T v = float_to_sample<T>(s.scratch[f]);
      for (uint32_t c = 0; c < s.channels; ++c) out[f * s.channels + c] = v;
    }
    for (std::size_t i = frames * s.channels; i < len; ++i) out[i] = float_to_sample<T>(0.0f);
  }
  pipeline::bump(st.output_callback_allocations,
                 realtime_allocations().load(std::memory_order_relaxed) - allocations);
}

template void on_microphone_data<float>(MicCallback&, const float*, std::size_t,
                                        const platform::audio::CallbackTiming&);
template void on_microphone_data<int16_t>(MicCallback&, const int16_t*, std::size_t,
                                          const platform::audio::CallbackTiming&);
template void on_microphone_data<int32_t>(MicCallback&, const int32_t*, std::size_t,
                                          const platform::audio::CallbackTiming&);
template void on_microphone_data<uint8_t>(MicCallback&, const uint8_t*, std::size_t,
                                          const platform::audio::CallbackTiming&);
template void on_microphone_data<uint16_t>(MicCallback&, const uint16_t*, std::size_t,
                                           const platform::audio::CallbackTiming&);
template void on_output_data<float>(OutputCallback&, float*, std::size_t,
                                    const platform::audio::CallbackTiming&);
template void on_output_data<int16_t>(OutputCallback&, int16_t*, std::size_t,
                                      const platform::audio::CallbackTiming&);
template void on_output_data<int32_t>(OutputCallback&, int32_t*, std::size_t,
                                      const platform::audio::CallbackTiming&);
template void on_output_data<uint8_t>(OutputCallback&, uint8_t*, std::size_t,
                                      const platform::audio::CallbackTiming&);
template void on_output_data<uint16_t>(OutputCallback&, uint16_t*, std::size_t,
                                       const platform::audio::CallbackTiming&);

bool note_stream_error(pipeline::PipelineStats& stats, const platform::audio::StreamError& e,
                       int direction) {
  pipeline::bump(stats.stream_errors);
  switch (e.kind) {
    case StreamErrorKind::Xrun:
      pipeline::bump(direction == 0 ? stats.mic_xruns : stats.output_xruns);
      return false;
    case StreamErrorKind::DeviceChanged:
    case StreamErrorKind::PriorityRefused:
      return true;
    case StreamErrorKind::Other:
      break;
  }
  stats.device_failed.store(true);
  return true;
}

std::expected<DeviceLists, AudioError> list_devices(platform::audio::Host& host) {
  DeviceLists lists;
  auto in = host.endpoints(Direction::Input);
  if (!in) return std::unexpected(AudioError::device(in.error()));
  auto out = host.endpoints(Direction::Output);
  if (!out) return std::unexpected(AudioError::device(out.error()));
  for (auto& e : *in) lists.inputs.push_back(e.name.empty() ? "?" : e.name);
  for (auto& e : *out) lists.outputs.push_back(e.name.empty() ? "?" : e.name);
  return lists;
}

std::pair<std::optional<std::string>, std::optional<std::string>> default_device_ids(
    platform::audio::Host& host) {
  auto id_of = [&](Direction d) -> std::optional<std::string> {
    auto e = host.default_endpoint(d);
    if (!e || !*e || (*e)->id.empty()) return std::nullopt;
    return (*e)->id;
  };
  return {id_of(Direction::Input), id_of(Direction::Output)};
}

std::pair<std::optional<std::string>, std::optional<std::string>> default_device_names(
    platform::audio::Host& host) {
  auto name_of = [&](Direction d) -> std::optional<std::string> {
    auto e = host.default_endpoint(d);
    if (!e || !*e) return std::nullopt;
    return (*e)->name.empty() ? "?" : (*e)->name;
  };
  return {name_of(Direction::Input), name_of(Direction::Output)};
}

std::expected<Endpoint, AudioError> find_device(const std::vector<Endpoint>& candidates,
                                                const std::optional<std::string>& wanted,
                                                const std::optional<Endpoint>& default_device,
                                                AudioError no_default) {
  if (wanted) {
    const std::string w = text::to_lower(*wanted);
    for (const Endpoint& e : candidates)
      if (text::to_lower(e.name.empty() ? "?" : e.name).find(w) != std::string::npos) return e;
    return std::unexpected(AudioError::no_device_matching(*wanted));
  }
  if (!default_device) return std::unexpected(std::move(no_default));
  if (!default_device->id.empty())
    for (const Endpoint& e : candidates)
      if (e.id == default_device->id) return e;
  return *default_device;
}

std::expected<MicStream, AudioError> open_microphone(
    platform::audio::Host& host, const Endpoint& device, const StreamConfig& config,
    std::shared_ptr<pipeline::PipelineStats> stats, std::shared_ptr<PipelineWake> wake,
    std::shared_ptr<played::DeviceTimeline> timeline) {
  const bool no_headroom = env_is_one("ZARNU_NO_CAPTURE_HEADROOM");
  std::vector<uint32_t> rates{48000};
  if (config.rate != 48000) rates.push_back(config.rate);
  std::string last_error;
  for (uint32_t rate : rates) {
    std::vector<uint32_t> buffers;
    if (!no_headroom) buffers.push_back(rate * 100 / 1000);
    buffers.push_back(0);
    for (uint32_t buffer : buffers) {
      auto [producer, consumer] = make_ring<float>(ring_capacity(rate));
      if (!accepted(config.format))
        return std::unexpected(AudioError::device(fmt::format(
            "unsupported input sample format {}", platform::audio::format_name(config.format))));
      auto state = std::make_shared<MicCallback>();
      state->stats = stats;
      state->ring = std::move(producer);
      state->wake = wake;
      state->channels = std::max<uint32_t>(config.channels, 1);
      state->mix_gain = 1.0f / static_cast<float>(state->channels);
      state->timeline = timeline;
      state->rate = rate;
      StreamConfig asked{rate, config.channels, config.format, buffer};
      auto stream = host.build_input(device, asked, mic_callback_for(config.format, state),
                                     error_callback(stats, 0, timeline));
      if (stream) {
        log::debug(TARGET, "microphone stream open", {{"rate", rate}, {"buffer", buffer}});
        return MicStream{std::move(*stream), std::move(consumer), rate};
      }
      log::debug(TARGET, "microphone stream refused",
                 {{"rate", rate}, {"buffer", buffer}, {"error", stream.error()}});
      last_error = stream.error();
    }
  }
  return std::unexpected(AudioError::device("could not open input stream: " + last_error));
}

std::expected<OpenedAudio, AudioError> open_output_path(
    platform::audio::Host& host, DeviceChoice choice,
    std::optional<packet::PacketProducer> outgoing, WakeHandle send_wake,
    std::shared_ptr<pipeline::PipelineStats> stats,
    CommandReceiver<pipeline::PipelineCommand> commands) {
  OpenedAudio opened;
  // 1-3. Output device and its configuration.
  auto outputs = host.endpoints(Direction::Output);
  if (!outputs) return std::unexpected(AudioError::device(outputs.error()));
  auto default_out = host.default_endpoint(Direction::Output);
  if (!default_out) return std::unexpected(AudioError::device(default_out.error()));
  auto out_device =
      find_device(*outputs, choice.output_device, *default_out, AudioError::no_output());
  if (!out_device) return std::unexpected(out_device.error());
  opened.output_label = out_device->name.empty() ? "?" : out_device->name;
  if (!out_device->id.empty()) opened.output_id = out_device->id;
  auto out_config = host.default_config(Direction::Output, *out_device);
  if (!out_config) return std::unexpected(AudioError::device(out_config.error()));

  // 4. Drift control.
  const bool from_device = std::holds_alternative<mic_source::Device>(choice.microphone);
  const bool drift = from_device && !env_is_one("ZARNU_NO_DRIFT_CONTROL");

  // The speaker's played frames and both streams' timing, for the echo canceller.
  std::shared_ptr<played::DeviceTimeline> timeline;
  std::optional<RingConsumer<float>> played_ring;
  if (from_device) timeline = std::make_shared<played::DeviceTimeline>();

  // 5. Output stream.
  std::vector<uint32_t> rates{48000};
  if (out_config->rate != 48000) rates.push_back(out_config->rate);
  std::string last_error;
  SampleProducer output_ring;
  uint32_t output_rate = 0;
  for (uint32_t rate : rates) {
    auto [producer, consumer] = make_ring<float>(ring_capacity(rate));
    const uint64_t frame = rate / 100;
    const uint64_t prefill = std::min<uint64_t>(drift ? 6 * frame : frame * choice.playback_prefill,
                                                producer.capacity());
    std::vector<float> silence(prefill, 0.0f);
    producer.push(silence);
    if (!accepted(out_config->format))
      return std::unexpected(
          AudioError::device(fmt::format("unsupported output sample format {}",
                                         platform::audio::format_name(out_config->format))));
    auto state = std::make_shared<OutputCallback>();
    state->stats = stats;
    state->ring = std::move(consumer);
    state->channels = std::max<uint32_t>(out_config->channels, 1);
    state->rate = rate;
    std::optional<RingConsumer<float>> played_consumer;
    if (timeline) {
      auto [played_producer, consumer] = make_ring<float>(ring_capacity(rate));
      state->timeline = timeline;
      state->played = std::move(played_producer);
      played_consumer.emplace(std::move(consumer));
    }
    StreamConfig asked{rate, out_config->channels, out_config->format, 0};
    auto stream =
        host.build_output(*out_device, asked, output_callback_for(out_config->format, state),
                          error_callback(stats, 1, timeline));
    if (stream) {
      opened.output_stream = std::move(*stream);
      output_ring = std::move(producer);
      output_rate = rate;
      played_ring = std::move(played_consumer);
      break;
    }
    last_error = stream.error();
  }
  if (!opened.output_stream)
    return std::unexpected(AudioError::device("could not open output stream: " + last_error));
  opened.output_rate = output_rate;
  opened.output_channels = out_config->channels;
  opened.output_format = std::string(platform::audio::format_name(out_config->format));

  // 6-7. Microphone source.
  auto wake = std::make_shared<PipelineWake>();
  pipeline::MicSource source = pipeline::source::Silence{};
  uint32_t mic_rate = 48000;
  opened.mic_format = "synthetic";
  std::visit(
      [&](auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, mic_source::Tone>) {
          opened.mic_label = fmt::format("tone {} Hz", kind.frequency);
          source = pipeline::source::Tone{kind.frequency, 0.0f};
        } else if constexpr (std::is_same_v<K, mic_source::SpeechTone>) {
          opened.mic_label = fmt::format("speech-like tone {} Hz", kind.frequency);
          source = pipeline::source::Talker{
              harness::SyntheticTalker::create(kind.frequency, harness::TalkerForm::Tone)};
        } else if constexpr (std::is_same_v<K, mic_source::SpeechVoice>) {
          opened.mic_label = fmt::format("speech-like voice {} Hz", kind.frequency);
          source = pipeline::source::Talker{
              harness::SyntheticTalker::create(kind.frequency, harness::TalkerForm::Voice)};
        } else if constexpr (std::is_same_v<K, mic_source::Echo>) {
          const float db = std::fabs(kind.attenuation_db);
          opened.mic_label = fmt::format("echo of our output, {} ms, -{} dB", kind.delay_ms, db);
          source = pipeline::source::Echo{
              std::vector<float>(
                  static_cast<std::size_t>(std::max<uint32_t>(kind.delay_ms, 10)) * 48, 0.0f),
              0, std::pow(10.0f, -db / 20.0f), kind.mute_speakers};
        } else if constexpr (std::is_same_v<K, mic_source::RecordedTalker>) {
          opened.mic_label = "recorded talker";
          source = pipeline::source::Recorded{harness::recording(), 0};
        } else if constexpr (std::is_same_v<K, mic_source::None>) {
          opened.mic_label = "none (speakers only)";
        }
      },
      choice.microphone);
  std::optional<MicStream> mic;
  if (from_device) {
    auto inputs = host.endpoints(Direction::Input);
    if (!inputs) return std::unexpected(AudioError::device(inputs.error()));
    auto default_in = host.default_endpoint(Direction::Input);
    if (!default_in) return std::unexpected(AudioError::device(default_in.error()));
    auto in_device = find_device(*inputs, choice.input_device, *default_in, AudioError::no_input());
    if (!in_device) return std::unexpected(in_device.error());
    opened.mic_label = in_device->name.empty() ? "?" : in_device->name;
    if (!in_device->id.empty()) opened.mic_id = in_device->id;
    auto in_config = host.default_config(Direction::Input, *in_device);
    if (!in_config) return std::unexpected(AudioError::device(in_config.error()));
    auto m = open_microphone(host, *in_device, *in_config, stats, wake, timeline);
    if (!m) return std::unexpected(m.error());
    mic_rate = m->rate;
    opened.mic_channels = in_config->channels;
    opened.mic_format = std::string(platform::audio::format_name(in_config->format));
    mic = std::move(*m);
  }
  opened.mic_rate = mic_rate;

  // 8-9. Resamplers.
  auto input_resampler = resample::Resampler::fixed(mic_rate, 48000);
  if (!input_resampler) return std::unexpected(AudioError::resampler(input_resampler.error()));
  if (mic) source = pipeline::source::Device{std::move(mic->ring), std::move(*input_resampler)};
  std::optional<resample::Resampler> output_resampler;
  if (drift) {
    auto r = resample::Resampler::adjustable(48000, output_rate);
    if (!r) return std::unexpected(AudioError::resampler(r.error()));
    output_resampler.emplace(std::move(*r));
  } else {
    auto r = resample::Resampler::fixed(48000, output_rate);
    if (!r) return std::unexpected(AudioError::resampler(r.error()));
    if (*r) output_resampler.emplace(std::move(**r));
  }
  // 10.
  log::debug(TARGET, "output path",
             {{"drift_control", drift ? "true" : "false"}, {"out_rate", output_rate}});

  // 11-13. The pipeline thread and its start reply.
  opened.running = std::make_shared<std::atomic<bool>>(true);
  pipeline::PipelineParts parts{
      .settings = choice.settings,
      .drift = pipeline::DriftState::setup(drift, output_rate),
      .commands = std::move(commands),
      .output_resampler = std::move(output_resampler),
      .source = std::move(source),
      .stats = stats,
      .running = opened.running,
      .output = std::move(output_ring),
      .outgoing = std::move(outgoing),
      .send_wake = std::move(send_wake),
      .mic_rate = mic_rate,
      .output_rate = output_rate,
      .played = std::nullopt,
  };
  // The played reference lines up sample for sample only when both run at 48 kHz.
  if (played_ring && mic_rate == 48000 && output_rate == 48000)
    parts.played.emplace(std::move(*played_ring), timeline);
  std::promise<pipeline::StartReply> promise;
  auto reply = promise.get_future();
  opened.pipeline_wake = std::make_shared<WakeToken>();
  try {
    opened.pipeline_thread = std::thread([parts = std::move(parts), promise = std::move(promise),
                                          wake = opened.pipeline_wake]() mutable {
      pthread_setname_np(pthread_self(), "zarnu-audio-pip");
      pipeline::pipeline_thread(std::move(parts), std::move(promise), wake);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(AudioError::device(e.what()));
  }
  pipeline::StartReply started = std::unexpected(AudioError::thread_stopped());
  try {
    started = reply.get();
  } catch (const std::future_error&) {
    started = std::unexpected(AudioError::thread_stopped());
  }
  if (!started) {
    opened.pipeline_thread.join();
    return std::unexpected(started.error());
  }
  opened.scheduling = *started;

  // 14-15.
  wake->set(opened.pipeline_wake);
  auto stop = [&](std::string text) {
    opened.running->store(false);
    opened.pipeline_wake->wake();
    opened.pipeline_thread.join();
    return std::unexpected(AudioError::device(std::move(text)));
  };
  if (auto r = opened.output_stream->start(); !r) return stop(r.error());
  if (mic) {
    opened.mic_stream = std::move(mic->stream);
    if (auto r = opened.mic_stream->start(); !r) return stop(r.error());
  }
  return opened;
}

}  // namespace zarnu::audio::device
