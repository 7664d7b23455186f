// A stream to one viewer over a capped link, in virtual time: the fan-out, the viewer's link
// with its pacer loop, its estimator fed by transport-wide feedback and the rate task, over
// the simulated network's rate limit (200 ms of queue, 20 ms each way). The encoder is a
// model: 30 fps at the rate it is asked for (3.2 Mbit/s at first), deltas of rate / 30 ± 30 %,
// keyframes three times that (40 KB at 3.2 Mbit/s), one every 4 s and on request. The viewer
// shows a frame once all its packets arrived and its reference (the frame before, for a delta)
// was shown, and asks for a keyframe (at most every 500 ms) when one cannot be shown.
// Each run: 5 s free, 20 s capped, 15 s free. Figures from 3 s into the cap to its end, beside
// the same seconds of an uncapped run. Goals: under 300 kbit/s at least 5 frames shown a second
// and at most 1 s behind (median); under 2 Mbit/s at least 20 frames a second and at most 0.5 s;
// back to the full rate (the encoder at 3.2 Mbit/s and 28 frames shown a second) within 5 s
// after the cap lifts; no frame written in part.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <vector>

#include <peerlink/proto/payloaders.hpp>

#include "netsim/impair.hpp"
#include "stream/chain/transport.hpp"
#include "stream/transport/stream_link.hpp"
#include "stream/tx/fanout.hpp"

namespace {

namespace transport = zarnu::stream::transport;
namespace chain = zarnu::stream::chain;
namespace tx = zarnu::stream::tx;
namespace encode = zarnu::stream::encode;
namespace pi = peerlink::interceptor;
using namespace std::chrono_literals;
using Instant = transport::Instant;
using Nanos = std::chrono::nanoseconds;

// Used in four places that must agree: the encoder model's starting rate, the fan-out's first
// bitrate and its rate cap, the estimator's construction, and the rate that counts as recovered in
// run().
constexpr std::uint32_t STREAM_BPS = 3'200'000;
constexpr double FPS = 30;
constexpr double KEYFRAME_RATIO = 3;
constexpr auto GOP = 4s;
// The step of virtual time. Whatever falls due between two ticks happens at the next one, so a
// pacer wait of 100 us takes 250 us here.
constexpr auto TICK = 250us;
constexpr auto FREE_BEFORE = 5s;
constexpr auto CAPPED = 20s;
constexpr auto FREE_AFTER = 15s;
constexpr auto SETTLE = 3s;
// Serves both directions: as the network's delay for media and, in feedback(), as the age of what
// a report can already tell.
constexpr std::uint32_t ONE_WAY_MS = 20;
constexpr auto FEEDBACK_EVERY = 100ms;
constexpr auto PLI_SPACING = 500ms;
constexpr transport::UserId VIEWER{1};
constexpr std::uint64_t SEEDS = 6;

// Time moves when run() sets now_ at each tick or when something sleeps on the clock. What
// sleep_for added is overwritten at the next tick.
class VirtualClock final : public transport::PaceClock {
 public:
  Instant now() override { return now_; }
  void sleep_for(Nanos d) override { now_ += d; }
  Instant now_{};
};

double seconds(Nanos d) {
  return std::chrono::duration<double>(d).count();
}

// One packet given to the network. Its position in Sim::sent doubles as its transport sequence
// number in feedback(); an empty arrival means the network dropped it.
struct Sent {
  Instant at;
  std::optional<Instant> arrival;
  std::uint64_t size = 0;
  std::uint32_t frame = 0;  // RTP timestamp
};

// The bookkeeping of one encoded frame, found by its RTP timestamp. on_write counts `written` and
// receive() counts `arrived`, both against the `packets` that encode_frame worked out.
struct Frame {
  std::uint32_t index = 0;
  bool keyframe = false;
  // Delay is measured from here, so time spent waiting in the pacer counts as well as the
  // network's queue.
  Instant captured;
  std::size_t packets = 0;
  // Counts packets the network then dropped too: a frame can be written whole and still not arrive
  // whole.
  std::size_t written = 0;
  std::size_t arrived = 0;
};

struct Sim;

// The pacer's writes: into the simulated network.
class NetOut final : public transport::RtpOut {
 public:
  explicit NetOut(Sim& sim) : sim_(sim) {}
  std::expected<void, std::string> write(peerlink::proto::rtp::Packet packet) override;

 private:
  Sim& sim_;
};

// The figures of one run. With these defaults a run that could not make its link has no frames
// shown and no recovery, so it misses those goals.
struct Result {
  double fps = 0;
  double median_delay_ms = 0;
  double recovery_s = -1;  // -1: never
  std::uint64_t torn = 0;
  std::uint64_t stale = 0;
  std::uint64_t refused = 0;
  double peak_10ms_kbps = 0;
};

struct Sim {
  // A cap of 0 means no cap at all: set_cap then leaves the network unlimited.
  explicit Sim(std::uint32_t cap_kbps) : cap(cap_kbps), net(profile()) {}

  static zarnu::netsim::ImpairProfile profile() {
    zarnu::netsim::ImpairProfile p;
    p.delay = ONE_WAY_MS;
    p.queue = 200;
    return p;
  }

  Instant now() const { return clock->now_; }

  // Each packet the pacer releases passes through here at the current virtual time. The network
  // decides its fate at once; an arrival is put in a queue for receive() to take when its time has
  // come.
  void on_write(const peerlink::proto::rtp::Packet& packet) {
    // Headers count towards the link's rate as well, so many small packets cost more than their
    // payloads alone.
    const std::uint64_t size = packet.payload.size() + transport::PACKET_OVERHEAD;
    Sent s{now(), std::nullopt, size, packet.header.timestamp};
    auto& f = frames[packet.header.timestamp];
    // A change of timestamp closes the frame before. If 9 of its 12 packets were written by then,
    // it is torn. A frame of which no packet was written is not noticed here, so dropping whole
    // frames does not count as torn.
    if (current_write && *current_write != packet.header.timestamp) {
      auto& before = frames[*current_write];
      if (before.written < before.packets) ++torn;
    }
    current_write = packet.header.timestamp;
    ++f.written;
    // The network works in whole milliseconds, so the packets of up to four ticks are decided at
    // the same time value.
    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now() - Instant{}).count());
    const auto fate = net.decide(ms, size);
    if (fate.kind != zarnu::netsim::DatagramFate::Kind::Drop) {
      const Instant arrival = now() + std::chrono::milliseconds(fate.delay);
      s.arrival = arrival;
      arrivals.push({arrival, packet.header.timestamp});
    }
    // Dropped packets are kept as well, because feedback() has to report them as lost.
    sent.push_back(s);
    wire.emplace_back(now(), size);
  }

  void set_cap(bool on) {
    net.limited = on && cap > 0;
    net.rate = cap;
  }

  // The encoder model: it takes the pending control messages, picks keyframe or delta, makes a
  // frame of the size the rate allows and hands it to the fan-out.
  void encode_frame(std::uint32_t index) {
    // The queue is emptied before each frame: the last bitrate wins, and several keyframe requests
    // lead to one keyframe.
    while (auto message = control->try_receive()) {
      if (std::holds_alternative<encode::control::ForceKeyframe>(*message)) force_key = true;
      if (auto* r = std::get_if<encode::control::SetBitrate>(&*message)) rate = r->bitrate;
    }
    // A requested keyframe restarts the 4 s period as well. At time zero last_key equals now, so
    // the first frame is a keyframe only if a request is already waiting in the control queue.
    const bool key = force_key || now() - last_key >= GOP;
    if (key) {
      force_key = false;
      last_key = now();
    }
    // A linear congruential step, wrapping at 64 bits. The top 24 bits give a fraction from 0 to
    // below 1, so u lies from 0.7 to below 1.3. It advances once a frame, keyframes included, so a
    // seed gives the same series at any rate.
    random = random * 6364136223846793005ull + 1442695040888963407ull;
    const double u =
        0.7 + 0.6 * static_cast<double>(random >> 40) / static_cast<double>(1ull << 24);
    // Bytes per frame: 3,200,000 / 30 / 8 is about 13,333, so deltas run from about 9,333 to
    // 17,333 bytes and a keyframe takes 40,000. The floor of 200 leaves room for the five bytes
    // written below at very low rates.
    const double mean = rate / FPS / 8;
    const auto size =
        static_cast<std::size_t>(std::max(200.0, key ? KEYFRAME_RATIO * mean : u * mean));
    // One Annex B unit: a four-byte start code, a header byte for an IDR slice (0x65) or another
    // slice (0x41), then filler. The filler has no zeros, so the payloader finds no second start
    // code in it.
    auto data = std::make_shared<std::vector<std::uint8_t>>(size, 0xAB);
    (*data)[0] = 0, (*data)[1] = 0, (*data)[2] = 0, (*data)[3] = 1;
    (*data)[4] = key ? 0x65 : 0x41;
    encode::EncodedFrame frame;
    frame.data = data;
    // 90,000 RTP ticks a second at 30 fps make 3,000 a frame.
    frame.rtp_timestamp = index * 3000;
    frame.codec = encode::Codec::H264;
    frame.keyframe = key;
    auto payloads = peerlink::proto::payloaders::H264Payloader{}.payload(transport::MTU, *data);
    // Entered before the frame is handed over, since on_write counts into this entry and assigning
    // it later would reset the counts. The packet count must match how the link splits the frame,
    // or completion and tearing would be judged wrongly.
    frames[frame.rtp_timestamp] = Frame{index, key, now(), payloads ? payloads->size() : 0, 0, 0};
    order[index] = frame.rtp_timestamp;
    fanout->handle(tx::fanout::Video{frame}, now());
  }

  // The viewer's side: frames completed by now.
  void receive() {
    // Arrivals come out earliest first, and packets arriving at the same instant in timestamp
    // order.
    while (!arrivals.empty() && arrivals.top().first <= now()) {
      const auto [at, ts] = arrivals.top();
      arrivals.pop();
      Frame& f = frames[ts];
      // A later frame's packet: any earlier frame left incomplete is lost to the viewer.
      if (f.arrived == 0) {
        // With frame 10 seen last and the first packet of frame 13 arriving, frames 11 and 12 are
        // checked: one that was written but of which nothing has arrived asks for a keyframe.
        // Frames the pacer never wrote are passed over here and show up as a missing reference
        // below.
        for (std::uint32_t i = last_seen + 1; i < f.index; ++i) {
          auto o = order.find(i);
          if (o != order.end() && frames[o->second].written > 0) want_picture(at);
        }
        last_seen = std::max(last_seen, f.index);
      }
      // True once per frame, at the packet that completes it; the frame is judged at that moment
      // and not again.
      if (++f.arrived != f.packets) continue;
      // One frame not shown therefore stops every delta after it, complete or not, until a
      // keyframe completes.
      const bool shows = f.keyframe || (f.index > 0 && shown.contains(f.index - 1));
      if (!shows) {
        want_picture(at);
        continue;
      }
      shown.insert(f.index);
      shows_at.emplace_back(at, at - f.captured);
    }
  }

  // Asks the link and the fan-out for a keyframe. The request takes effect without a return delay;
  // the encoder model can act on it from its next frame.
  void want_picture(Instant at) {
    // A request inside the spacing is forgotten, not postponed; a later frame that cannot be shown
    // asks again.
    if (last_pli && at - *last_pli < PLI_SPACING) return;
    last_pli = at;
    link->note_keyframe_need();
    fanout->handle(tx::fanout::WantKeyframe{}, now());
  }

  // Reports packets to the estimator in send order, each once. `reported` is the first one not yet
  // told, and stopping at a packet holds back those behind it.
  void feedback() {
    std::vector<pi::cc::PacketResult> results;
    // The report needs 20 ms to travel back, so at time T it holds what had arrived by T - 20 ms.
    const Instant seen = now() - std::chrono::milliseconds(ONE_WAY_MS);
    while (reported < sent.size()) {
      const Sent& s = sent[reported];
      // A packet still on its way waits for the next report; a dropped one is reported once a
      // later one arrived.
      if (s.arrival && *s.arrival > seen) break;
      if (!s.arrival) {
        bool later = false;
        // Looks for proof of loss: if packet 7 was dropped, it is reported once packet 8 or a
        // later one has arrived by `seen`. Until then a sender could not tell it from a packet
        // still on its way.
        for (std::size_t k = reported + 1; k < sent.size() && !later; ++k)
          later = sent[k].arrival && *sent[k].arrival <= seen;
        if (!later) break;
      }
      pi::cc::PacketResult r;
      r.send_time = s.at;
      r.index = reported;
      r.size = s.size;
      // Wraps at 65,536 as the 16-bit field does, while r.index keeps the full number.
      r.transport_seq = static_cast<std::uint16_t>(reported);
      r.has_transport_seq = true;
      r.received = s.arrival.has_value();
      if (s.arrival)
        r.arrival_time = pi::Duration::from_nanos(static_cast<std::uint64_t>(
            std::chrono::duration_cast<Nanos>(*s.arrival - Instant{}).count()));
      results.push_back(r);
      ++reported;
    }
    if (!results.empty()) estimator->on_feedback(now(), results);
  }

  // Wires the parts together, steps virtual time through the three phases and then works out the
  // figures from what on_write, receive() and the rate task recorded. It runs on one thread, so a
  // seed gives the same figures again.
  Result run() {
    // The same thread fills and empties this queue, so a full one must not wait for room.
    control = std::make_shared<encode::ControlQueue>(encode::CONTROL_QUEUE_SIZE,
                                                     zarnu::threads::Full::Drop);
    tx::FanoutParts parts;
    parts.initial_bitrate = STREAM_BPS;
    parts.control = control;
    parts.raise_thread = nullptr;
    parts.now = [this] { return now(); };
    fanout = std::make_unique<tx::FanoutState>(std::move(parts));
    fanout->start();
    fanout->handle(tx::fanout::RateCap{STREAM_BPS}, now());

    // Given to the estimator and the link alike. It starts at 0, and the rate task below passes no
    // rate on while the product is 0.
    auto estimate = std::make_shared<std::atomic<double>>(0.0);
    estimator = std::make_unique<chain::ReportingEstimator>(
        chain::stream_estimator(STREAM_BPS, estimate));

    transport::StreamLinkParts lp;
    lp.viewer = VIEWER;
    lp.video = std::make_shared<NetOut>(*this);
    // The event is only counted here and passed on at the next tick, so this callback does not
    // call into the fan-out while the fan-out may be inside a call itself.
    lp.events = [this](transport::ViewerLinkEvent e) {
      if (std::holds_alternative<transport::link_event::KeyframeNeeded>(e.value)) keyframe_events++;
      return true;
    };
    lp.estimate = estimate;
    lp.pacer.clock = clock;
    lp.pacer.no_pacing = [] { return false; };
    lp.pacer.no_loss_recovery = false;
    lp.no_spiral = false;
    // Takes the pacer loop instead of running it, so that run() can step it in virtual time. The
    // link's creation must call this, since `pace` is used below without a check.
    lp.pacer.drive = [this](std::shared_ptr<transport::PaceLoop> loop) { pace = std::move(loop); };
    auto made = transport::StreamLink::create(std::move(lp));
    if (!made) {
      std::fprintf(stderr, "link: %s\n", made.error().c_str());
      return {};
    }
    link = *made;
    link->set_payload_types({102, 0, 0});
    link->mark_answered();
    fanout->handle(tx::fanout::AddLink{link}, now());

    const Nanos total = FREE_BEFORE + CAPPED + FREE_AFTER;
    const Instant cap_on = Instant{} + FREE_BEFORE;
    const Instant cap_off = cap_on + CAPPED;
    std::uint32_t index = 0;
    Instant next_frame{};
    Instant next_feedback = Instant{} + FEEDBACK_EVERY;
    Instant next_rate{};
    Instant next_checks{};
    // Empty while the pacer has nothing to wait for; the next frame sets it again.
    std::optional<Instant> pace_wake = Instant{};
    std::optional<Instant> full_since;
    std::vector<std::pair<Instant, std::uint32_t>> rates;
    bool capped = false;
    // The order within a tick matters: the cap changes first, waiting keyframe requests reach the
    // encoder before it makes a frame, the pacer runs after the frame is queued, and reports and
    // rates see what this tick sent.
    for (Instant t{}; t < Instant{} + total; t += TICK) {
      clock->now_ = t;
      if (!capped && t >= cap_on && t < cap_off) set_cap(capped = true);
      if (capped && t >= cap_off) set_cap(capped = false);
      unsigned handled = 0;
      while (keyframe_events > handled) {
        ++handled;
        fanout->handle(tx::fanout::WantKeyframe{}, t);
      }
      keyframe_events = 0;
      if (t >= next_frame) {
        encode_frame(index++);
        // Worked out from the frame count instead of by adding a period, so rounding does not pile
        // up: once index is 3, the next frame is due at 3 / 30 s = 100 ms.
        next_frame = Instant{} +
                     std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(index / FPS));
        // Wakes the pacer at once, even if it had asked for a longer wait.
        pace_wake = t;
      }
      if (t >= next_checks) {
        fanout->checks(t);
        next_checks = t + 10ms;
      }
      if (pace_wake && t >= *pace_wake) {
        const auto wait = pace->step(t);
        pace_wake = wait ? std::optional<Instant>(t + *wait) : std::nullopt;
      }
      receive();
      if (t >= next_feedback) {
        feedback();
        next_feedback = t + FEEDBACK_EVERY;
      }
      if (t >= next_rate) {
        // The viewer's rate is the link's share of its estimate, handed to the fan-out once a
        // second. The bitrate then in force is noted each time for the recovery figure.
        const double r = static_cast<double>(link->step().share) * link->estimate();
        if (r > 0) fanout->handle(tx::fanout::ViewerRate{VIEWER, static_cast<std::uint32_t>(r)}, t);
        next_rate = t + 1s;
        rates.emplace_back(t, fanout->bitrate().current());
      }
    }

    Result out;
    out.torn = torn;
    out.stale = link->pacer().stale();
    out.refused = link->pacer().dropped();
    std::vector<double> delays;
    std::size_t count = 0;
    // With the cap from 5 s to 25 s and 3 s to settle, this covers shows from 8 s to 25 s, hence
    // the division by 17 s below.
    for (const auto& [at, delay] : shows_at)
      if (at >= cap_on + SETTLE && at < cap_off) {
        ++count;
        delays.push_back(seconds(delay) * 1000);
      }
    out.fps = static_cast<double>(count) / seconds(CAPPED - SETTLE);
    // No frame shown: behind for ever.
    out.median_delay_ms = std::numeric_limits<double>::infinity();
    if (!delays.empty()) {
      std::sort(delays.begin(), delays.end());
      // The middle value, or the upper of the two for an even count.
      out.median_delay_ms = delays[delays.size() / 2];
    }
    // Back to the full rate: the encoder at the stream's rate and 28 frames shown in a second.
    for (Instant s = cap_off; s + 1s <= Instant{} + total; s += 100ms) {
      std::uint32_t bitrate = 0;
      // The rates are in time order, so the last one kept is the newest known by the window's end.
      for (const auto& [at, r] : rates)
        if (at <= s + 1s) bitrate = r;
      std::size_t n = 0;
      // Frames shown 500 ms late or more do not count, so a burst of old frames after the cap does
      // not pass for recovery.
      for (const auto& [at, delay] : shows_at)
        if (at >= s && at < s + 1s && delay < 500ms) ++n;
      if (bitrate >= STREAM_BPS && n >= 28) {
        out.recovery_s = seconds(s + 1s - cap_off);
        break;
      }
    }
    // The most bytes the pacer let out in any 10 ms, as a rate, during the cap.
    std::size_t lo = 0;
    // The sum over wire[lo..hi], a window shorter than 10 ms. Both ends only move forward, so the
    // whole list is walked once.
    std::uint64_t in_window = 0;
    std::uint64_t peak = 0;
    for (std::size_t hi = 0; hi < wire.size(); ++hi) {
      in_window += wire[hi].second;
      while (wire[hi].first - wire[lo].first >= 10ms) in_window -= wire[lo++].second;
      if (wire[hi].first >= cap_on + SETTLE && wire[hi].first < cap_off)
        peak = std::max(peak, in_window);
    }
    // Bytes times 8 over 10 ms is bits per millisecond, which equals kbit/s: 1,250 bytes make
    // 1,000.
    out.peak_10ms_kbps = static_cast<double>(peak) * 8 / 10;
    fanout->finish();
    pace->finish();
    return out;
  }

  std::uint32_t cap;
  zarnu::netsim::ImpairEngine net;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<encode::ControlQueue> control;
  std::unique_ptr<tx::FanoutState> fanout;
  std::unique_ptr<chain::ReportingEstimator> estimator;
  std::shared_ptr<transport::StreamLink> link;
  std::shared_ptr<transport::PaceLoop> pace;
  std::map<std::uint32_t, Frame> frames;
  std::map<std::uint32_t, std::uint32_t> order;  // frame index -> timestamp
  std::vector<Sent> sent;
  std::vector<std::pair<Instant, std::uint64_t>> wire;
  std::size_t reported = 0;
  std::priority_queue<std::pair<Instant, std::uint32_t>,
                      std::vector<std::pair<Instant, std::uint32_t>>, std::greater<>>
      arrivals;
  std::set<std::uint32_t> shown;
  std::vector<std::pair<Instant, Nanos>> shows_at;
  std::uint32_t last_seen = 0;
  std::optional<Instant> last_pli;
  std::optional<std::uint32_t> current_write;
  std::uint64_t torn = 0;
  unsigned keyframe_events = 0;
  double rate = STREAM_BPS;
  bool force_key = false;
  Instant last_key{};
  std::uint64_t random = 1;
};

std::expected<void, std::string> NetOut::write(peerlink::proto::rtp::Packet packet) {
  sim_.on_write(packet);
  return {};
}

const char* verdict(bool met) {
  return met ? "met" : "missed";
}

// The worst of each figure over the seeds.
Result worst(const std::vector<Result>& runs) {
  // Expects at least one run; all figures start from the first.
  Result w = runs.front();
  for (const Result& r : runs) {
    w.fps = std::min(w.fps, r.fps);
    w.median_delay_ms = std::max(w.median_delay_ms, r.median_delay_ms);
    // A single run without recovery makes the worst -1. A plain maximum would hide it, since the
    // larger of -1 and 2.4 is 2.4.
    w.recovery_s =
        (w.recovery_s < 0 || r.recovery_s < 0) ? -1 : std::max(w.recovery_s, r.recovery_s);
    w.torn = std::max(w.torn, r.torn);
    w.stale = std::max(w.stale, r.stale);
    w.refused = std::max(w.refused, r.refused);
    w.peak_10ms_kbps = std::max(w.peak_10ms_kbps, r.peak_10ms_kbps);
  }
  return w;
}

// The same seeds serve every cap, so capped and uncapped runs draw the same series of size factors
// and differ by the link.
std::vector<Result> runs(std::uint32_t kbps) {
  std::vector<Result> out;
  for (std::uint64_t seed = 1; seed <= SEEDS; ++seed) {
    Sim sim(kbps);
    sim.random = seed;
    out.push_back(sim.run());
  }
  return out;
}

}  // namespace

int main() {
  const std::vector<Result> free_runs = runs(0);
  const Result free = worst(free_runs);
  std::printf(
      "stream %.1f Mbit/s at %.0f fps; figures from %.0f s into the cap to its end; %d runs "
      "(encoder seeds), the first and the worst of them\n",
      STREAM_BPS / 1e6, FPS, seconds(SETTLE), static_cast<int>(SEEDS));
  std::printf("%-20s %8s %10s %10s %6s %7s %8s %12s\n", "link", "fps", "delay ms", "recover s",
              "torn", "stale", "refused", "peak kbit/s");
  auto row = [](const char* name, const Result& r) {
    std::printf("%-20s %8.1f %10.0f %10.1f %6llu %7llu %8llu %12.0f\n", name, r.fps,
                r.median_delay_ms, r.recovery_s, static_cast<unsigned long long>(r.torn),
                static_cast<unsigned long long>(r.stale),
                static_cast<unsigned long long>(r.refused), r.peak_10ms_kbps);
  };
  row("uncapped, first", free_runs.front());
  row("uncapped, worst", free);
  bool all = true;
  struct Goal {
    std::uint32_t kbps;
    double fps;
    double delay_ms;
  };
  for (const Goal g : {Goal{300, 5, 1000}, Goal{2000, 20, 500}}) {
    const std::vector<Result> capped = runs(g.kbps);
    const Result r = worst(capped);
    char name[32];
    std::snprintf(name, sizeof name, "%u kbit/s, first", g.kbps);
    row(name, capped.front());
    std::snprintf(name, sizeof name, "%u kbit/s, worst", g.kbps);
    row(name, r);
    const bool fps = r.fps >= g.fps;
    const bool delay = r.median_delay_ms <= g.delay_ms;
    // The first test is needed because -1, never recovered, would pass the second.
    const bool back = r.recovery_s >= 0 && r.recovery_s <= 5;
    const bool whole = r.torn == 0;
    std::printf("  goal: >= %.0f frames shown a second: %.1f (uncapped %.1f, ratio %.2f): %s\n",
                g.fps, r.fps, free.fps, r.fps / free.fps, verdict(fps));
    std::printf("  goal: <= %.0f ms behind (median): %.0f (uncapped %.0f, ratio %.2f): %s\n",
                g.delay_ms, r.median_delay_ms, free.median_delay_ms,
                r.median_delay_ms / std::max(free.median_delay_ms, 1.0), verdict(delay));
    std::printf(
        "  goal: full rate within 5 s after the cap lifts: %.1f s (uncapped %.1f s to "
        "its first full second): %s\n",
        r.recovery_s, free.recovery_s, verdict(back));
    std::printf("  goal: no frame written in part: %llu (uncapped %llu): %s\n",
                static_cast<unsigned long long>(r.torn), static_cast<unsigned long long>(free.torn),
                verdict(whole));
    std::printf("  (the pacer's busiest 10 ms under the cap: %.0f kbit/s, cap %u)\n",
                r.peak_10ms_kbps, g.kbps);
    // Judged on the worst run of each figure, so one bad seed is enough to miss a goal. The exit
    // code stays 0 either way; the verdict is in the output alone.
    all = all && fps && delay && back && whole;
  }
  std::printf("all goals: %s\n", verdict(all));
  return 0;
}
