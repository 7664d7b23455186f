// Sound devices over PulseAudio's asynchronous API on a threaded main loop. Every request
// is made under the loop's lock and waited for with pa_threaded_mainloop_wait; stream
// callbacks run on the loop's thread and allocate nothing.
//
// A sink's monitor is never a microphone: it is left out of the lists and the defaults,
// and a capture stream that PulseAudio moves onto one (its source went away) counts as a
// lost microphone and delivers silence from the moment of the move.

#include <pulse/pulseaudio.h>

#include "pulse_util.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include "platform/audio.hpp"

namespace platform::audio {
namespace {

constexpr std::string_view HOST = "PulseAudio";
// The loop thread's name and scheduling: those of the client's audio threads (real time at
// 10; refused, nice -15).
constexpr const char* LOOP_THREAD = "zarnu-audio-pa";
constexpr int LOOP_REALTIME_PRIORITY = 10;
constexpr int LOOP_NICE = -15;

using pulse::error_text;
using pulse::Lock;

bool is_monitor(const pa_source_info& info) {
  if (info.monitor_of_sink != PA_INVALID_INDEX) return true;
  const std::string_view name = info.name ? info.name : "";
  return name.ends_with(".monitor");
}

struct DeviceInfo {
  std::string name;
  std::string description;
  pa_sample_spec spec{};
};

class PulseStream;

// What the loop thread and the streams share: streams register here so that a removal
// event of their device reaches them.
// It lives as long as the host or any of its streams.
struct Shared {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  std::vector<PulseStream*> streams;  // touched only under the loop's lock

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    if (loop) pa_threaded_mainloop_stop(loop);
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_threaded_mainloop_free(loop);
  }
};

class PulseStream : public Stream {
 public:
  PulseStream(std::shared_ptr<Shared> shared, Direction direction, InputCallback in,
              OutputCallback out, ErrorCallback error)
      : shared_(std::move(shared)),
        direction_(direction),
        in_(std::move(in)),
        out_(std::move(out)),
        error_(std::move(error)) {}

  ~PulseStream() override {
    Lock lock(shared_->loop);
    auto& list = shared_->streams;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    if (stream_) {
      closing_ = true;
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
      pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
      pa_stream_set_moved_callback(stream_, nullptr, nullptr);
      drop_probe();
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }

  // Connects corked; returns once the stream is ready or has failed.
  std::expected<void, std::string> connect(const std::string& device, const StreamConfig& config) {
    Lock lock(shared_->loop);
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, config.rate, static_cast<uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&spec)) return std::unexpected(std::string("invalid sample spec"));
    stream_ = pa_stream_new(shared_->context, "zarnu", &spec, nullptr);
    if (!stream_) return std::unexpected(error_text(shared_->context));
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
    pa_stream_set_overflow_callback(stream_, &PulseStream::on_xrun, this);
    pa_stream_set_underflow_callback(stream_, &PulseStream::on_xrun, this);
    pa_stream_set_moved_callback(stream_, &PulseStream::on_moved, this);

    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    // The server's own default is two seconds; a device's "default buffer" here is the
    // short one a voice call wants: 10 ms fragments in, 40 ms of playback queued out.
    const uint32_t frame_bytes = static_cast<uint32_t>(pa_frame_size(&spec));
    const uint32_t ms = config.rate / 1000;
    if (direction_ == Direction::Input) {
      attr.fragsize = (config.buffer_frames != 0 ? config.buffer_frames : 10 * ms) * frame_bytes;
    } else {
      attr.tlength = (config.buffer_frames != 0 ? config.buffer_frames : 40 * ms) * frame_bytes;
      attr.minreq = 10 * ms * frame_bytes;
    }
    // Interpolated timing: the callbacks tell when their samples meet the device.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                       PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    const int rc =
        direction_ == Direction::Input
            ? pa_stream_connect_record(stream_, device.c_str(), &attr, flags)
            : pa_stream_connect_playback(stream_, device.c_str(), &attr, flags, nullptr, nullptr);
    if (rc < 0) return std::unexpected(error_text(shared_->context));
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(error_text(shared_->context));
      pa_threaded_mainloop_wait(shared_->loop);
    }
    device_index_ = pa_stream_get_device_index(stream_);
    if (direction_ == Direction::Input) {
      silence_.assign(std::size_t{4800} * config.channels, 0.0f);
      if (!probe_source()) return std::unexpected(error_text(shared_->context));
      while (probe_ && pa_operation_get_state(probe_) == PA_OPERATION_RUNNING)
        pa_threaded_mainloop_wait(shared_->loop);
      if (!answered_) return std::unexpected(std::string("the source went away"));
      if (monitor_) return std::unexpected(std::string("the source is a sink's monitor"));
    }
    ready_ = true;
    shared_->streams.push_back(this);
    return {};
  }

  std::expected<void, std::string> start() override {
    Lock lock(shared_->loop);
    done_ = false;
    pa_operation* op = pa_stream_cork(stream_, 0, &PulseStream::on_success, this);
    if (!op) return std::unexpected(error_text(shared_->context));
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
      pa_threaded_mainloop_wait(shared_->loop);
    pa_operation_unref(op);
    if (!success_) return std::unexpected(error_text(shared_->context));
    return {};
  }

  // A removal event of some sink or source, on the loop thread.
  void device_removed(pa_subscription_event_type_t facility, uint32_t index) {
    const bool ours = (direction_ == Direction::Output && facility == PA_SUBSCRIPTION_EVENT_SINK) ||
                      (direction_ == Direction::Input && facility == PA_SUBSCRIPTION_EVENT_SOURCE);
    if (ours && index == device_index_) report(StreamErrorKind::Other, "device removed");
  }

 private:
  void report(StreamErrorKind kind, std::string_view text) {
    if (error_) error_(StreamError{kind, text});
  }

  static void on_state(pa_stream* s, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (self->ready_ && !self->closing_ && !self->gone_ &&
        (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
      self->gone_ = true;
      self->report(StreamErrorKind::Other,
                   state == PA_STREAM_FAILED ? "stream failed" : "stream terminated");
    }
    pa_threaded_mainloop_signal(self->shared_->loop, 0);
  }

  // The stream's latency: for a recording, how old the oldest unread sample is; for a
  // playback, how long until a sample written now is heard. None without timing data.
  static std::optional<std::chrono::microseconds> latency(pa_stream* s) {
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(s, &usec, &negative) != 0) return std::nullopt;
    const auto d = std::chrono::microseconds(static_cast<std::int64_t>(usec));
    return negative ? -d : d;
  }

  static std::chrono::nanoseconds duration_of(pa_stream* s, size_t bytes) {
    const pa_sample_spec* spec = pa_stream_get_sample_spec(s);
    const double frames = static_cast<double>(bytes) / static_cast<double>(pa_frame_size(spec));
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(frames * 1e9 / static_cast<double>(spec->rate)));
  }

  static void on_read(pa_stream* s, size_t, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    const void* data = nullptr;
    size_t bytes = 0;
    CallbackTiming timing;
    if (const auto l = latency(s)) timing.first_sample_at = std::chrono::steady_clock::now() - *l;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (no data) still moves the read position.
      if (data && self->in_) {
        if (self->silent_)
          self->deliver_silence(bytes / sizeof(float), timing);
        else
          self->in_(data, bytes / sizeof(float), timing);
      }
      if (timing.first_sample_at) *timing.first_sample_at += duration_of(s, bytes);
      pa_stream_drop(s);
    }
  }

  // In place of what the source captured: as many zero samples, in whole frames.
  // Only the first piece carries the timing: it marks where the stream stands.
  void deliver_silence(size_t samples, const CallbackTiming& timing) {
    bool first = true;
    while (samples > 0 && !silence_.empty()) {
      const size_t n = std::min(samples, silence_.size());
      in_(silence_.data(), n, first ? timing : CallbackTiming{});
      first = false;
      samples -= n;
    }
  }

  // Asks whether the capture's current source is a monitor; silent until the answer says
  // it is a microphone. False when the request could not be made.
  bool probe_source() {
    silent_ = true;
    answered_ = false;
    drop_probe();
    probe_ = pa_context_get_source_info_by_index(shared_->context, device_index_,
                                                 &PulseStream::on_probe, this);
    return probe_ != nullptr;
  }

  void drop_probe() {
    if (!probe_) return;
    if (pa_operation_get_state(probe_) == PA_OPERATION_RUNNING) pa_operation_cancel(probe_);
    pa_operation_unref(probe_);
    probe_ = nullptr;
  }

  // One answer with the source, then the end; an error (the source already gone) ends
  // without one. A lost microphone stays silent for the rest of the stream's life.
  static void on_probe(pa_context*, const pa_source_info* info, int eol, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    if (eol == 0 && info) {
      self->answered_ = true;
      self->monitor_ = is_monitor(*info);
      return;
    }
    const bool lost = !self->answered_ || self->monitor_;
    if (!lost && !self->gone_) self->silent_ = false;
    if (self->ready_ && !self->gone_) {
      if (lost) {
        self->gone_ = true;
        self->report(StreamErrorKind::Other, "microphone gone: moved to a sink's monitor");
      } else {
        self->report(StreamErrorKind::DeviceChanged, "stream moved to another device");
      }
    }
    pa_threaded_mainloop_signal(self->shared_->loop, 0);
  }

  static void on_write(pa_stream* s, size_t bytes, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    CallbackTiming timing;
    if (const auto l = latency(s)) timing.first_sample_at = std::chrono::steady_clock::now() + *l;
    while (bytes > 0) {
      void* data = nullptr;
      size_t n = bytes;
      if (pa_stream_begin_write(s, &data, &n) < 0 || !data || n == 0) return;
      n -= n % (sizeof(float) * pa_stream_get_sample_spec(s)->channels);
      if (n == 0) {
        pa_stream_cancel_write(s);
        return;
      }
      if (self->out_)
        self->out_(data, n / sizeof(float), timing);
      else
        std::fill_n(static_cast<float*>(data), n / sizeof(float), 0.0f);
      pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE);
      if (timing.first_sample_at) *timing.first_sample_at += duration_of(s, n);
      bytes = bytes > n ? bytes - n : 0;
    }
  }

  static void on_xrun(pa_stream*, void* self_ptr) {
    static_cast<PulseStream*>(self_ptr)->report(StreamErrorKind::Xrun,
                                                "buffer overrun or underrun");
  }

  static void on_moved(pa_stream* s, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    self->device_index_ = pa_stream_get_device_index(s);
    if (self->direction_ == Direction::Input) {
      if (self->probe_source()) return;
      self->silent_ = true;
      if (!self->gone_) {
        self->gone_ = true;
        self->report(StreamErrorKind::Other, "microphone gone: its new source is unknown");
      }
      return;
    }
    self->report(StreamErrorKind::DeviceChanged, "stream moved to another device");
  }

  static void on_success(pa_stream*, int success, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    self->success_ = success != 0;
    pa_threaded_mainloop_signal(self->shared_->loop, 0);
  }

  std::shared_ptr<Shared> shared_;
  Direction direction_;
  InputCallback in_;
  OutputCallback out_;
  ErrorCallback error_;
  pa_stream* stream_ = nullptr;
  uint32_t device_index_ = PA_INVALID_INDEX;
  pa_operation* probe_ = nullptr;  // the pending question about the capture's source
  std::vector<float> silence_;     // delivered while the capture is silent
  bool silent_ = false;
  bool answered_ = false;
  bool monitor_ = false;
  bool ready_ = false;
  bool closing_ = false;
  bool gone_ = false;
  bool done_ = false;
  bool success_ = false;
};

class PulseHost : public Host {
 public:
  std::expected<void, std::string> connect() {
    shared_ = std::make_shared<Shared>();
    shared_->loop = pa_threaded_mainloop_new();
    if (!shared_->loop) return std::unexpected(std::string("could not make the main loop"));
    shared_->context = pa_context_new(pa_threaded_mainloop_get_api(shared_->loop), "zarnu");
    if (!shared_->context) return std::unexpected(std::string("could not make the context"));
    pa_context_set_state_callback(shared_->context, &PulseHost::on_context_state, shared_.get());
    pa_context_set_subscribe_callback(shared_->context, &PulseHost::on_event, shared_.get());
    if (pa_context_connect(shared_->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return std::unexpected(error_text(shared_->context));
    pa_threaded_mainloop_set_name(shared_->loop, LOOP_THREAD);
    if (pa_threaded_mainloop_start(shared_->loop) < 0)
      return std::unexpected(std::string("could not start the main loop"));
    // Every sample passes through the loop's stream callbacks: it runs as the audio
    // threads do, ahead of the stream's encoder. Queued under the lock: the running loop
    // could otherwise finish the call before libpulse is done queueing it (an abort in
    // mainloop_defer_set_destroy). A locked call, not an unlocked one, whose record
    // libpulse leaks when the loop stops before it runs; nothing else waits on the loop
    // before the context is ready.
    Lock lock(shared_->loop);
    pa_mainloop_api_once(pa_threaded_mainloop_get_api(shared_->loop), &PulseHost::raise_loop_thread,
                         nullptr);
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(shared_->context);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(error_text(shared_->context));
      pa_threaded_mainloop_wait(shared_->loop);
    }
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                          PA_SUBSCRIPTION_MASK_SOURCE);
    pa_operation* op = pa_context_subscribe(shared_->context, mask, nullptr, nullptr);
    if (op) pa_operation_unref(op);
    return {};
  }

  std::string_view name() const override { return HOST; }

  static void raise_loop_thread(pa_mainloop_api*, void*) {
    if (!make_thread_realtime(LOOP_REALTIME_PRIORITY)) (void)make_thread_high_priority(LOOP_NICE);
  }

  std::expected<std::vector<Endpoint>, std::string> endpoints(Direction direction) override {
    auto devices = list(direction);
    if (!devices) return std::unexpected(devices.error());
    std::vector<Endpoint> out;
    for (const DeviceInfo& d : *devices) out.push_back(endpoint_of(d));
    return out;
  }

  std::expected<std::optional<Endpoint>, std::string> default_endpoint(
      Direction direction) override {
    auto name = default_name(direction);
    if (!name) return std::unexpected(name.error());
    if (name->empty()) return std::optional<Endpoint>{};
    auto devices = list(direction);
    if (!devices) return std::unexpected(devices.error());
    for (const DeviceInfo& d : *devices)
      if (d.name == *name) return std::optional<Endpoint>{endpoint_of(d)};
    return std::optional<Endpoint>{};
  }

  std::expected<StreamConfig, std::string> default_config(Direction direction,
                                                          const Endpoint& endpoint) override {
    auto devices = list(direction);
    if (!devices) return std::unexpected(devices.error());
    for (const DeviceInfo& d : *devices)
      if (endpoint_of(d).id == endpoint.id)
        return StreamConfig{d.spec.rate, d.spec.channels, SampleFormat::F32, 0};
    return std::unexpected(std::string("no such device"));
  }

  std::expected<std::unique_ptr<Stream>, std::string> build_input(const Endpoint& endpoint,
                                                                  const StreamConfig& config,
                                                                  InputCallback data,
                                                                  ErrorCallback error) override {
    return build(Direction::Input, endpoint, config, std::move(data), {}, std::move(error));
  }

  std::expected<std::unique_ptr<Stream>, std::string> build_output(const Endpoint& endpoint,
                                                                   const StreamConfig& config,
                                                                   OutputCallback data,
                                                                   ErrorCallback error) override {
    return build(Direction::Output, endpoint, config, {}, std::move(data), std::move(error));
  }

 private:
  struct ListRequest {
    Shared* shared;
    std::vector<DeviceInfo> devices;
    bool done = false;
  };

  static Endpoint endpoint_of(const DeviceInfo& d) {
    return Endpoint{d.description.empty() ? std::string("?") : d.description,
                    std::string(HOST) + ":" + d.name};
  }

  static void on_context_state(pa_context*, void* shared) {
    pa_threaded_mainloop_signal(static_cast<Shared*>(shared)->loop, 0);
  }

  static void on_event(pa_context*, pa_subscription_event_type_t type, uint32_t index,
                       void* shared_ptr) {
    auto* shared = static_cast<Shared*>(shared_ptr);
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_REMOVE) return;
    const auto facility =
        static_cast<pa_subscription_event_type_t>(type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK);
    for (PulseStream* stream : shared->streams) stream->device_removed(facility, index);
  }

  static void on_source(pa_context*, const pa_source_info* info, int eol, void* req_ptr) {
    auto* req = static_cast<ListRequest*>(req_ptr);
    if (eol != 0 || !info) {
      req->done = true;
      pa_threaded_mainloop_signal(req->shared->loop, 0);
      return;
    }
    if (is_monitor(*info)) return;
    req->devices.push_back({info->name ? info->name : "",
                            info->description ? info->description : "", info->sample_spec});
  }

  static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* req_ptr) {
    auto* req = static_cast<ListRequest*>(req_ptr);
    if (eol != 0 || !info) {
      req->done = true;
      pa_threaded_mainloop_signal(req->shared->loop, 0);
      return;
    }
    req->devices.push_back({info->name ? info->name : "",
                            info->description ? info->description : "", info->sample_spec});
  }

  std::expected<std::vector<DeviceInfo>, std::string> list(Direction direction) {
    Lock lock(shared_->loop);
    ListRequest req{shared_.get(), {}, false};
    pa_operation* op =
        direction == Direction::Input
            ? pa_context_get_source_info_list(shared_->context, &PulseHost::on_source, &req)
            : pa_context_get_sink_info_list(shared_->context, &PulseHost::on_sink, &req);
    if (!op) return std::unexpected(error_text(shared_->context));
    while (!req.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
      pa_threaded_mainloop_wait(shared_->loop);
    pa_operation_unref(op);
    if (!req.done) return std::unexpected(error_text(shared_->context));
    return std::move(req.devices);
  }

  struct ServerRequest {
    Shared* shared;
    std::string sink, source;
    bool done = false;
  };

  static void on_server(pa_context*, const pa_server_info* info, void* req_ptr) {
    auto* req = static_cast<ServerRequest*>(req_ptr);
    if (info) {
      req->sink = info->default_sink_name ? info->default_sink_name : "";
      req->source = info->default_source_name ? info->default_source_name : "";
    }
    req->done = true;
    pa_threaded_mainloop_signal(req->shared->loop, 0);
  }

  // The default device's PulseAudio name; empty when there is none.
  std::expected<std::string, std::string> default_name(Direction direction) {
    Lock lock(shared_->loop);
    ServerRequest req{shared_.get(), {}, {}, false};
    pa_operation* op = pa_context_get_server_info(shared_->context, &PulseHost::on_server, &req);
    if (!op) return std::unexpected(error_text(shared_->context));
    while (!req.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
      pa_threaded_mainloop_wait(shared_->loop);
    pa_operation_unref(op);
    if (!req.done) return std::unexpected(error_text(shared_->context));
    return direction == Direction::Input ? req.source : req.sink;
  }

  std::expected<std::unique_ptr<Stream>, std::string> build(Direction direction,
                                                            const Endpoint& endpoint,
                                                            const StreamConfig& config,
                                                            InputCallback in, OutputCallback out,
                                                            ErrorCallback error) {
    const std::string prefix = std::string(HOST) + ":";
    if (endpoint.id.rfind(prefix, 0) != 0)
      return std::unexpected(std::string("not a PulseAudio device"));
    auto stream = std::make_unique<PulseStream>(shared_, direction, std::move(in), std::move(out),
                                                std::move(error));
    if (auto r = stream->connect(endpoint.id.substr(prefix.size()), config); !r)
      return std::unexpected(r.error());
    return std::unique_ptr<Stream>(std::move(stream));
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::expected<std::unique_ptr<Host>, std::string> open_host() {
  auto host = std::make_unique<PulseHost>();
  if (auto r = host->connect(); !r) return std::unexpected(r.error());
  return std::unique_ptr<Host>(std::move(host));
}

}  // namespace platform::audio
