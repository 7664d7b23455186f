/*
 * Decides for each datagram whether it is dropped, delayed or doubled, to imitate a poor network.
 * The first call of profile reads the settings from the environment and arms them; arm also works
 * directly, and the first success holds until the process ends. From then on fate hands the
 * milliseconds since arming to one engine under a mutex, so both directions share its random
 * state, loss run and link occupancy.
 */
#include "netsim/impair.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "log/log.hpp"
#include "text/unicode.hpp"

namespace zarnu::netsim {

namespace {

// The name every log line gives, also when the viewer's own variable held the text.
constexpr std::string_view VARIABLE = "ZARNU_NET_IMPAIR";

using Clock = std::chrono::steady_clock;

struct ImpairState {
  ImpairState(const ImpairProfile& p, Clock::time_point at) : profile(p), start(at), engine(p) {}
  const ImpairProfile profile;
  const Clock::time_point start;
  std::mutex mutex;
  ImpairEngine engine;
};

// Installed once and kept until the process ends.
std::atomic<ImpairState*> g_state{nullptr};

// The variable's text when it is set and valid UTF-8.
std::optional<std::string> variable_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// A viewer variable that is unset or not UTF-8 falls back to the shared one; a text that fails to
// parse does not.
std::optional<ImpairProfile> read_profile(bool viewer) {
  std::optional<std::string> raw;
  if (viewer) raw = variable_text("ZARNU_NET_IMPAIR_VIEWER");
  if (!raw) raw = variable_text("ZARNU_NET_IMPAIR");
  if (!raw) return std::nullopt;
  auto parsed = ImpairProfile::parse(*raw);
  if (!parsed) {
    log::error(TARGET, std::string(VARIABLE) + " not understood; nothing impaired",
               {{"error", parsed.error()}, log::dbg("value", *raw)});
    return std::nullopt;
  }
  if (parsed->is_empty()) return std::nullopt;
  if (!arm(*parsed)) {
    log::warn(TARGET,
              "network impairment from " + std::string(VARIABLE) + " ignored: another one is armed",
              {{"spec", parsed->text()}});
    return std::nullopt;
  }
  log::info(TARGET, "network impairment in force (" + std::string(VARIABLE) + ")",
            {{"spec", parsed->text()}});
  return std::move(*parsed);
}

}  // namespace

// An xorshift state of zero would stay zero forever, so a seed equal to SEED_MIX gets ZERO_STATE
// instead.
std::uint64_t random_state(std::uint64_t seed) {
  const std::uint64_t state = seed ^ SEED_MIX;
  return state == 0 ? ZERO_STATE : state;
}

ImpairEngine::ImpairEngine(const ImpairProfile& p)
    : limited(p.rate > 0),
      rate(p.rate),
      queue(p.queue),
      random(random_state(p.seed)),
      loss(p.loss),
      burst(p.burst),
      delay(p.delay),
      jitter(p.jitter),
      dup(p.dup) {
  // Seconds become half-open millisecond windows: start 5 with length 2 drops from 5000 up to, but
  // not including, 7000.
  for (const auto& [start, length] : p.blackouts)
    windows.emplace_back(std::uint64_t{start} * 1000,
                         (std::uint64_t{start} + std::uint64_t{length}) * 1000);
}

double ImpairEngine::draw() {
  random ^= random >> 12;
  random ^= random << 25;
  random ^= random >> 27;
  const std::uint64_t out = random * 0x2545F4914F6CDD1Dull;
  // Keeps the top 24 bits, giving a value in [0, 1) that a float holds exactly, so the casts in
  // decide cannot round it up to 1.
  return static_cast<double>(out >> 40) * 0x1p-24;
}

// Datagrams lost to a blackout or to random loss use no link time. Numbers are drawn only for
// enabled effects, so equal profiles, times and lengths give equal fates.
DatagramFate ImpairEngine::decide(std::uint64_t t, std::size_t length) {
  for (const auto& [from, to] : windows)
    if (from <= t && t < to) return DatagramFate::drop();

  const float p = std::clamp(loss / 100.0f, 0.0f, 1.0f);
  if (p > 0) {
    if (p >= 1) return DatagramFate::drop();
    const float u = static_cast<float>(draw());
    if (!(burst > 1)) {
      if (u < p) return DatagramFate::drop();
    } else if (in_run) {
      if (u >= 1.0f / burst) return DatagramFate::drop();
      in_run = false;
    } else {
      // The chance of starting a run, set so that overall loss stays at p. Loss 10 with burst 4
      // gives 0.1 / (0.9 * 4), about 0.028: runs average 4 drops and gaps 36 survivors, so 4 in 40
      // are lost.
      if (u < std::min(1.0f, p / ((1.0f - p) * burst))) {
        in_run = true;
        return DatagramFate::drop();
      }
    }
  }

  std::uint32_t queued = 0;
  if (limited) {
    const double now = static_cast<double>(t);
    // Bits over rate gives milliseconds: 1250 bytes at rate 1000 take 10, and a second such
    // datagram at the same t waits 20. One dropped for exceeding the queue leaves busy_until
    // unchanged.
    const double free =
        std::max(busy_until, now) + static_cast<double>(length) * 8.0 / static_cast<double>(rate);
    const double wait = free - now;
    if (wait > static_cast<double>(queue)) return DatagramFate::drop();
    busy_until = free;
    queued = static_cast<std::uint32_t>(std::clamp(
        std::round(wait), 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
  }

  std::uint32_t extra = 0;
  if (jitter > 0) {
    const double u = draw();
    // Adding 1 makes the full jitter reachable: 4 yields 0 to 4 about equally often.
    extra = static_cast<std::uint32_t>(
        std::min(static_cast<double>(jitter), std::floor((static_cast<double>(jitter) + 1.0) * u)));
  }

  std::uint8_t copies = 1;
  if (dup > 0) {
    const float u = static_cast<float>(draw());
    if (dup > u * 100.0f) copies = 2;
  }
  return DatagramFate::deliver(queued + extra + delay, copies);
}

std::optional<ImpairProfile> profile(bool viewer) {
  // The first call's viewer argument settles the result for all later calls.
  static std::once_flag once;
  static std::optional<ImpairProfile> result;
  std::call_once(once, [&] { result = read_profile(viewer); });
  return result;
}

bool arm(const ImpairProfile& p) {
  auto* state = new ImpairState(p, Clock::now());
  ImpairState* expected = nullptr;
  // Publishes the finished state only if none is installed. An installed one is never freed, so
  // pointers from armed stay valid.
  if (g_state.compare_exchange_strong(expected, state, std::memory_order_acq_rel)) return true;
  delete state;
  return false;
}

const ImpairProfile* armed() {
  const ImpairState* s = g_state.load(std::memory_order_acquire);
  return s ? &s->profile : nullptr;
}

bool judges(Direction direction) {
  const ImpairState* s = g_state.load(std::memory_order_acquire);
  if (s == nullptr) return false;
  switch (s->profile.dir) {
    case ImpairDir::In:
      return direction == Direction::Received;
    case ImpairDir::Out:
      return direction == Direction::Sent;
    case ImpairDir::Both:
      break;
  }
  return true;
}

DatagramFate fate(Direction direction, std::size_t length) {
  if (!judges(direction)) return DatagramFate::pass();
  // Cannot be null here: judges saw a state, and none is ever removed.
  ImpairState* s = g_state.load(std::memory_order_acquire);
  const auto since = Clock::now() - s->start;
  const auto t = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count()));
  std::lock_guard lock(s->mutex);
  return s->engine.decide(t, length);
}

}  // namespace zarnu::netsim
