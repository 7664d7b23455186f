/*
 * Takes encoded frames from the packet ring, numbers them for RTP and writes one packet per target
 * track. send_thread drives it all: for each frame it refreshes its copy of the track list,
 * advances the shared frame counter, builds and writes the packets, then files the frame in the
 * history that later RED copies come from. The numbering lives in a slot between threads, so a new
 * thread continues where the last one stopped. The list, writers, history and spacing figures
 * belong to the running thread and need no lock. The remaining functions start, stop and raise
 * that thread.
 */
#include "voice/media/send.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>
#include <system_error>

#include "audio/pipeline_stats.hpp"
#include "audio/priority.hpp"
#include "log/log.hpp"
#include "switches/switches.hpp"
#include "voice/media/red.hpp"

namespace zarnu::voice::media {
namespace {

constexpr std::string_view TARGET = "zarnu_client::voice::engine";
constexpr auto FRAME = std::chrono::milliseconds(10);
// A safety net only: the pipeline wakes the thread after each push, and stopping wakes it.
constexpr auto IDLE_PARK = std::chrono::milliseconds(100);
constexpr auto LATE_GAP = std::chrono::milliseconds(20);
constexpr auto STALL = std::chrono::milliseconds(200);
constexpr auto IGNORED_GAP = std::chrono::seconds(5);
constexpr auto SPACING_WINDOW = std::chrono::seconds(10);
constexpr int ABOVE_NORMAL_NICE = -5;

// Spreads the input bits over the whole result, so that inputs differing by one give
// unrelated-looking numbers.
uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Per-process random keys for the numbering hash.
uint64_t process_key() {
  // Drawn once, at the first call; initialisation of a local static is thread-safe.
  static const uint64_t key = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) | rd();
  }();
  return key;
}

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

pid_t thread_id() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

std::string thread_name() {
  if (thread_id() == getpid()) return "main";
  // Linux limits thread names to 16 bytes including the terminator.
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "?";
  return name;
}

const char* kind_word(BoostKind k) {
  switch (k) {
    case BoostKind::Realtime:
      return "mmcss";
    case BoostKind::AboveNormal:
      return "above normal";
    case BoostKind::None:
      break;
  }
  return "none";
}

class RealtimeBoost final : public ThreadBoost {
 public:
  explicit RealtimeBoost(audio::priority::PriorityGuard guard) : guard_(std::move(guard)) {}
  BoostKind kind() const override { return BoostKind::Realtime; }

 private:
  audio::priority::PriorityGuard guard_;
};

// The thread's nice value lowered; the previous one set back when dropped on that thread.
class NiceBoost final : public ThreadBoost {
 public:
  // On Linux a nice value belongs to a single thread, so the thread id is kept rather than the
  // process id.
  NiceBoost(pid_t tid, int previous) : tid_(tid), previous_(previous) {}
  ~NiceBoost() override {
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid_), previous_) != 0)
      log::debug(TARGET, "thread priority not restored", {{"error", std::strerror(errno)}});
  }
  BoostKind kind() const override { return BoostKind::AboveNormal; }

 private:
  pid_t tid_;
  int previous_;
};

class NoBoost final : public ThreadBoost {
 public:
  BoostKind kind() const override { return BoostKind::None; }
};

// Being thread_local, the held boost is destroyed at the exit of the thread that was raised, and
// its destructor undoes the raise there.
thread_local std::unique_ptr<ThreadBoost> kept_boost;

std::unique_ptr<ThreadBoost> raise_this_thread() {
  if (auto guard = audio::priority::join_mmcss("Audio"))
    return std::make_unique<RealtimeBoost>(std::move(*guard));
  const pid_t tid = thread_id();
  // -1 is also a valid nice value, so only errno, cleared beforehand, tells a failure from a real
  // result.
  errno = 0;
  const int previous = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (previous == -1 && errno != 0) return std::make_unique<NoBoost>();
  // A thread already at -5 or lower is left alone: setting -5 on one at -11 would weaken it.
  if (previous <= ABOVE_NORMAL_NICE) return std::make_unique<NoBoost>();
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), ABOVE_NORMAL_NICE) != 0)
    return std::make_unique<NoBoost>();
  return std::make_unique<NiceBoost>(tid, previous);
}

}  // namespace

uint64_t snapshot(TxTrackList& list, std::vector<TxTarget>& out) {
  out.clear();
  std::lock_guard lock(list.mutex);
  for (const TxTrack& t : list.tracks) {
    if (!t.active) continue;
    out.push_back({t.track, t.red_copies, t.ssrc, t.opus_payload_type, t.red_negotiated,
                   t.red_payload_type,
                   t.red_copies ? t.red_copies->load(std::memory_order_relaxed) : uint8_t{0}});
  }
  // Relaxed is enough: change() steps the version under this same mutex, so the value belongs to
  // the entries just copied.
  return list.version.load(std::memory_order_relaxed);
}

bool TxTargets::refresh(TxTrackList& list) {
  // version_ starts out empty and compares unequal to any number, so the first call copies the
  // list even at version 0.
  if (version_ != list.version.load(std::memory_order_acquire)) {
    version_ = snapshot(list, targets_);
    return true;
  }
  // The RED cells change without a version step, so they are reloaded even when the list has not
  // changed.
  for (TxTarget& t : targets_)
    t.red_copies = t.red_cell ? t.red_cell->load(std::memory_order_relaxed) : uint8_t{0};
  return false;
}

peerlink::media_stream::track_local::static_rtp::RtpWriter& TrackWriters::of(
    const std::shared_ptr<TrackLocalStaticRTP>& track) {
  for (auto& [t, w] : writers_)
    if (t == track) return w;
  // The returned reference points into a vector: another of() that adds a writer, or a
  // keep_only(), can invalidate it.
  return writers_.emplace_back(track, track->writer()).second;
}

void TrackWriters::keep_only(const std::vector<TxTarget>& targets) {
  std::erase_if(writers_, [&](const auto& entry) {
    return std::ranges::none_of(targets, [&](const TxTarget& t) { return t.track == entry.first; });
  });
}

TrackNumbering TrackNumbering::fresh() {
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  static std::atomic<uint64_t> calls{0};
  // The call counter keeps two calls within the same clock reading from getting the same input.
  const uint64_t v = mix64(static_cast<uint64_t>(now) ^ process_key() ^
                           mix64(calls.fetch_add(1, std::memory_order_relaxed)));
  TrackNumbering t;
  t.timestamp_base = static_cast<uint32_t>(v >> 32);
  t.sequence = static_cast<uint16_t>(v >> 16);
  return t;
}

// Turns the pause since the last send into frames: 250 ms gives 25, and two minutes would give
// 12000 but is capped at 6000. The lower bound of 1 makes the counter move even after an instant
// restart. Numbering that has never sent is left as it is.
void take_over(TxNumbering& n, Clock::time_point now) {
  if (!n.last_send) return;
  // Forgotten so that advance_frame uses the resume gap instead of comparing sequence numbers
  // across two threads' runs.
  n.last_pipeline_seq.reset();
  const auto frames =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - *n.last_send) / FRAME;
  n.resume_gap =
      static_cast<uint32_t>(std::clamp<int64_t>(frames, 1, int64_t{MAX_RESUME_GAP_FRAMES}));
}

// Adds the step between pipeline numbers, so frames that were never sent leave a hole in the
// timestamps: 10 then 13 advances by 3. The very first packet advances by 0 and returns false;
// build_packet marks it by itself. A resumed stream returns true even when its gap is 1.
bool advance_frame(TxNumbering& n, uint16_t pipeline_seq, bool no_gap) {
  uint32_t advance = 0;
  bool resumed = false;
  if (n.last_pipeline_seq) {
    // The 16-bit cast handles wrap-around: 65535 followed by 2 gives 3. A repeated number, or a
    // step over 32768, which means going backwards, counts as 1 so that the frame counter still
    // rises.
    const auto d = static_cast<uint16_t>(pipeline_seq - *n.last_pipeline_seq);
    advance = (no_gap || d == 0 || d > 32768) ? 1 : d;
  } else if (n.resume_pending) {
    advance = std::max<uint32_t>(n.resume_gap, 1);
    resumed = true;
  }
  n.frame_counter += advance;
  n.last_pipeline_seq = pipeline_seq;
  n.resume_pending = true;
  n.resume_gap = 0;
  return advance > 1 || resumed;
}

void SendHistory::push(uint32_t frame, std::span<const uint8_t> payload) {
  // Overwrites the oldest of the five entries; spans that find() gave for it then show the new
  // bytes.
  Entry& e = entries_[next_];
  e.used = true;
  e.frame = frame;
  e.len = static_cast<uint16_t>(std::min(payload.size(), e.data.size()));
  std::copy_n(payload.data(), e.len, e.data.data());
  next_ = (next_ + 1) % DEPTH;
}

std::optional<std::span<const uint8_t>> SendHistory::find(uint32_t frame) const {
  for (const Entry& e : entries_)
    if (e.used && e.frame == frame) return std::span<const uint8_t>(e.data.data(), e.len);
  return std::nullopt;
}

// Sorts the gap since the previous send: 35 ms counts as late, 300 ms as a stall, and 5 s or more
// is ignored as a pause. Stalls stay out of max_gap_ and are also added to the shared totals. A
// window closes only on a send, so it can last longer than 10 s.
std::optional<SendSpacing::Window> SendSpacing::observe(Clock::time_point now, SendStalls& stalls) {
  if (!window_start_) window_start_ = now;
  if (previous_) {
    const auto gap = now - *previous_;
    if (gap < STALL) {
      max_gap_ = std::max(max_gap_, gap);
      if (gap > LATE_GAP) ++window_.gaps_over_20ms;
    } else if (gap < IGNORED_GAP) {
      ++window_.stalls_200ms;
      longest_stall_ = std::max(longest_stall_, gap);
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(gap).count();
      stalls.count.fetch_add(1, std::memory_order_relaxed);
      audio::pipeline::atomic_max(stalls.longest_us, static_cast<uint64_t>(us));
    }
  }
  // Kept across windows, so a gap spanning a boundary counts in the later one.
  previous_ = now;
  ++window_.sends;
  if (now - *window_start_ < SPACING_WINDOW) return std::nullopt;
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  Window done = window_;
  done.max_gap_ms = static_cast<uint64_t>(duration_cast<milliseconds>(max_gap_).count());
  done.longest_stall_ms =
      static_cast<uint64_t>(duration_cast<milliseconds>(longest_stall_).count());
  window_ = {};
  max_gap_ = longest_stall_ = {};
  window_start_ = now;
  return done;
}

peerlink::proto::rtp::Packet build_packet(const TxTarget& target, TxNumbering& n, bool marker,
                                          const peerlink::proto::SharedBytes& payload,
                                          const SendHistory& history, std::vector<uint8_t>& red) {
  auto [it, fresh] = n.tracks.try_emplace(target.ssrc, TrackNumbering::fresh());
  TrackNumbering& t = it->second;
  const bool first = !t.started;
  // The first packet carries the random start number itself; later ones step it, wrapping at 16
  // bits.
  if (t.started) ++t.sequence;
  t.started = true;

  peerlink::proto::rtp::Packet p;
  p.header.marker = marker || first;
  p.header.sequence_number = t.sequence;
  // All targets share the frame counter but have their own base: frame 25 with base 1000 gives
  // 13000. The sum wraps modulo 2^32, as RTP timestamps do.
  p.header.timestamp = n.frame_counter * SAMPLES_PER_FRAME + t.timestamp_base;
  p.header.ssrc = target.ssrc;
  if (target.red_negotiated && target.red_copies != 0) {
    std::array<red::RedBlock, 2> blocks;
    std::size_t count = 0;
    // Oldest first, as encode expects: offsets 2400 and 480 samples. A frame missing from the
    // history, after a gap or at the start, is left out, so the packet may hold one copy or none.
    for (uint32_t back : {5u, 1u}) {
      if (auto copy = history.find(n.frame_counter - back))
        blocks[count++] = {*copy, back * SAMPLES_PER_FRAME};
    }
    red::encode(target.opus_payload_type, payload.span(), {blocks.data(), count}, red);
    p.header.payload_type = target.red_payload_type;
    p.payload = peerlink::proto::SharedBytes::copy_of(red);
  } else {
    p.header.payload_type = target.opus_payload_type;
    p.payload = payload;
  }
  return p;
}

uint64_t write_to_tracks(const std::vector<TxTarget>& targets, TrackWriters& writers,
                         TxNumbering& numbering, bool marker, std::span<const uint8_t> payload,
                         const SendHistory& history, std::vector<uint8_t>& red) {
  const auto shared = peerlink::proto::SharedBytes::copy_of(payload);
  uint64_t bytes = 0;
  for (const TxTarget& t : targets) {
    // Built before the null check, so an entry without a track still has its numbering stepped.
    auto packet = build_packet(t, numbering, marker, shared, history, red);
    if (!t.track) continue;
    // Read before the packet is moved away.
    const std::size_t size = packet.payload.size();
    auto written = writers.of(t.track).try_write_rtp(std::move(packet));
    if (written)
      bytes += size;
    else
      log::trace(TARGET, "track write failed", {{"error", written.error().message()}});
  }
  return bytes;
}

void send_thread(SenderParts parts) {
  raise_voice_thread();
  TxTargets listed;
  TrackWriters writers;
  SendHistory history;
  std::vector<uint8_t> red;
  red.reserve(red::BUFFER_BYTES);
  SendSpacing spacing;
  std::optional<TxNumbering> numbering;
  const bool no_gap = switches::no_tx_gap();

  // The running flag is looked at only when the ring is empty: what was queued still goes.
  bool running = parts.running->load(std::memory_order_acquire);
  while (running) {
    auto packet = parts.ring.pop();
    if (!packet) {
      if (parts.wake) parts.wake->park(IDLE_PARK);
      running = parts.running->load(std::memory_order_acquire);
      continue;
    }
    if (listed.refresh(*parts.tracks)) writers.keep_only(listed.targets());
    const std::vector<TxTarget>& targets = listed.targets();
    // The frame is dropped without touching the numbering. If 10 was sent and 11 to 20 found no
    // target, 21 advances by 11, unless no_gap is set.
    if (targets.empty()) continue;
    // Taken only once there is something to send, so a thread that never sends leaves the slot
    // alone. The slot holds blank numbering until this thread ends, so the next sender must start
    // after that.
    if (!numbering) {
      std::lock_guard lock(parts.numbering->mutex);
      numbering = std::exchange(parts.numbering->numbering, TxNumbering{});
      take_over(*numbering, Clock::now());
    }
    const bool marker = advance_frame(*numbering, packet->seq, no_gap);
    if (auto w = spacing.observe(Clock::now(), *parts.stalls))
      log::debug(TARGET, "voice send spacing",
                 {{"sends", w->sends},
                  {"max_gap_ms", w->max_gap_ms},
                  {"gaps_over_20ms", w->gaps_over_20ms},
                  {"stalls_200ms", w->stalls_200ms},
                  {"longest_stall_ms", w->longest_stall_ms}});
    const auto payload = packet->payload();
    const uint64_t sent =
        write_to_tracks(targets, writers, *numbering, marker, payload, history, red);
    parts.stalls->bytes_sent.fetch_add(sent, std::memory_order_relaxed);
    // take_over measures the next thread's resume gap from this time.
    numbering->last_send = Clock::now();
    // Filed after the write: the five entries then still reach back to the frame five earlier,
    // which build_packet looks up.
    history.push(numbering->frame_counter, payload);
  }
  if (numbering) {
    std::lock_guard lock(parts.numbering->mutex);
    parts.numbering->numbering = std::move(*numbering);
  }
}

std::expected<std::thread, std::string> start_send_thread(SenderParts parts) {
  try {
    return std::thread([parts = std::move(parts)]() mutable {
      pthread_setname_np(pthread_self(), "zarnu-voice-tx");
      send_thread(std::move(parts));
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void stop_send_thread(std::atomic<bool>& running, const audio::WakeHandle& wake,
                      std::thread& thread) {
  // The flag goes first: a thread woken before it was cleared could park again for up to 100 ms.
  // The join also waits for frames still queued in the ring.
  running.store(false, std::memory_order_release);
  if (wake) wake->wake();
  if (thread.joinable()) thread.join();
}

bool voice_boost_disabled() {
  const char* v = std::getenv("ZARNU_NO_VOICE_BOOST");
  return v && trim(v) == "1";
}

void keep_thread_boost(std::unique_ptr<ThreadBoost> outcome) {
  kept_boost.reset();
  kept_boost = std::move(outcome);
}

BoostKind raise_voice_thread() {
  if (voice_boost_disabled()) return BoostKind::None;
  auto outcome = raise_this_thread();
  // Read now, since the outcome is moved away below.
  const BoostKind kind = outcome->kind();
  log::debug(TARGET, "voice thread priority",
             {{"thread", thread_name()}, {"kind", kind_word(kind)}});
  keep_thread_boost(std::move(outcome));
  return kind;
}

}  // namespace zarnu::voice::media
