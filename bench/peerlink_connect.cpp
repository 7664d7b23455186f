// Connect time of the peer connection: from the offerer applying the answer to both ends
// connected (ICE, then DTLS-SRTP), on real UDP sockets in a network namespace made for the
// run (aiortc leaves loopback addresses out, so the namespace's lo gets 10.215.0.1 and the
// default route). Each round runs, in turn:
//
//   defaults  two of our connections with the library's default settings (Opus, the
//             default interceptors, the default runtime, bound to 0.0.0.0);
//   engine    two of our connections built as the voice engine builds its links (its
//             setting block, codecs, bind addresses and socket runtime; no ICE servers);
//   aiortc    two aiortc connections (peerlink_connect.py, run with the system's Python);
//   to_aiortc one of ours with the engine's recipe offering, aiortc answering.
//
// Each side has an audio track; every side's candidates are gathered before the answer is
// applied (aiortc puts them in its descriptions). One warm-up round, then RUNS rounds;
// medians and 90th percentiles are printed beside their goals. Then the first connection
// of a fresh process, FRESH_RUNS times in turns: ours (this program started again with
// --fresh-one, in the same namespace; the engine recipe starts as the engine does) and
// an aiortc pair in a new helper process.
//
//   zarnu_bench_peerlink_connect [--runs N] [--log | --trace] [--hold-srtp]
//
// --log prints the peer-link log at debug level (--trace: trace level, with every
// datagram received) to stderr, each line stamped with the milliseconds since the answer
// was applied. --hold-srtp keeps one SRTP session of its own open for the whole run, so
// that the SRTP library's crypto backend stays initialised between connections.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <peerlink/interceptor/defaults.hpp>
#include <peerlink/media_stream/track_local/static_rtp.hpp>
#include <peerlink/peer_connection/peer_connection.hpp>
#include <peerlink/proto/log.hpp>
#include <peerlink/runtime/async_runtime.hpp>
#include <peerlink/runtime/default_runtime.hpp>
#include <peerlink/runtime/task.hpp>
#include <peerlink/srtp/session.hpp>

#include "real_udp.hpp"
#include "rtc_setup/rtc_setup.hpp"
#include "voice/engine/links.hpp"
#include "voice/sockets/buffered_runtime.hpp"

namespace {

namespace pc = peerlink::peer_connection;
namespace prt = peerlink::runtime;
namespace track_local = peerlink::media_stream::track_local;
using boost::asio::awaitable;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int RUNS = 20;
constexpr int FRESH_RUNS = 10;
constexpr const char* NS_ADDRESS = "10.215.0.1";
constexpr auto STEP_LIMIT = 10s;     // one signalling step
constexpr auto GATHER_LIMIT = 5s;    // a side's candidates
constexpr auto CONNECT_LIMIT = 10s;  // from the answer to both connected
constexpr double ENGINE_GOAL_MS = 35;
constexpr double TO_AIORTC_GOAL_MS = 60;

int sh(const std::string& command) {
  const int r = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// This thread (and every thread and process it starts from now on) in a namespace of its
// own, removed at the end.
class Namespace {
 public:
  Namespace() : name_("zb-connect-" + std::to_string(getpid())) {
    const std::string in = "nsenter --net=/run/netns/" + name_ + " ";
    ok_ = sh("ip netns add " + name_) == 0 && sh(in + "ip link set lo up") == 0 &&
          sh(in + "ip addr add " + std::string(NS_ADDRESS) + "/32 dev lo") == 0 &&
          sh(in + "ip route add default dev lo src " + std::string(NS_ADDRESS)) == 0;
    if (!ok_) return;
    const int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY);
    ok_ = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
  }
  ~Namespace() { remove(); }
  void remove() {
    if (!removed_.exchange(true)) (void)sh("ip netns del " + name_);
  }
  bool ok() const { return ok_; }

 private:
  std::string name_;
  bool ok_ = false;
  std::atomic<bool> removed_{false};
};

Namespace* the_namespace = nullptr;

// A wait that did not end: the coroutines still hold this stack, so nothing returns.
[[noreturn]] void give_up(const std::string& what) {
  std::fprintf(stderr, "gave up: %s\n", what.c_str());
  if (the_namespace) the_namespace->remove();
  std::_Exit(1);
}

// The log's time origin: the latest application of an answer.
std::atomic<int64_t> log_origin_ns{0};

void stamped_sink(peerlink::proto::log::Level level, std::string_view target,
                  std::string_view message) {
  const double ms =
      static_cast<double>(Clock::now().time_since_epoch().count() - log_origin_ns.load()) / 1e6;
  std::fprintf(stderr, "[%+9.3f ms] %d %.*s: %.*s\n", ms, static_cast<int>(level),
               static_cast<int>(target.size()), target.data(), static_cast<int>(message.size()),
               message.data());
}

// Runs `make()`'s coroutine on the runtime; false when it has not ended within `limit`.
template <class Make>
bool run_for(prt::AsyncRuntime& rt, Make make, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  auto body = [](Make m, std::shared_ptr<std::promise<void>> p) -> prt::Future {
    co_await m();
    p->set_value();
  };
  auto handle = prt::detail::spawn_task(rt, body(std::move(make), done));
  return finished.wait_for(limit) == std::future_status::ready;
}

template <class Make>
void step(prt::AsyncRuntime& rt, const char* what, Make make) {
  if (!run_for(rt, std::move(make), STEP_LIMIT)) give_up(std::string(what) + " did not end");
}

// What one connection's driver tells: its candidates, the end of gathering, the time it
// became connected.
class Recorder final : public pc::PeerConnectionEventHandler {
 public:
  awaitable<void> on_ice_candidate(std::optional<peerlink::ice::Candidate> c) override {
    std::lock_guard lock(mutex_);
    if (c)
      candidates_.push_back("candidate:" + c->marshal());
    else
      gathered_ = true;
    changed_.notify_all();
    co_return;
  }
  awaitable<void> on_ice_gathering_state_change(pc::RTCIceGatheringState s) override {
    std::lock_guard lock(mutex_);
    if (s == pc::RTCIceGatheringState::Complete) gathered_ = true;
    changed_.notify_all();
    co_return;
  }
  awaitable<void> on_connection_state_change(pc::RTCPeerConnectionState s) override {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (s == pc::RTCPeerConnectionState::Connected && !connected_) connected_ = now;
    if (s == pc::RTCPeerConnectionState::Failed) failed_ = true;
    changed_.notify_all();
    co_return;
  }

  // Every candidate, once gathering has ended; none after `limit`.
  std::optional<std::vector<std::string>> candidates(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return gathered_; })) return std::nullopt;
    return candidates_;
  }
  // When it became connected; none when it failed or after `until`.
  std::optional<Clock::time_point> connected(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, until, [&] { return connected_ || failed_; });
    return connected_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> candidates_;
  bool gathered_ = false;
  bool failed_ = false;
  std::optional<Clock::time_point> connected_;
};

enum class Recipe { Defaults, Engine };

pc::PeerConnectionBuilder builder(Recipe recipe, std::shared_ptr<Recorder> handler) {
  namespace engine = zarnu::voice::engine;
  if (recipe == Recipe::Engine) {
    auto codecs = engine::link_codecs(true);
    auto registry = peerlink::interceptor::add_default_stages({}, codecs).value();
    return pc::PeerConnectionBuilder{}
        .with_codecs(std::move(codecs))
        .with_interceptor_registry(std::move(registry))
        .with_settings(engine::link_settings(engine::LinkSet{}, 1, false))
        .with_bind_addresses(zarnu::rtc_setup::network_types())
        .with_runtime(zarnu::voice::sockets::runtime(zarnu::voice::sockets::VOICE_BUFFER_BYTES))
        .with_event_handler(std::move(handler));
  }
  pc::MediaEngine codecs;
  (void)codecs.register_codec({{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}},
                               zarnu::rtc_setup::OPUS_PAYLOAD_TYPE});
  auto registry = peerlink::interceptor::add_default_stages({}, codecs).value();
  return pc::PeerConnectionBuilder{}
      .with_codecs(std::move(codecs))
      .with_interceptor_registry(std::move(registry))
      .with_bind_addresses({"0.0.0.0:0"})
      .with_runtime(std::make_shared<prt::defaults::DefaultRuntime>())
      .with_event_handler(std::move(handler));
}

std::shared_ptr<track_local::static_rtp::TrackLocalStaticRTP> mic(const std::string& id,
                                                                  std::uint32_t ssrc) {
  track_local::TrackRecord r;
  r.stream_id = "zarnu";
  r.id = id;
  r.label = "microphone";
  r.encodings = {{"", ssrc, {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}}};
  return track_local::static_rtp::TrackLocalStaticRTP::create(std::move(r));
}

// One of ours, built, with its track added and its offer (or nothing) made.
struct Side {
  std::shared_ptr<Recorder> handler = std::make_shared<Recorder>();
  std::shared_ptr<pc::PeerConnection> connection;
  std::string fault;
};

awaitable<void> add_candidates(pc::PeerConnection& to, const std::vector<std::string>& lines,
                               std::string& fault) {
  for (const auto& line : lines) {
    pc::RTCIceCandidateInit init;
    init.candidate = line;
    auto added = co_await to.add_ice_candidate(std::move(init));
    if (!added) fault = "add_ice_candidate: " + added.error().message();
  }
}

void build_with_track(prt::AsyncRuntime& rt, Side& side, Recipe recipe, const std::string& id,
                      std::uint32_t ssrc) {
  auto made = builder(recipe, side.handler);
  auto track = mic(id, ssrc);
  step(rt, "build", [&]() -> awaitable<void> {
    auto built = co_await pc::build(std::move(made));
    if (!built) {
      side.fault = "build: " + built.error().message();
      co_return;
    }
    side.connection = *built;
    auto added = co_await side.connection->add_track(track);
    if (!added) side.fault = "add_track: " + added.error().message();
  });
}

// The offer set as local description; none on a fault.
std::optional<std::string> offer(prt::AsyncRuntime& rt, Side& side) {
  std::optional<std::string> sdp;
  step(rt, "offer", [&]() -> awaitable<void> {
    auto made = co_await side.connection->create_offer();
    if (!made) {
      side.fault = "create_offer: " + made.error().message();
      co_return;
    }
    std::string text = made->sdp;
    auto set = co_await side.connection->set_local_description(std::move(*made));
    if (!set) {
      side.fault = "set_local_description: " + set.error().message();
      co_return;
    }
    sdp = std::move(text);
  });
  return sdp;
}

// Applies the answer (the time it started is `start`) and the candidates given with it.
void apply_answer(prt::AsyncRuntime& rt, Side& side, const std::string& sdp,
                  const std::vector<std::string>& candidates, Clock::time_point& start) {
  start = Clock::now();
  log_origin_ns.store(start.time_since_epoch().count());
  step(rt, "answer", [&]() -> awaitable<void> {
    auto wired = pc::RTCSessionDescription::answer(sdp);
    if (!wired) {
      side.fault = "answer: " + wired.error().message();
      co_return;
    }
    auto set = co_await side.connection->set_remote_description(std::move(*wired));
    if (!set) {
      side.fault = "set_remote_description: " + set.error().message();
      co_return;
    }
    co_await add_candidates(*side.connection, candidates, side.fault);
  });
}

void close_all(prt::AsyncRuntime& rt, std::initializer_list<Side*> sides) {
  for (Side* s : sides) {
    if (!s->connection) continue;
    step(rt, "close", [&]() -> awaitable<void> { (void)co_await s->connection->close(); });
    s->connection.reset();
  }
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Two of ours: the milliseconds from applying the answer to both connected.
// From applying the answer to both connected; `whole`, when given, gets the time from
// building the two connections to both connected.
std::optional<double> ours(prt::AsyncRuntime& rt, Recipe recipe, std::string& fault,
                           double* whole = nullptr) {
  const auto began = Clock::now();
  Side a, b;
  std::optional<double> out;
  build_with_track(rt, a, recipe, "mic-a", 1111);
  build_with_track(rt, b, recipe, "mic-b", 2222);
  std::optional<std::string> offer_sdp, answer_sdp;
  std::optional<std::vector<std::string>> a_candidates, b_candidates;
  if (a.fault.empty() && b.fault.empty()) offer_sdp = offer(rt, a);
  if (offer_sdp) a_candidates = a.handler->candidates(GATHER_LIMIT);
  if (a_candidates) {
    step(rt, "answerer", [&]() -> awaitable<void> {
      auto wired = pc::RTCSessionDescription::offer(*offer_sdp);
      if (!wired) {
        b.fault = "offer: " + wired.error().message();
        co_return;
      }
      auto set = co_await b.connection->set_remote_description(std::move(*wired));
      if (!set) {
        b.fault = "set_remote_description: " + set.error().message();
        co_return;
      }
      co_await add_candidates(*b.connection, *a_candidates, b.fault);
      auto made = co_await b.connection->create_answer();
      if (!made) {
        b.fault = "create_answer: " + made.error().message();
        co_return;
      }
      std::string text = made->sdp;
      auto local = co_await b.connection->set_local_description(std::move(*made));
      if (!local) {
        b.fault = "set_local_description: " + local.error().message();
        co_return;
      }
      answer_sdp = std::move(text);
    });
  }
  if (answer_sdp) b_candidates = b.handler->candidates(GATHER_LIMIT);
  if (b_candidates) {
    Clock::time_point start;
    apply_answer(rt, a, *answer_sdp, *b_candidates, start);
    const auto until = start + CONNECT_LIMIT;
    auto ta = a.handler->connected(until);
    auto tb = b.handler->connected(until);
    if (ta && tb) {
      out = ms_between(start, std::max(*ta, *tb));
      if (whole) *whole = ms_between(began, std::max(*ta, *tb));
    } else
      fault = "not connected within the limit";
  } else if (offer_sdp && !a_candidates) {
    fault = "the offerer did not finish gathering";
  } else if (answer_sdp && !b_candidates) {
    fault = "the answerer did not finish gathering";
  }
  for (const Side* s : {&a, &b})
    if (!s->fault.empty()) fault = s->fault;
  close_all(rt, {&a, &b});
  return out;
}

// The reply of the aiortc helper to `command`, JSON; none on a bad line or after `limit`.
std::optional<json> ask(peerlink::ice::real::PipeChild& helper, const json& command,
                        std::chrono::milliseconds limit) {
  if (!command.is_null()) helper.write_line(command.dump());
  auto line = helper.read_line(limit);
  if (!line) return std::nullopt;
  json reply = json::parse(*line, nullptr, false);
  if (reply.is_discarded()) return std::nullopt;
  return reply;
}

std::optional<double> aiortc_pair(peerlink::ice::real::PipeChild& helper, std::string& fault) {
  auto reply = ask(helper, {{"cmd", "pair"}}, STEP_LIMIT + CONNECT_LIMIT);
  if (reply && reply->contains("pair_ms")) return (*reply)["pair_ms"].get<double>();
  fault = reply ? reply->dump() : "no reply from the aiortc pair";
  return std::nullopt;
}

// Ours with the engine's recipe offering, aiortc answering.
std::optional<double> to_aiortc(prt::AsyncRuntime& rt, peerlink::ice::real::PipeChild& helper,
                                std::string& fault) {
  Side a;
  std::optional<double> out;
  build_with_track(rt, a, Recipe::Engine, "mic-a", 3333);
  std::optional<std::string> offer_sdp;
  std::optional<std::vector<std::string>> candidates;
  if (a.fault.empty()) offer_sdp = offer(rt, a);
  if (offer_sdp) candidates = a.handler->candidates(GATHER_LIMIT);
  std::optional<json> answer;
  if (candidates) {
    answer = ask(helper, {{"cmd", "answer"}, {"sdp", *offer_sdp}, {"candidates", *candidates}},
                 STEP_LIMIT);
    if (!answer || !answer->contains("answer")) {
      fault = answer ? answer->dump() : "no answer from aiortc";
      answer.reset();
    }
  }
  if (answer) {
    Clock::time_point start;
    apply_answer(rt, a, (*answer)["answer"].get<std::string>(), {}, start);
    auto ours_at = a.handler->connected(start + CONNECT_LIMIT);
    auto theirs = ask(helper, nullptr, CONNECT_LIMIT);
    if (ours_at && theirs && theirs->contains("connected_ns")) {
      // Python's monotonic clock is CLOCK_MONOTONIC, as steady_clock is.
      const Clock::time_point theirs_at{
          std::chrono::nanoseconds((*theirs)["connected_ns"].get<int64_t>())};
      out = ms_between(start, std::max(*ours_at, theirs_at));
    } else {
      fault = theirs ? theirs->dump() : "not connected within the limit";
    }
    auto closed = ask(helper, {{"cmd", "close"}}, STEP_LIMIT);
    if (!closed || !closed->contains("closed")) give_up("the aiortc answerer did not close");
  }
  if (!a.fault.empty()) fault = a.fault;
  close_all(rt, {&a});
  return out;
}

// An SRTP session under a fixed key that carries nothing.
peerlink::srtp::Session idle_srtp_session() {
  const auto profile = peerlink::srtp::Profile::AeadAes128Gcm;
  std::vector<std::uint8_t> key(
      peerlink::srtp::key_length(profile) + peerlink::srtp::salt_length(profile), 0x42);
  const peerlink::srtp::MasterKey master{profile, peerlink::srtp::SecretBytes(key)};
  return peerlink::srtp::Session::create(master, master).value();
}

struct Series {
  explicit Series(const char* n) : name(n) {}
  const char* name;
  std::vector<double> ms;
  int missing = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

}  // namespace

// The first connection of this process, for --fresh-one: the milliseconds on stdout.
int fresh_one(Recipe recipe) {
  // The voice engine starts the SRTP library on its own thread before its first link.
  if (recipe == Recipe::Engine) (void)peerlink::srtp::prepare_library();
  auto rt = prt::AsyncRuntime::build().value();
  (void)rt->start_workers(2, "bench-connect");
  std::string fault;
  double whole = 0;
  const auto ms = ours(*rt, recipe, fault, &whole);
  rt->shutdown();
  if (!ms) {
    std::printf("fault %s\n", fault.c_str());
    return 1;
  }
  std::printf("%.3f %.3f\n", *ms, whole);
  return 0;
}

// This program started again for one fresh connection of `recipe`; `whole` gets the time
// from building the connections to connected.
std::optional<double> fresh_ours(const char* recipe, std::string& fault, double& whole) {
  const std::string command = std::string("/proc/") + std::to_string(getpid()) +
                              "/exe --fresh-one " + recipe + " 2>/dev/null";
  FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) {
    fault = "could not start a fresh process";
    return std::nullopt;
  }
  char line[256] = {};
  const bool got = std::fgets(line, sizeof line, child) != nullptr;
  const int status = ::pclose(child);
  if (!got || status != 0) {
    fault = std::string("fresh process: ") + (got ? line : "no answer");
    return std::nullopt;
  }
  char* rest = nullptr;
  const double ms = std::strtod(line, &rest);
  whole = std::strtod(rest, nullptr);
  return ms;
}

// A new aiortc helper process for one pair; `whole` as above.
std::optional<double> fresh_aiortc(std::string& fault, double& whole) {
  peerlink::ice::real::PipeChild helper({"/usr/bin/python3", PEERLINK_CONNECT_PY});
  auto reply = ask(helper, {{"cmd", "pair"}}, STEP_LIMIT + CONNECT_LIMIT);
  helper.close_input();
  if (reply && reply->contains("pair_ms") && reply->contains("whole_ms")) {
    whole = (*reply)["whole_ms"].get<double>();
    return (*reply)["pair_ms"].get<double>();
  }
  fault = reply ? reply->dump() : "no reply from the aiortc pair";
  return std::nullopt;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--fresh-one") {
    const std::string recipe = argv[2];
    if (recipe != "defaults" && recipe != "engine") return 2;
    return fresh_one(recipe == "engine" ? Recipe::Engine : Recipe::Defaults);
  }
  int runs = RUNS;
  std::optional<peerlink::proto::log::Level> log;
  bool hold_srtp = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--log")
      log = peerlink::proto::log::Level::Debug;
    else if (arg == "--trace")
      log = peerlink::proto::log::Level::Trace;
    else if (arg == "--hold-srtp")
      hold_srtp = true;
    else {
      std::fprintf(stderr, "usage: %s [--runs N] [--log | --trace] [--hold-srtp]\n", argv[0]);
      return 2;
    }
  }
  if (std::system("/usr/bin/python3 -c 'import aiortc' >/dev/null 2>&1") != 0) {
    std::printf("python3-aiortc is not installed: nothing to compare with\n");
    return 1;
  }
  Namespace ns;
  the_namespace = &ns;
  if (!ns.ok()) {
    std::printf("could not make the network namespace (needs root)\n");
    return 1;
  }
  if (log) peerlink::proto::log::set_sink(stamped_sink, *log);
  // Sockets bound from now on are in the namespace: the runtime's threads start here.
  auto rt = prt::AsyncRuntime::build().value();
  (void)rt->start_workers(2, "bench-connect");
  std::optional<peerlink::srtp::Session> held;
  if (hold_srtp) held.emplace(idle_srtp_session());
  peerlink::ice::real::PipeChild helper({"/usr/bin/python3", PEERLINK_CONNECT_PY});

  Series defaults{"zarnu, library defaults"}, engine{"zarnu, engine settings"},
      pair{"aiortc <-> aiortc"}, to{"zarnu -> aiortc"};
  std::string fault;
  for (int run = 0; run <= runs; ++run) {
    auto record = [&](Series& s, std::optional<double> v) {
      if (run == 0) return;
      if (v)
        s.ms.push_back(*v);
      else
        ++s.missing;
    };
    auto d = ours(*rt, Recipe::Defaults, fault);
    auto e = ours(*rt, Recipe::Engine, fault);
    auto p = aiortc_pair(helper, fault);
    auto t = to_aiortc(*rt, helper, fault);
    record(defaults, d);
    record(engine, e);
    record(pair, p);
    record(to, t);
    std::fprintf(stderr, "%s %d: defaults %.1f, engine %.1f, aiortc %.1f, to aiortc %.1f ms\n",
                 run == 0 ? "warm-up" : "run", run, d.value_or(-1), e.value_or(-1), p.value_or(-1),
                 t.value_or(-1));
  }
  helper.close_input();
  rt->shutdown();

  Series fresh_defaults{"zarnu, library defaults"}, fresh_engine{"zarnu, engine settings"},
      fresh_pair{"aiortc <-> aiortc"};
  Series whole_defaults{"zarnu, library defaults"}, whole_engine{"zarnu, engine settings"},
      whole_pair{"aiortc <-> aiortc"};
  for (int run = 0; run < FRESH_RUNS; ++run) {
    double wd = 0, we = 0, wp = 0;
    auto d = fresh_ours("defaults", fault, wd);
    auto e = fresh_ours("engine", fault, we);
    auto p = fresh_aiortc(fault, wp);
    for (auto [series, whole, v, w] : {std::tuple{&fresh_defaults, &whole_defaults, d, wd},
                                       std::tuple{&fresh_engine, &whole_engine, e, we},
                                       std::tuple{&fresh_pair, &whole_pair, p, wp}}) {
      if (v) {
        series->ms.push_back(*v);
        whole->ms.push_back(w);
      } else {
        ++series->missing;
      }
    }
    std::fprintf(stderr, "fresh %d: defaults %.1f, engine %.1f, aiortc %.1f ms\n", run,
                 fresh_defaults.ms.empty() ? -1 : fresh_defaults.ms.back(),
                 fresh_engine.ms.empty() ? -1 : fresh_engine.ms.back(),
                 fresh_pair.ms.empty() ? -1 : fresh_pair.ms.back());
  }
  if (log) peerlink::proto::log::set_sink(nullptr);

  std::printf(
      "connect time, from applying the answer to both ends connected (UDP on lo in a network "
      "namespace), %d interleaved runs%s\n",
      runs, hold_srtp ? ", one SRTP session held open throughout" : "");
  std::printf("  %-26s %9s %9s %s\n", "", "median", "p90", "timed");
  for (const Series* s : {&defaults, &engine, &pair, &to})
    std::printf("  %-26s %6.1f ms %6.1f ms %zu of %d\n", s->name, median(s->ms),
                percentile(s->ms, 0.9), s->ms.size(), runs);
  std::printf("first connection of a fresh process, %d processes of each in turns\n",
              FRESH_RUNS);
  for (const Series* s : {&fresh_defaults, &fresh_engine, &fresh_pair})
    std::printf("  %-26s %6.1f ms %6.1f ms %zu of %d\n", s->name, median(s->ms),
                percentile(s->ms, 0.9), s->ms.size(), FRESH_RUNS);
  std::printf("  the same, from building the two connections to both connected\n");
  for (const Series* s : {&whole_defaults, &whole_engine, &whole_pair})
    std::printf("  %-26s %6.1f ms %6.1f ms %zu of %d\n", s->name, median(s->ms),
                percentile(s->ms, 0.9), s->ms.size(), FRESH_RUNS);
  if (!fault.empty()) std::printf("last fault: %s\n", fault.c_str());
  if (defaults.ms.empty() || engine.ms.empty() || pair.ms.empty() || fresh_defaults.ms.empty() ||
      fresh_engine.ms.empty() || fresh_pair.ms.empty()) {
    std::printf("not every series was timed\n");
    return 1;
  }
  const double md = median(defaults.ms), me = median(engine.ms), mp = median(pair.ms);
  const long within = std::ranges::count_if(to.ms, [](double v) { return v <= TO_AIORTC_GOAL_MS; });
  std::printf(
      "Goal: ≤ aiortc's connect time with the library defaults, and ≤ 35 ms with the engine's "
      "settings\n");
  std::printf("  defaults %.1f ms beside aiortc %.1f ms: ratio %.2f, %s\n", md, mp, md / mp,
              md <= mp ? "met" : "MISSED");
  std::printf("  engine   %.1f ms beside the 35 ms goal (aiortc ratio %.2f): %s\n", me, me / mp,
              me <= ENGINE_GOAL_MS ? "met" : "MISSED");
  const double fd = median(fresh_defaults.ms), fe = median(fresh_engine.ms),
               fp = median(fresh_pair.ms);
  std::printf("Goal: a fresh process's first connection ≤ aiortc's\n");
  std::printf("  defaults %.1f ms beside aiortc %.1f ms: ratio %.2f, %s\n", fd, fp, fd / fp,
              fd <= fp ? "met" : "MISSED");
  std::printf("  engine   %.1f ms beside aiortc %.1f ms: ratio %.2f, %s\n", fe, fp, fe / fp,
              fe <= fp ? "met" : "MISSED");
  const double wd = median(whole_defaults.ms), we = median(whole_engine.ms),
               wp = median(whole_pair.ms);
  std::printf("  from building: defaults %.1f, engine %.1f beside aiortc %.1f ms: ratios %.2f, "
              "%.2f, %s\n",
              wd, we, wp, wd / wp, we / wp, wd <= wp && we <= wp ? "met" : "MISSED");
  std::printf("Zarnu → aiortc ≤ 60 ms in 20 of 20\n");
  std::printf("  median %.1f ms, p90 %.1f ms, %ld of %d runs ≤ 60 ms: %s\n", median(to.ms),
              percentile(to.ms, 0.9), within, runs, within == runs ? "met" : "MISSED");
  return 0;
}
