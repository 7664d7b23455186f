// What the voice engine benchmarks share: scripted sound devices for several engines in one
// process, clocked every 10 ms from one thread of the benchmark (the "devices"); a
// switchboard that carries each engine's signalling to the engine it names, as the server
// would; an engine started like the real one but with a setup step on its own thread; and
// the CPU time of this process's threads by name.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <peerlink/runtime/async_runtime.hpp>
#include <platform/fake_audio.hpp>

#include "audio/owner.hpp"
#include "voice/engine/engine.hpp"
#include "voice/engine/notes.hpp"
#include "voice/media/send.hpp"

namespace zarnu::voice::bench_rig {

using namespace std::chrono_literals;
namespace engine = zarnu::voice::engine;
namespace media = zarnu::voice::media;
namespace commands = zarnu::voice::commands;
namespace config = zarnu::config;
namespace net = zarnu::net;
using engine::Clock;
using engine::Started;
using engine::VoiceCmd;
using engine::VoiceEvent;
namespace cmd = commands::cmd;
namespace ev = commands::event;
namespace client = net::proto::client;
using commands::UserId;

inline constexpr std::size_t FRAME = 480;  // 10 ms at 48 kHz

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// The device names of one engine: "bench mic <name>" and "bench speaker <name>".
inline std::string mic_name(const std::string& name) {
  return "bench mic " + name;
}
inline std::string speaker_name(const std::string& name) {
  return "bench speaker " + name;
}

// Scripted sound devices for several engines. One thread of ours plays the devices (at
// real-time priority where allowed, as a sound server's callback thread runs): every
// 10 ms it hands each attached microphone 480 samples from the engine's source and asks
// each attached speaker for 480 samples, which go to the engine's sink. Period n's
// microphone samples were "heard" over [10n, 10n + 10) ms and its speaker samples play
// over [10n + 10, 10n + 20) ms.
class FakeDevices {
 public:
  // Fills the period's microphone samples.
  using Source = std::function<void(uint64_t period, std::span<float> samples)>;
  // Takes the period's speaker samples.
  using Sink = std::function<void(uint64_t period, std::span<const float> samples)>;

  explicit FakeDevices(const std::vector<std::string>& names) {
    auto fake = std::make_unique<platform::audio::FakeHost>();
    const platform::audio::StreamConfig mono{48000, 1, platform::audio::SampleFormat::F32, 0};
    for (const auto& name : names) {
      fake->inputs.push_back({{mic_name(name), "Fake:mic-" + name}, mono});
      fake->outputs.push_back({{speaker_name(name), "Fake:spk-" + name}, mono});
    }
    if (!names.empty()) {
      fake->default_input = "Fake:mic-" + names.front();
      fake->default_output = "Fake:spk-" + names.front();
    }
    host_ = fake.get();
    audio::owner::set_host(std::move(fake));
    clock_ = std::thread([this] { run(); });
  }
  ~FakeDevices() {
    stop_.store(true);
    clock_.join();
    audio::owner::set_host(nullptr);
  }

  // The devices of an engine, as its audio settings name them.
  static config::DeviceChoice choice(const std::string& name) {
    config::DeviceChoice c;
    c.input_device = mic_name(name);
    c.output_device = speaker_name(name);
    return c;
  }

  // Starts playing an engine's devices once the engine has opened them; false while it
  // has not.
  bool attach(const std::string& name, Source source, Sink sink) {
    auto streams =
        audio::owner::run<std::vector<std::shared_ptr<platform::audio::FakeStreamState>>>(
            [this] { return host_->streams; });
    if (!streams) return false;
    std::shared_ptr<platform::audio::FakeStreamState> mic, spk;
    for (const auto& s : *streams) {
      if (s->destroyed || !s->started) continue;
      if (s->endpoint.id == "Fake:mic-" + name) mic = s;
      if (s->endpoint.id == "Fake:spk-" + name) spk = s;
    }
    if (!mic || !spk) return false;
    std::lock_guard lock(mutex_);
    ends_[name] = End{mic, spk, std::move(source), std::move(sink)};
    return true;
  }
  // Stops playing an engine's devices (before the engine closes them).
  void detach(const std::string& name) {
    std::lock_guard lock(mutex_);
    ends_.erase(name);
  }
  uint64_t period() const { return period_.load(); }
  bool realtime() const { return realtime_.load(); }

 private:
  struct End {
    std::shared_ptr<platform::audio::FakeStreamState> mic, spk;
    Source source;
    Sink sink;
  };

  void run() {
    pthread_setname_np(pthread_self(), "bench-devices");
    sched_param param{};
    param.sched_priority = 10;
    realtime_.store(sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0);
    // Refused real time, the nice value PulseAudio's daemon takes in that case.
    if (!realtime_.load()) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -11);
    std::vector<float> in(FRAME), out(FRAME);
    auto due = Clock::now();
    while (!stop_.load()) {
      due += 10ms;
      std::this_thread::sleep_until(due);
      const uint64_t n = period_.load();
      {
        std::lock_guard lock(mutex_);
        for (auto& [name, end] : ends_) {
          std::fill(in.begin(), in.end(), 0.0f);
          if (end.source) end.source(n, in);
          end.mic->deliver(in.data(), in.size());
        }
        for (auto& [name, end] : ends_) {
          std::fill(out.begin(), out.end(), 0.0f);
          end.spk->request(out.data(), out.size());
          if (end.sink) end.sink(n, out);
        }
      }
      period_.store(n + 1);
    }
  }

  platform::audio::FakeHost* host_ = nullptr;  // owned by the audio owner thread
  std::mutex mutex_;
  std::map<std::string, End> ends_;
  std::atomic<uint64_t> period_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> realtime_{false};
  std::thread clock_;
};

// The command for the engine a signal names, coming from user `from`.
inline std::optional<std::pair<UserId, VoiceCmd>> routed(const net::proto::ClientMsg& msg,
                                                         UserId from) {
  if (auto* o = std::get_if<client::RtcOffer>(&msg.value))
    return std::pair{o->to, VoiceCmd{cmd::RemoteOffer{o->sdp, from}}};
  if (auto* a = std::get_if<client::RtcAnswer>(&msg.value))
    return std::pair{a->to, VoiceCmd{cmd::RemoteAnswer{a->sdp, from}}};
  if (auto* c = std::get_if<client::RtcIce>(&msg.value))
    return std::pair{c->to, VoiceCmd{cmd::RemoteCandidate{c->candidate, from}}};
  return std::nullopt;
}

// An engine on its own thread "zarnu-voice" with the two "zarnu-voice-rt" workers, as
// `engine::start` makes it, with `setup` run on the engine thread before the loop starts
// (the benchmark's hooks on the engine record).
inline std::expected<Started, std::string> start_engine(
    config::IceConfig ice, std::function<void(engine::VoiceEngine&)> setup = {}) {
  namespace rt = peerlink::runtime;
  namespace asio = boost::asio;
  if (!setup) return engine::start(std::move(ice));
  auto [command_tx, command_rx] = engine::make_queue<VoiceCmd>(engine::COMMAND_SLOTS);
  auto [event_tx, event_rx] = engine::make_queue<VoiceEvent>(1 << 20);
  std::thread thread([ice = std::move(ice), events = event_tx, commands = std::move(command_rx),
                      setup = std::move(setup)]() mutable {
    rt::detail::set_thread_name("zarnu-voice");
    auto built = rt::AsyncRuntime::build();
    if (!built) return;
    auto runtime = std::move(*built);
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < engine::RUNTIME_WORKERS; ++i)
      workers.emplace_back([runtime] {
        rt::detail::set_thread_name("zarnu-voice-rt");
        media::raise_voice_thread();
        runtime->run();
      });
    {
      rt::AsyncRuntime::Enter enter(*runtime);
      asio::io_context loop_io;
      engine::VoiceEngine engine(std::move(ice), std::move(events), {},
                                 runtime->io().get_executor());
      engine.clips.notes = [channel = engine.links.notes](engine::ClipNote clip_note) {
        return std::visit([&](auto&& n) { return channel->post(engine::EngineNote{std::move(n)}); },
                          std::move(clip_note));
      };
      setup(engine);
      asio::co_spawn(loop_io, engine::run(engine, commands), [](std::exception_ptr) {});
      loop_io.run();
      commands.channel().discard();
    }
    runtime->io().stop();
    for (auto& w : workers) w.join();
    runtime->shutdown();
  });
  return Started{std::make_shared<engine::CommandHandle>(command_tx), std::move(thread),
                 std::move(event_rx)};
}

// One engine of the benchmark: its user id, device name and what it has reported.
struct Member {
  std::string name;
  UserId id;
  Started started;
  bool audio_started = false;
  std::map<int64_t, commands::LinkPhase> links;
  std::vector<std::string> notices;

  void send(VoiceCmd c) { (void)started.sender->try_send(std::move(c)); }
  bool connected_to(UserId other) const {
    auto it = links.find(other.value);
    return it != links.end() && it->second == commands::LinkPhase::Connected;
  }
};

// Carries every engine's signalling to the engine it names, as the server would; signals
// for users not here go to `elsewhere`.
class Switchboard {
 public:
  std::function<void(UserId to, VoiceCmd command)> elsewhere;
  std::function<void(Member&, const VoiceEvent&)> watch;

  Member& add(std::string name, UserId id, Started started) {
    members_.push_back(
        std::make_unique<Member>(Member{std::move(name), id, std::move(started), false, {}, {}}));
    return *members_.back();
  }
  Member* find(UserId id) {
    for (auto& m : members_)
      if (m->id == id) return m.get();
    return nullptr;
  }
  std::vector<std::unique_ptr<Member>>& members() { return members_; }

  // Handles every waiting event; false when none waited.
  bool pump() {
    bool any = false;
    for (auto& m : members_) {
      while (auto event = m->started.events.try_receive()) {
        any = true;
        if (auto* s = std::get_if<ev::Signal>(&event->value)) {
          if (auto r = routed(s->msg, m->id)) {
            if (Member* to = find(r->first))
              to->send(std::move(r->second));
            else if (elsewhere)
              elsewhere(r->first, std::move(r->second));
          }
        } else if (auto* state = std::get_if<ev::LinkState>(&event->value)) {
          m->links[state->user.value] = state->phase;
        } else if (std::holds_alternative<ev::AudioStarted>(event->value)) {
          m->audio_started = true;
        } else if (auto* n = std::get_if<ev::Notice>(&event->value)) {
          m->notices.push_back(n->text);
        }
        if (watch) watch(*m, *event);
      }
    }
    return any;
  }
  // Pumps until `done` or the time is up.
  bool pump_until(const std::function<bool()>& done, Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > until) return false;
      if (!pump()) std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Shuts every engine down and waits for its thread.
  void shut_down() {
    for (auto& m : members_) m->send(VoiceCmd{cmd::Shutdown{}});
    for (auto& m : members_)
      if (m->started.thread.joinable()) m->started.thread.join();
    members_.clear();
  }

 private:
  std::vector<std::unique_ptr<Member>> members_;
};

// CPU time of this process's threads on a CPU so far, ns, by thread id, with names.
struct ThreadTime {
  std::string name;
  uint64_t ns = 0;
};
inline std::map<int, ThreadTime> thread_times() {
  std::map<int, ThreadTime> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ThreadTime t;
    std::ifstream comm(task.path() / "comm");
    std::getline(comm, t.name);
    std::ifstream sched(task.path() / "schedstat");
    if (!(sched >> t.ns)) continue;
    out[std::atoi(task.path().filename().c_str())] = t;
  }
  return out;
}

// CPU time of the calling thread, s.
inline double own_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace zarnu::voice::bench_rig
