/*
 * Confines audio device work to one detached thread. Callers go through `run`, which posts a
 * closure to the channel and blocks until its reply arrives; the loop runs jobs one after another,
 * so the held table and the host slot have no lock and must be touched from jobs alone. Opening a
 * call builds a bundle on that thread, stores it under a numeric key and gives the caller the key
 * inside a `HeldStream`. Dropping the `HeldStream` sends the teardown back the same way.
 */
#include "audio/owner.hpp"

#include <pthread.h>

#include <map>

#include "log/log.hpp"
#include "threads/channel.hpp"

namespace zarnu::audio::owner {
namespace {

constexpr std::string_view TARGET = "zarnu_client::audio::owner";

// Device opens and closes, a few at a time: the bound is never reached in use; past it a
// post is refused and counted.
constexpr std::size_t JOB_QUEUE_SIZE = 1024;

struct AudioOwner {
  threads::Channel<Job> jobs{JOB_QUEUE_SIZE, threads::Full::Drop};
  std::thread::id thread;
};

// Starts at 1 because `HeldStream` reads key 0 as holding nothing.
std::atomic<uint64_t> next_key{1};

// Owner-thread state.
std::map<uint64_t, std::shared_ptr<void>>& held_table() {
  static std::map<uint64_t, std::shared_ptr<void>> table;
  return table;
}
std::unique_ptr<platform::audio::Host>& host_slot() {
  static std::unique_ptr<platform::audio::Host> h;
  return h;
}

void owner_main(AudioOwner* o, std::promise<std::thread::id> up) {
  // Linux limits a thread name to 15 characters plus the terminator, and this one uses all 15.
  pthread_setname_np(pthread_self(), "zarnu-audio-own");
  // No COM on this system: the apartment stays as it is.
  log::info(TARGET, "audio owner thread up", {{"apartment", "unchanged"}});
  up.set_value(std::this_thread::get_id());
  for (;;) {
    // `run` catches what its job throws. A job given straight to `post` must not throw: the
    // exception would leave the thread function and end the process.
    if (auto job = o->jobs.receive()) (*job)();
  }
}

// Made once and deliberately never destroyed: the thread runs for the life of the process
// and is never joined, so exit does not wait on a device call.
AudioOwner* the_owner() {
  static AudioOwner* owner = []() -> AudioOwner* {
    auto* o = new AudioOwner;
    std::promise<std::thread::id> up;
    auto reported = up.get_future();
    try {
      std::thread(owner_main, o, std::move(up)).detach();
    } catch (const std::system_error& e) {
      log::error(TARGET, "audio owner thread could not start", {{"error", e.what()}});
      delete o;
      // The null is kept in the static, so a failed start is final: later calls return it without
      // trying again.
      return nullptr;
    }
    // A detached `std::thread` no longer knows its id, so the thread reports its own. Waiting here
    // fills `thread` before any caller can get the pointer and compare against it.
    o->thread = reported.get();
    return o;
  }();
  return owner;
}

struct CallBundle {
  std::unique_ptr<platform::audio::Stream> mic;
  std::unique_ptr<platform::audio::Stream> output;
  std::shared_ptr<std::atomic<bool>> running;
  std::thread pipeline;
  WakeHandle wake;
  // The order matters: the flag is cleared first, then the wake ends a park so that the loop sees
  // the flag, then the join waits for the last pass. The streams close after that, when the
  // pipeline thread is gone.
  ~CallBundle() {
    if (running) running->store(false);
    if (wake) wake->wake();
    if (pipeline.joinable()) pipeline.join();
    mic.reset();
    output.reset();
  }
};

}  // namespace

// Call outranks monitor, then clip, then cue, and a cue shows only when it is alone: call with cue
// gives "call", call with monitor and clip gives "all".
std::string_view AudioUse::name() const {
  if (call) {
    if (monitor) return clip ? "all" : "both";
    return clip ? "call+clip" : "call";
  }
  if (monitor) return clip ? "monitor+clip" : "monitor";
  if (clip) return "clip";
  return cue ? "cue" : "none";
}

bool start() {
  return the_owner() != nullptr;
}

bool on_owner_thread() {
  AudioOwner* o = the_owner();
  return o && o->thread == std::this_thread::get_id();
}

bool post(Job job) {
  AudioOwner* o = the_owner();
  if (!o) return false;
  return o->jobs.send(std::move(job));
}

uint64_t hold(std::shared_ptr<void> value) {
  const uint64_t key = next_key.fetch_add(1);
  auto& table = held_table();
  std::shared_ptr<void> previous = std::move(table[key]);
  table[key] = std::move(value);
  return key;  // `previous` goes after the table is free again
}

// The entry is erased before the value is returned, so the value's destructor runs in the caller
// and not inside the table. An unknown key gives null.
std::shared_ptr<void> take_held(uint64_t key) {
  auto& table = held_table();
  auto it = table.find(key);
  if (it == table.end()) return nullptr;
  std::shared_ptr<void> v = std::move(it->second);
  table.erase(it);
  return v;
}

// Blocks until the job has dropped the table's reference; for a call that includes joining the
// pipeline thread. On the owner thread itself the job runs in place.
void release(uint64_t key) {
  if (!start()) {
    log::warn(TARGET, "audio owner gone; a held stream could not be released", {{"id", key}});
    return;
  }
  auto done = run<bool>([key] {
    std::shared_ptr<void> value = take_held(key);
    value.reset();
    return true;
  });
  if (!done)
    log::warn(TARGET, "audio owner gone; a held stream could not be released", {{"id", key}});
}

std::expected<platform::audio::Host*, std::string> host() {
  auto& h = host_slot();
  if (!h) {
    auto opened = platform::audio::open_host();
    // A failed open leaves the slot empty, so the next call tries again.
    if (!opened) return std::unexpected(opened.error());
    h = std::move(*opened);
  }
  return h.get();
}

// The previous host is destroyed on the owner thread, and pointers `host` gave out earlier end
// with it.
void set_host(std::unique_ptr<platform::audio::Host> h) {
  (void)run<bool>([&] {
    host_slot() = std::move(h);
    return true;
  });
}

std::expected<CallAudio, device::AudioError> run_open_call_audio(
    device::DeviceChoice choice, std::optional<packet::PacketProducer> outgoing,
    WakeHandle send_wake, std::shared_ptr<pipeline::PipelineStats> stats,
    CommandReceiver<pipeline::PipelineCommand> commands,
    CommandSender<pipeline::PipelineCommand> sender) {
  // Capturing by reference works because `run` does not return before the job is done. The outer
  // `expected` tells whether the job ran, the inner one whether the devices opened.
  auto result = run<std::expected<std::pair<device::OpenedAudio, uint64_t>, device::AudioError>>(
      [&]() -> std::expected<std::pair<device::OpenedAudio, uint64_t>, device::AudioError> {
        auto h = host();
        if (!h) return std::unexpected(device::AudioError::device(h.error()));
        auto opened = device::open_output_path(**h, std::move(choice), std::move(outgoing),
                                               std::move(send_wake), stats, std::move(commands));
        if (!opened) return std::unexpected(opened.error());
        auto bundle = std::make_shared<CallBundle>();
        bundle->mic = std::move(opened->mic_stream);
        bundle->output = std::move(opened->output_stream);
        // Copied, not moved: the returned info shares this flag with the bundle.
        bundle->running = opened->running;
        bundle->pipeline = std::move(opened->pipeline_thread);
        bundle->wake = opened->pipeline_wake;
        const uint64_t key = hold(std::move(bundle));
        return std::pair{std::move(*opened), key};
      });
  if (!result) return std::unexpected(result.error());
  if (!*result) return std::unexpected(result->error());
  auto& [info, key] = **result;
  // `stats` was passed to the job as a copy, so the handle can take this reference and watch the
  // same counters as the pipeline.
  return CallAudio{pipeline::PipelineHandle(std::move(sender), std::move(stats)), HeldStream(key),
                   std::move(info)};
}

std::expected<device::DeviceLists, device::AudioError> run_list_devices() {
  auto r = run<std::expected<device::DeviceLists, device::AudioError>>(
      []() -> std::expected<device::DeviceLists, device::AudioError> {
        auto h = host();
        if (!h) return std::unexpected(device::AudioError::device(h.error()));
        return device::list_devices(**h);
      });
  if (!r) return std::unexpected(r.error());
  return *r;
}

std::expected<std::pair<std::optional<std::string>, std::optional<std::string>>, device::AudioError>
run_default_devices() {
  using Ids = std::pair<std::optional<std::string>, std::optional<std::string>>;
  return run<Ids>([]() -> Ids {
    auto h = host();
    // No sound server gives two empty ids, not an error; the error is kept for a job that could
    // not run.
    if (!h) return {};
    return device::default_device_ids(**h);
  });
}

std::expected<std::pair<std::optional<std::string>, std::optional<std::string>>, device::AudioError>
run_default_device_names() {
  using Names = std::pair<std::optional<std::string>, std::optional<std::string>>;
  return run<Names>([]() -> Names {
    auto h = host();
    if (!h) return {};
    return device::default_device_names(**h);
  });
}

}  // namespace zarnu::audio::owner

namespace zarnu::audio::device {

std::expected<owner::CallAudio, AudioError> open_call_audio(
    DeviceChoice choice, std::optional<packet::PacketProducer> outgoing, WakeHandle send_wake) {
  auto stats = std::make_shared<pipeline::PipelineStats>();
  auto [sender, receiver] = command_channel<pipeline::PipelineCommand>();
  return owner::run_open_call_audio(std::move(choice), std::move(outgoing), std::move(send_wake),
                                    std::move(stats), std::move(receiver), std::move(sender));
}

}  // namespace zarnu::audio::device
