// Game sound over PulseAudio: one record stream per heard sink-input, on its sink's
// monitor and bound to that input alone (pa_stream_set_monitor_stream), so nothing is
// moved or re-routed. A sink-input is heard by its application.process.id. A 10 ms timer
// on the loop's thread is the clock: each tick mixes what every stream brought (a stream
// plays once it holds 20 ms, so bursts and gaps of delivery do not click) and hands the
// frames that are due, silence when nothing is heard.

#include <pulse/pulseaudio.h>

#include "pulse_util.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/loopback.hpp"

namespace platform::loopback {
namespace {

// Also the fragment size asked of the server in listen(), so that delivery and mixing run at about
// the same pace.
constexpr pa_usec_t TICK_US = 10'000;
constexpr std::size_t PRIME_FRAMES = RATE / 50;      // 20 ms held before a stream plays
constexpr std::size_t MAX_HELD_FRAMES = RATE / 2;    // beyond 500 ms the oldest go
constexpr std::uint64_t MAX_DUE_FRAMES = RATE / 10;  // a stalled loop skips ahead past 100 ms

using pulse::error_text;
using pulse::Lock;

// Searching for the last parenthesis keeps odd names from shifting the fields: "42 (a) b) S 7"
// leaves " S 7", which gives parent 7. A process that has ended has no file, and the result is
// empty.
std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  std::uint32_t ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return ppid;
}

// The property is text set by the client, so the whole of it must be a number: "12a" is refused
// because parsing stops early. An empty text or a number too large for 32 bits leaves pid at 0,
// which is refused as well.
std::optional<std::uint32_t> process_id(const pa_proplist* props) {
  const char* text = props ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  if (!text) return std::nullopt;
  std::uint32_t pid = 0;
  const char* end = text + std::char_traits<char>::length(text);
  if (std::from_chars(text, end, pid).ptr != end || pid == 0) return std::nullopt;
  return pid;
}

class PulseLoopback;

// One heard sink-input's record stream and the samples it brought that are not mixed yet.
struct Source {
  PulseLoopback* owner = nullptr;
  std::uint32_t input = PA_INVALID_INDEX;
  // The sink the input played on when the stream was made. on_input_info() compares it with the
  // current one to notice a move.
  std::uint32_t sink = PA_INVALID_INDEX;
  pa_stream* stream = nullptr;
  std::vector<float> held;  // interleaved stereo
  // Set once enough samples are held and cleared when they run out; add() mixes nothing from a
  // source while this is false.
  bool primed = false;
  // Set when the stream fails or ends. The source stays in the map until tick() or on_input_info()
  // removes it.
  bool dead = false;
};

// An answer the server still owes; freed by its callback or with the capture.
struct Request {
  PulseLoopback* owner;
  std::uint32_t input;
};

// After open() the work happens in callbacks on the loop's thread, which PulseAudio runs with the
// loop's lock held, so the members need no lock of their own. The user's callback runs there too:
// it must not block for long and must not destroy this object, since the destructor waits for that
// thread.
class PulseLoopback final : public Capture {
 public:
  PulseLoopback(const Target& target, Callback callback)
      : target_(target), callback_(std::move(callback)) {}

  ~PulseLoopback() override {
    // Stopping joins the loop's thread, so from here on no callback can run and the rest is torn
    // down without the lock. It must not be called with the lock held. The loop itself goes last,
    // because the timer, streams and context depend on it.
    if (loop_) pa_threaded_mainloop_stop(loop_);
    for (auto& [index, source] : sources_) close(*source);
    sources_.clear();
    if (timer_) api()->time_free(timer_);
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  // May fail at any step and leave the members partly set; the destructor checks each one and
  // cleans up. The lock below is a local, so it is released before start() destroys a failed
  // capture.
  std::expected<void, std::string> open() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return std::unexpected(std::string("pa_threaded_mainloop_new: out of memory"));
    pa_threaded_mainloop_set_name(loop_, "zarnu-game-pa");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "zarnu game sound");
    if (!context_) return std::unexpected(std::string("pa_context_new: out of memory"));
    // Set before connecting, so that every state change wakes the wait below.
    pa_context_set_state_callback(context_, &PulseLoopback::on_context_state, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
      return std::unexpected("pa_context_connect: " + error_text(context_));
    if (pa_threaded_mainloop_start(loop_) < 0)
      return std::unexpected(std::string("pa_threaded_mainloop_start: failed"));

    Lock lock(loop_);
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state))
        return std::unexpected("pa_context_connect: " + error_text(context_));
      // Waiting releases the lock while asleep, which lets the loop's thread advance the
      // connection; on_context_state() signals each change. The state is read again after every
      // wake, since a signal doesn't mean that the context is ready.
      pa_threaded_mainloop_wait(loop_);
    }
    // Subscribing comes before listing, so an input that appears between the two isn't missed. One
    // reported by both is harmless, because on_input_info() and listen() tolerate repeats.
    pa_context_set_subscribe_callback(context_, &PulseLoopback::on_event, this);
    if (pa_operation* op =
            pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr))
      pa_operation_unref(op);
    else
      return std::unexpected("pa_context_subscribe: " + error_text(context_));
    if (pa_operation* op =
            pa_context_get_sink_input_info_list(context_, &PulseLoopback::on_input_info, this))
      pa_operation_unref(op);
    else
      return std::unexpected("pa_context_get_sink_input_info_list: " + error_text(context_));

    // Room for the largest block tick() can produce, so that mixing doesn't allocate on the loop's
    // thread.
    mix_.reserve(2 * MAX_DUE_FRAMES);
    start_us_ = pa_rtclock_now();
    timer_ = pa_context_rttime_new(context_, start_us_ + TICK_US, &PulseLoopback::on_tick, this);
    if (!timer_) return std::unexpected(std::string("pa_context_rttime_new: failed"));
    return {};
  }

 private:
  const pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }

  // An input without a usable process id counts as outside the tree: it is left out when only the
  // tree is wanted and heard in the other mode.
  bool heard(const pa_sink_input_info& info) const {
    const auto pid = process_id(info.proplist);
    const bool in_tree = pid && in_process_tree(*pid, target_.pid);
    return target_.mode == Mode::IncludeTree ? in_tree : !in_tree;
  }

  static void on_context_state(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseLoopback*>(self)->loop_, 0);
  }

  static void on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                       void* self_ptr) {
    auto* self = static_cast<PulseLoopback*>(self_ptr);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
      self->drop(index);
      return;
    }
    // New, or changed (perhaps moved to another sink): look again.
    if (pa_operation* op =
            pa_context_get_sink_input_info(context, index, &PulseLoopback::on_input_info, self))
      pa_operation_unref(op);
  }

  // Serves both the first listing and later events, and brings the stream for one input in line
  // with its current state. The call that ends a list, or reports an error, carries no input and
  // is ignored.
  static void on_input_info(pa_context*, const pa_sink_input_info* info, int eol, void* self_ptr) {
    if (eol != 0 || !info) return;
    auto* self = static_cast<PulseLoopback*>(self_ptr);
    auto found = self->sources_.find(info->index);
    if (!self->heard(*info)) {
      if (found != self->sources_.end()) self->drop(info->index);
      return;
    }
    if (found != self->sources_.end()) {
      // Change events also come for things like volume. A live stream on the same sink is kept,
      // since reopening it would lose its held samples and cause a gap.
      if (found->second->sink == info->sink && !found->second->dead) return;
      self->drop(info->index);
    }
    self->ask_monitor(info->index, info->sink);
  }

  // The stream is made once the sink's monitor is known.
  void ask_monitor(std::uint32_t input, std::uint32_t sink) {
    // The callback gets the raw pointer, which stays valid when the unique_ptr moves into
    // requests_. If no operation could be started, no callback will come and the request is freed
    // on return.
    auto request = std::make_unique<Request>(Request{this, input});
    if (pa_operation* op = pa_context_get_sink_info_by_index(
            context_, sink, &PulseLoopback::on_sink_info, request.get())) {
      pa_operation_unref(op);
      requests_.push_back(std::move(request));
    }
  }

  static void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* request_ptr) {
    auto* request = static_cast<Request*>(request_ptr);
    PulseLoopback* self = request->owner;
    if (eol == 0 && info) {
      if (info->monitor_source_name) self->listen(request->input, *info);
      return;  // the end-of-list call follows and frees the request
    }
    auto& list = self->requests_;
    list.erase(
        std::remove_if(list.begin(), list.end(), [&](const auto& r) { return r.get() == request; }),
        list.end());
  }

  void listen(std::uint32_t input, const pa_sink_info& sink) {
    // An input enters the map only at the end of this method, so two sink queries for it can be
    // under way at once. The check keeps it to one stream, as a second would double its sound.
    if (sources_.contains(input)) return;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, RATE, static_cast<std::uint8_t>(CHANNELS)};
    pa_stream* stream = pa_stream_new(context_, "zarnu game sound", &spec, nullptr);
    if (!stream) return;
    auto source = std::make_unique<Source>();
    source->owner = this;
    source->input = input;
    source->sink = sink.index;
    source->stream = stream;
    source->held.reserve(2 * MAX_HELD_FRAMES);
    pa_stream_set_read_callback(stream, &PulseLoopback::on_read, source.get());
    pa_stream_set_state_callback(stream, &PulseLoopback::on_stream_state, source.get());
    // Must come before the connect call, because PulseAudio accepts the binding only on an
    // unconnected stream. Without it the stream would record everything that plays on the sink.
    if (pa_stream_set_monitor_stream(stream, input) < 0) {
      close(*source);
      return;
    }
    // The value -1 leaves a field to the server. For recording only maxlength and fragsize matter,
    // and the small fragsize keeps delivery close to the tick.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(TICK_US, &spec));
    // Never moved with the user's choices, never keeping the sink awake by itself.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
    if (pa_stream_connect_record(stream, sink.monitor_source_name, &attr, flags) < 0) {
      close(*source);
      return;
    }
    // The callbacks hold a pointer to the Source itself, which stays put because the map owns it
    // through a unique_ptr.
    sources_.emplace(input, std::move(source));
  }

  static void on_stream_state(pa_stream* stream, void* source_ptr) {
    auto* source = static_cast<Source*>(source_ptr);
    // Only marks the source. Closing it here would release the stream from inside its own
    // callback.
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) source->dead = true;
  }

  static void on_read(pa_stream* stream, std::size_t, void* source_ptr) {
    auto* source = static_cast<Source*>(source_ptr);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0) {
      // Zero bytes means that the buffer is empty, and nothing may be dropped then. Null data with
      // a length is a hole, which is filled with silence below so that later samples keep their
      // place in time.
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      const std::size_t floats = bytes / sizeof(float);
      auto& held = source->held;
      if (data) {
        const auto* samples = static_cast<const float*>(data);
        held.insert(held.end(), samples, samples + floats);
      } else {
        held.resize(held.size() + floats, 0.0f);  // a hole in the stream
      }
      pa_stream_drop(stream);
      const std::size_t limit = MAX_HELD_FRAMES * CHANNELS;
      // Going over the limit cuts the backlog to the newest 20 ms and not just to the limit;
      // otherwise the source would stay half a second late and be trimmed again with each
      // delivery.
      if (held.size() > limit)
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(
                                                    held.size() - PRIME_FRAMES * CHANNELS));
    }
  }

  static void on_tick(pa_mainloop_api*, pa_time_event* event, const struct timeval*,
                      void* self_ptr) {
    auto* self = static_cast<PulseLoopback*>(self_ptr);
    self->tick();
    // The timer fires once per arming. Late ticks don't add up to drift, because tick() works out
    // what is due from the clock and not from the number of calls.
    pa_context_rttime_restart(self->context_, event, pa_rtclock_now() + TICK_US);
  }

  void tick() {
    const pa_usec_t now = pa_rtclock_now();
    // Counts frames from the start, so rounding never accumulates: 10,000 µs after the start it is
    // RATE / 100. The multiplication comes before the division to keep the fraction of a second.
    const std::uint64_t clock = (now - start_us_) * RATE / 1'000'000;
    if (clock <= emitted_) return;
    std::uint64_t due = clock - emitted_;
    if (due > MAX_DUE_FRAMES) {
      // After a stall the position jumps ahead and only the last 100 ms are handed out. With 300
      // ms due, 200 ms are skipped, and the callback sees the gap as a jump in its frame position.
      emitted_ = clock - MAX_DUE_FRAMES;
      due = MAX_DUE_FRAMES;
    }
    const std::size_t floats = static_cast<std::size_t>(due) * CHANNELS;
    mix_.assign(floats, 0.0f);
    for (auto it = sources_.begin(); it != sources_.end();) {
      Source& source = *it->second;
      if (source.dead) {
        close(source);
        it = sources_.erase(it);
        continue;
      }
      add(source, floats);
      ++it;
    }
    callback_(std::span<const float>(mix_.data(), floats), emitted_);
    emitted_ += due;
  }

  // Adds up to one block of this source to the mix. With 5 ms held on a 10 ms tick, those 5 ms
  // play, the rest stays silent, and the source must fill up again before it is heard.
  void add(Source& source, std::size_t floats) {
    auto& held = source.held;
    if (!source.primed) {
      if (held.size() < PRIME_FRAMES * CHANNELS) return;
      source.primed = true;
    }
    const std::size_t n = std::min(held.size(), floats);
    for (std::size_t i = 0; i < n; ++i) mix_[i] += held[i];
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
    if (n < floats) source.primed = false;  // ran dry: wait for 20 ms again
  }

  void drop(std::uint32_t input) {
    auto found = sources_.find(input);
    if (found == sources_.end()) return;
    close(*found->second);
    sources_.erase(found);
  }

  // Removes the callbacks first, so that disconnecting can't call back into a Source about to be
  // freed. A stream that was never connected, as after a failure in listen(), is only released. A
  // repeated call does nothing.
  static void close(Source& source) {
    if (!source.stream) return;
    pa_stream_set_read_callback(source.stream, nullptr, nullptr);
    pa_stream_set_state_callback(source.stream, nullptr, nullptr);
    if (pa_stream_get_state(source.stream) != PA_STREAM_UNCONNECTED)
      pa_stream_disconnect(source.stream);
    pa_stream_unref(source.stream);
    source.stream = nullptr;
  }

  Target target_;
  Callback callback_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_time_event* timer_ = nullptr;
  std::map<std::uint32_t, std::unique_ptr<Source>> sources_;  // by sink-input
  std::vector<std::unique_ptr<Request>> requests_;
  pa_usec_t start_us_ = 0;
  // Position of the next frame to hand out, counted from start_us_ and including frames skipped
  // after a stall.
  std::uint64_t emitted_ = 0;
  std::vector<float> mix_;
};

}  // namespace

// Climbs from pid through its parents; root belongs to its own tree. With 30 started by 20 and 20
// by 10, pid 30 is in the tree of 10. If a process on the way has ended, the chain can't be
// followed and the answer is no.
bool in_process_tree(std::uint32_t pid, std::uint32_t root) {
  // Bounded: a parent chain is short, and a loop in a racing /proc must not hang us.
  for (int depth = 0; depth < 256 && pid > 1; ++depth) {
    if (pid == root) return true;
    const auto parent = parent_of(pid);
    if (!parent) return false;
    pid = *parent;
  }
  // Reached when the climb ends at process 1 or 0, or at the depth limit, so a root of 1 is
  // matched here and not in the loop.
  return pid == root;
}

std::expected<std::unique_ptr<Capture>, std::string> start(const Target& target,
                                                           Callback callback) {
  auto capture = std::make_unique<PulseLoopback>(target, std::move(callback));
  if (auto r = capture->open(); !r) return std::unexpected(r.error());
  return std::unique_ptr<Capture>(std::move(capture));
}

}  // namespace platform::loopback
