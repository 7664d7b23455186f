// The pacer thread on the steady clock with real sleeps: a keyframe of 50 packets of 1,200
// payload bytes (63,000 bytes of wire cost) at an 8 Mbit/s estimate and share 1, written
// into a sink that stamps every write, ten times. The span of the send instants and the
// largest burst (wire cost of packets leaving less than 0.5 ms apart), beside the token
// bucket's own schedule in virtual time, computed in the same run: 8,192 bytes at once, then
// 900 bytes a millisecond, about 61 ms. Also the most any stretch of sends carried beyond
// 900 bytes a millisecond. Goals: the span within 10 % of the schedule's, no burst above
// 8,192 bytes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "stream/transport/pacer.hpp"

namespace {

namespace transport = zarnu::stream::transport;
using Steady = std::chrono::steady_clock;

constexpr std::size_t PACKETS = 50;
constexpr std::size_t PAYLOAD = 1200;
constexpr double ESTIMATE_BPS = 8'000'000;
constexpr auto BACK_TO_BACK = std::chrono::microseconds(500);
constexpr int KEYFRAMES = 10;
// Long enough for the bucket to fill again (8,192 bytes at 900 a millisecond: 9.1 ms).
constexpr auto REST = std::chrono::milliseconds(100);
constexpr double SPAN_TOLERANCE = 0.10;

// Stamps every write.
class RecordingOut final : public transport::RtpOut {
 public:
  struct Write {
    transport::Instant at;
    std::uint64_t cost = 0;
  };

  std::expected<void, std::string> write(peerlink::proto::rtp::Packet packet) override {
    const auto now = Steady::now();
    std::lock_guard lock(mutex_);
    writes_.push_back({now, transport::wire_cost(packet.payload.size())});
    if (writes_.size() == target_) done_.set_value();
    return {};
  }

  // The next `count` writes; the future is ready once they are all in.
  std::future<void> expect(std::size_t count) {
    std::lock_guard lock(mutex_);
    writes_.clear();
    writes_.reserve(count);
    target_ = count;
    done_ = std::promise<void>();
    return done_.get_future();
  }

  std::vector<Write> writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  std::mutex mutex_;
  std::vector<Write> writes_;
  std::size_t target_ = 0;
  std::promise<void> done_;
};

struct Schedule {
  double span_ms = 0;        // first send to last
  std::uint64_t burst = 0;   // largest run of back-to-back sends, wire cost
  double first_wait_ms = 0;  // from the batch's queueing to the first send
  // The most any stretch of sends carried beyond the pacing rate over its length: what the
  // bucket holds to its size.
  double excess = 0;
};

Schedule judge(const std::vector<RecordingOut::Write>& writes, transport::Instant queued) {
  Schedule s;
  if (writes.empty()) return s;
  s.span_ms =
      std::chrono::duration<double, std::milli>(writes.back().at - writes.front().at).count();
  s.first_wait_ms = std::chrono::duration<double, std::milli>(writes.front().at - queued).count();
  std::uint64_t run = 0;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (i > 0 && writes[i].at - writes[i - 1].at >= BACK_TO_BACK) run = 0;
    run += writes[i].cost;
    s.burst = std::max(s.burst, run);
  }
  const double rate = transport::pacing_rate(ESTIMATE_BPS);
  for (std::size_t j = 0; j < writes.size(); ++j) {
    double bytes = 0;
    for (std::size_t i = j + 1; i-- > 0;) {
      bytes += static_cast<double>(writes[i].cost);
      const double ms =
          std::chrono::duration<double, std::milli>(writes[j].at - writes[i].at).count();
      s.excess = std::max(s.excess, bytes - rate * ms);
    }
  }
  return s;
}

// The bucket alone in virtual time, every wait slept exactly: the send instants of the
// keyframe's packets.
std::vector<RecordingOut::Write> ideal_schedule() {
  transport::Instant now{};
  transport::TokenBucket bucket(transport::TOP_RATE, transport::BURST, now);
  bucket.set_rate(transport::pacing_rate(ESTIMATE_BPS), now);
  std::vector<RecordingOut::Write> writes;
  for (std::size_t i = 0; i < PACKETS; ++i) {
    const std::uint64_t cost = transport::wire_cost(PAYLOAD);
    for (;;) {
      const auto wait = bucket.take(cost, now);
      if (wait.count() == 0) break;
      now += wait;
    }
    writes.push_back({now, cost});
  }
  return writes;
}

transport::Batch keyframe(std::uint16_t& sequence) {
  transport::Batch batch;
  const peerlink::proto::SharedBytes payload(std::vector<std::uint8_t>(PAYLOAD, 0x5A));
  for (std::size_t i = 0; i < PACKETS; ++i) {
    peerlink::proto::rtp::Packet p;
    p.header.marker = i + 1 == PACKETS;
    p.header.payload_type = 102;
    p.header.sequence_number = sequence++;
    p.header.ssrc = 0x1234;
    p.payload = payload;
    batch.push_back(std::move(p));
  }
  return batch;
}

}  // namespace

int main() {
  const auto ideal_writes = ideal_schedule();
  const Schedule ideal = judge(ideal_writes, ideal_writes.front().at);

  auto out = std::make_shared<RecordingOut>();
  auto estimate = std::make_shared<std::atomic<double>>(ESTIMATE_BPS);
  transport::PacerOptions options;
  options.clock = transport::steady_pace_clock();
  options.no_pacing = [] { return false; };
  options.no_loss_recovery = false;
  const transport::UserId viewer{7};
  auto pacer = transport::spawn_pacer(viewer, out, estimate, std::move(options));
  if (!pacer) {
    std::fprintf(stderr, "%s\n", pacer.error().c_str());
    return 1;
  }

  std::printf(
      "pacer: %zu packets of %zu B (%llu B wire cost) at %.0f Mbit/s, share 1; %d "
      "keyframes %lld ms apart\n",
      PACKETS, PAYLOAD, static_cast<unsigned long long>(PACKETS * transport::wire_cost(PAYLOAD)),
      ESTIMATE_BPS / 1e6, KEYFRAMES, static_cast<long long>(REST.count()));
  std::printf("%-10s %10s %10s %10s %14s\n", "keyframe", "span ms", "burst B", "excess B",
              "first wait ms");
  std::printf("%-10s %10.2f %10llu %10.0f %14.3f\n", "ideal", ideal.span_ms,
              static_cast<unsigned long long>(ideal.burst), ideal.excess, 0.0);

  std::uint16_t sequence = 0;
  std::vector<Schedule> measured;
  for (int k = 0; k < KEYFRAMES; ++k) {
    std::this_thread::sleep_for(REST);
    auto done = out->expect(PACKETS);
    auto batch = keyframe(sequence);
    std::uint64_t cost = 0;
    for (const auto& p : batch) cost += transport::wire_cost(p.payload.size());
    const auto queued = Steady::now();
    if ((*pacer)->admit(viewer, cost, true) != transport::Admission::Admitted) {
      std::fprintf(stderr, "keyframe %d not admitted\n", k);
      return 1;
    }
    if (auto sent = (*pacer)->enqueue(std::move(batch)); !sent) {
      std::fprintf(stderr, "enqueue: %s\n", sent.error().c_str());
      return 1;
    }
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      std::fprintf(stderr, "keyframe %d: not all packets written\n", k);
      return 1;
    }
    const Schedule s = judge(out->writes(), queued);
    measured.push_back(s);
    std::printf("%-10d %10.2f %10llu %10.0f %14.3f\n", k + 1, s.span_ms,
                static_cast<unsigned long long>(s.burst), s.excess, s.first_wait_ms);
  }
  auto finished = (*pacer)->finished();
  pacer->reset();
  finished.wait();

  std::vector<double> spans;
  std::uint64_t worst_burst = 0;
  double worst_excess = 0;
  for (const Schedule& s : measured) {
    spans.push_back(s.span_ms);
    worst_burst = std::max(worst_burst, s.burst);
    worst_excess = std::max(worst_excess, s.excess);
  }
  std::sort(spans.begin(), spans.end());
  const double median = (spans[spans.size() / 2 - 1] + spans[spans.size() / 2]) / 2;
  const double ratio = median / ideal.span_ms;
  const double worst_ratio = spans.back() / ideal.span_ms;
  std::printf("span: median %.2f ms, longest %.2f ms, ideal %.2f ms: ratio %.3f (longest %.3f)\n",
              median, spans.back(), ideal.span_ms, ratio, worst_ratio);
  std::printf("goal: total about %.0f ms (median within %.0f %% of the ideal): %s\n", ideal.span_ms,
              SPAN_TOLERANCE * 100, std::abs(ratio - 1) <= SPAN_TOLERANCE ? "met" : "missed");
  std::printf("goal: bursts <= %.0f B (largest %llu B, ideal %llu B): %s\n", transport::BURST,
              static_cast<unsigned long long>(worst_burst),
              static_cast<unsigned long long>(ideal.burst),
              static_cast<double>(worst_burst) <= transport::BURST ? "met" : "missed");
  std::printf("(largest excess over %.0f B/ms: %.0f B, ideal %.0f B)\n",
              transport::pacing_rate(ESTIMATE_BPS), worst_excess, ideal.excess);
  return 0;
}
