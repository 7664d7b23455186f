// Chains of both ends of a link run against each other over simulated links.
#include <map>
#include <set>

#include "stand_ins.hpp"
#include "support.hpp"

namespace peerlink::interceptor::test {
namespace {

// Packets in flight, delivered in order of their arrival instant.
class Wire {
 public:
  void send(TaggedPacket p, Instant arrival) {
    p.instant = arrival;
    in_flight_.emplace(arrival, std::move(p));
  }
  template <class F>
  void deliver_until(Instant now, F&& f) {
    while (!in_flight_.empty() && in_flight_.begin()->first <= now) {
      auto node = in_flight_.extract(in_flight_.begin());
      f(std::move(node.mapped()));
    }
  }

 private:
  std::multimap<Instant, TaggedPacket> in_flight_;
};

void run_timers(Chain& chain, Instant now) {
  if (auto t = chain.poll_timeout(); t && *t <= now) {
    ASSERT_TRUE(chain.handle_timeout(now));
  }
}

TEST(InterceptorLoops, LostPacketsComeBackAsRetransmissions) {
  constexpr std::uint32_t MEDIA = 0x1000;
  constexpr std::uint32_t RTX = 0x2000;
  Registry sending;
  sending.add(InterceptorOrder::NackResponder(),
              std::make_unique<nack::NackResponderInterceptor>(1024));
  Chain sender = Chain::build(std::move(sending));
  Registry receiving;
  receiving.add(InterceptorOrder::NackGenerator(),
                std::make_unique<nack::NackGeneratorInterceptor>(nack::NackGeneratorSettings{}));
  Chain receiver = Chain::build(std::move(receiving));
  auto info = nack_stream(MEDIA);
  info.rtx_ssrc = RTX;
  info.rtx_payload_type = 97;
  sender.bind_local_stream(info);
  receiver.bind_remote_stream(info);

  constexpr int COUNT = 200;
  constexpr std::uint16_t FIRST = 65500;  // crosses the wrap
  const auto index_of = [&](std::uint16_t seq) { return static_cast<std::uint16_t>(seq - FIRST); };
  Wire forward, backward;
  std::set<std::uint16_t> got;
  std::vector<std::uint16_t> rtx_numbers;
  std::map<std::uint16_t, int> first_sends;
  bool dropped_a_resend = false;

  for (int ms = 0; ms <= 6000; ++ms) {
    const Instant now = at(ms * 1ms);
    if (ms % 20 == 0 && ms / 20 < COUNT) {
      sender.handle_write(
          tagged(rtp_packet(MEDIA, static_cast<std::uint16_t>(FIRST + ms / 20), ms), now));
    }
    while (auto p = sender.poll_write()) {
      const auto& rtp = *p->rtp();
      if (rtp.header.ssrc == RTX) {
        rtx_numbers.push_back(rtp.header.sequence_number);
        const auto original =
            static_cast<std::uint16_t>(rtp.payload.data()[0] << 8 | rtp.payload.data()[1]);
        EXPECT_EQ(p->notes, std::vector{PacketNote::retransmission()});
        if (index_of(original) == 13 && !dropped_a_resend) {
          dropped_a_resend = true;  // lose the first resend of one number as well
          continue;
        }
      } else if (index_of(rtp.header.sequence_number) % 10 == 3) {
        continue;  // every tenth packet lost on its way
      }
      forward.send(std::move(*p), now + 15ms);
    }
    forward.deliver_until(now, [&](TaggedPacket p) {
      auto& rtp = *p.rtp();
      if (rtp.header.ssrc == RTX) {  // the receiving stack restores the original
        rtp.header.ssrc = MEDIA;
        rtp.header.sequence_number =
            static_cast<std::uint16_t>(rtp.payload.data()[0] << 8 | rtp.payload.data()[1]);
        rtp.payload = rtp.payload.slice(2, rtp.payload.size());
      }
      receiver.handle_read(std::move(p));
    });
    while (auto p = receiver.poll_read()) got.insert(p->rtp()->header.sequence_number);
    run_timers(receiver, now);
    while (auto p = receiver.poll_write()) backward.send(std::move(*p), now + 15ms);
    backward.deliver_until(now, [&](TaggedPacket p) { sender.handle_read(std::move(p)); });
    while (sender.poll_read()) {
    }
  }
  EXPECT_EQ(got.size(), static_cast<std::size_t>(COUNT));
  EXPECT_TRUE(dropped_a_resend);
  // 20 losses and one lost resend: 21 retransmissions numbered from 0.
  ASSERT_EQ(rtx_numbers.size(), 21u);
  for (std::size_t i = 0; i < rtx_numbers.size(); ++i) EXPECT_EQ(rtx_numbers[i], i);
}

// A bottleneck of a given rate with a drop-tail queue, then a propagation delay.
class Bottleneck {
 public:
  double rate_bps = 8e6;
  std::size_t queue_packets = 100;
  Duration propagation = Duration::from_millis(20);

  void send(TaggedPacket p, Instant now) {
    while (!departures_.empty() && departures_.front() <= now)
      departures_.erase(departures_.begin());
    if (departures_.size() >= queue_packets) return;  // dropped
    const double bits = static_cast<double>(p.rtp()->marshal_size()) * 8.0;
    const Instant start = std::max(now, last_departure_);
    last_departure_ =
        start + std::chrono::nanoseconds(static_cast<std::int64_t>(bits / rate_bps * 1e9));
    departures_.push_back(last_departure_);
    wire_.send(std::move(p), proto::saturating_after(last_departure_, propagation));
  }
  template <class F>
  void deliver_until(Instant now, F&& f) {
    wire_.deliver_until(now, std::forward<F>(f));
  }

 private:
  Wire wire_;
  std::vector<Instant> departures_;
  Instant last_departure_{};
};

TEST(InterceptorLoops, CongestionControlSettlesNearTheBottleneckAndBacksOff) {
  using Estimator = cc::BandwidthEstimator;
  Registry sending;
  sending.add(InterceptorOrder::CongestionControl(),
              std::make_unique<cc::CongestionControlInterceptor<Estimator>>(
                  Estimator(4e6, 1e6, 30e6), Duration::from_secs(2)));
  sending.add(InterceptorOrder::TwccSender(), std::make_unique<twcc::TwccSenderInterceptor>(0));
  sending.add(InterceptorOrder::Pacer(), std::make_unique<pacing::PacerInterceptor>(
                                             pacing::PacerConfig{std::nullopt, 4e6, 4096}));
  Chain sender = Chain::build(std::move(sending));
  Registry receiving;
  receiving.add(InterceptorOrder::TwccReceiver(),
                std::make_unique<twcc::TwccReceiverInterceptor>(twcc::TwccReceiverSettings{}));
  Chain receiver = Chain::build(std::move(receiving));
  const auto info = twcc_stream(1, 5);
  sender.bind_local_stream(info);
  receiver.bind_remote_stream(info);

  Bottleneck link;
  Wire feedback;
  double target = 4e6;
  double budget_bytes = 0;
  std::uint16_t seq = 0;
  double sum_before = 0, sum_after = 0;
  int n_before = 0, n_after = 0;
  double at_22_5s = 0;

  for (int ms = 0; ms < 40'000; ++ms) {
    const Instant now = at(ms * 1ms);
    if (ms == 20'000) link.rate_bps = 4e6;
    budget_bytes += target / 8.0 / 1000.0;
    while (budget_bytes >= 1200) {
      budget_bytes -= 1200;
      sender.handle_write(tagged(rtp_packet(1, seq++, 0, 1200 - 12 - 8), now));
    }
    run_timers(sender, now);
    while (auto p = sender.poll_write()) link.send(std::move(*p), now);
    link.deliver_until(now, [&](TaggedPacket p) { receiver.handle_read(std::move(p)); });
    while (receiver.poll_read()) {
    }
    run_timers(receiver, now);
    while (auto p = receiver.poll_write()) feedback.send(std::move(*p), now + 20ms);
    feedback.deliver_until(now, [&](TaggedPacket p) { sender.handle_read(std::move(p)); });
    while (auto p = sender.poll_read()) {
      for (const auto& note : p->notes)
        if (note.kind == NoteKind::TargetBitrate) target = note.value;
    }
    if (ms >= 15'000 && ms < 20'000) {
      sum_before += target;
      ++n_before;
    }
    if (ms >= 35'000) {
      sum_after += target;
      ++n_after;
    }
    if (ms == 22'500) at_22_5s = target;
  }
  const double before = sum_before / n_before;
  const double after = sum_after / n_after;
  std::printf("mean target %.0f at 8 Mbit/s, %.0f at 4 Mbit/s, %.0f 2.5 s after the step\n", before,
              after, at_22_5s);
  EXPECT_GT(before, 0.8 * 8e6);
  EXPECT_LT(before, 1.2 * 8e6);
  EXPECT_LT(at_22_5s, 0.7 * 8e6);  // backed off
  EXPECT_GT(after, 0.8 * 4e6);
  EXPECT_LT(after, 1.2 * 4e6);
}

}  // namespace
}  // namespace peerlink::interceptor::test
