/*
 * Checks the congestion control side of the stream's interceptor chain. An estimator is made for a
 * bitrate and publishes its target into a shared atomic cell, which the tests read in the sender's
 * place; a simulated link closes the loop by sending at the published rate and feeding the
 * arrivals back. The build tests pass such an estimator and a recording media setup to
 * build_interceptors, then look at the requests made, the order of the stages and their starting
 * state. The last test covers the factor by which loss lowers a bitrate.
 */
#include "stream/chain/transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <peerlink/interceptor/cc/interceptor.hpp>
#include <peerlink/interceptor/nack/responder.hpp>
#include <peerlink/interceptor/pacing/sender.hpp>
#include <peerlink/interceptor/twcc/receiver.hpp>
#include <peerlink/proto/rtp_extensions.hpp>

#include "packets.hpp"
#include "stream/chain/nackgate.hpp"
#include "stream/chain/pli.hpp"

namespace zarnu::stream::chain {
namespace {

using namespace zarnu::stream::test;
using Cell = std::shared_ptr<std::atomic<double>>;

// The cell starts at 0, which is no valid start rate, so a start rate found in it later must have
// been published by the estimator.
Cell cell() {
  return std::make_shared<std::atomic<double>>(0.0);
}

// Records what the stages ask of the media setup; refuses the call numbered `refuse`.
class RecordingMedia final : public pi::MediaEngine {
 public:
  // Calls are numbered from 0, so the default of -1 matches none and every request is accepted.
  explicit RecordingMedia(int refuse = -1) : refuse_(refuse) {}

  pi::Result<void> register_feedback(const pi::RtcpFeedback& feedback,
                                     pi::CodecKind kind) override {
    // The slash is written even when the parameter is empty, which is why the expected text reads
    // "transport-cc/".
    return note("feedback " + feedback.type + "/" + feedback.parameter, kind);
  }
  pi::Result<void> register_header_extension(std::string_view uri, pi::CodecKind kind) override {
    return note("extension " + std::string(uri), kind);
  }

  std::vector<std::string> calls;

 private:
  // The number is taken before the call is added, and a refused call is recorded too: refusing
  // number 2 leaves three entries. The error text leaves out the media kind.
  pi::Result<void> note(std::string what, pi::CodecKind kind) {
    const int number = static_cast<int>(calls.size());
    calls.push_back(what + (kind == pi::CodecKind::Video ? " video" : " audio"));
    if (number == refuse_) {
      return peerlink::proto::fail(peerlink::proto::ErrorKind::Other, "refused " + what);
    }
    return {};
  }
  int refuse_;
};

const std::string TWCC_URI(peerlink::proto::rtp::TRANSPORT_CC_URI);

TEST(StreamEstimator, StartsAtTwiceTheBitrateWithinTwentyFourToSixtyMegabit) {
  struct Case {
    std::uint32_t bitrate;
    double start;
  };
  // Doubling 0 or 8 Mbit/s gives less than 24 and is raised to it, 12 lands exactly on the lower
  // bound, 20 gives 40 in between, and 30 reaches the upper bound of 60.
  const Case cases[] = {
      {0, 24e6},
      {8'000'000, 24e6},
      {12'000'000, 24e6},
      {20'000'000, 40e6},
      {30'000'000, 60e6},
      // Twice the largest bitrate does not wrap.
      {std::numeric_limits<std::uint32_t>::max(), 60e6},
  };
  for (const auto& c : cases) {
    auto estimate = cell();
    const auto e = stream_estimator(c.bitrate, estimate);
    EXPECT_EQ(estimator_start_rate(c.bitrate), c.start) << c.bitrate;
    EXPECT_EQ(e.target_bitrate(), c.start) << c.bitrate;
    EXPECT_EQ(e.estimate(), c.start) << c.bitrate;
    // No feedback has been given yet, so the estimator must publish its start rate while it is
    // being made.
    EXPECT_EQ(estimate->load(), c.start) << c.bitrate;
    EXPECT_EQ(e.estimator().delay_control().rate(), c.start) << c.bitrate;
    EXPECT_EQ(e.estimator().loss_control().rate(), c.start) << c.bitrate;
    EXPECT_EQ(e.estimator().detector().threshold(), 12.5) << c.bitrate;
  }
}

TEST(ReportingEstimator, PublishesItsTargetAfterEveryFeedbackAndTimeout) {
  auto estimate = cell();
  auto e = stream_estimator(12'000'000, estimate);

  // Every step publishes, even one that leaves the target where it was.
  estimate->store(-1.0);
  e.on_feedback(at_ms(0), {});
  EXPECT_EQ(estimate->load(), 24e6);
  // The impossible -1 goes back in, so the timeout has to publish by itself and cannot pass on the
  // value left by the feedback.
  estimate->store(-1.0);
  e.on_timeout(at_ms(10));
  EXPECT_EQ(estimate->load(), 24e6);

  // Everything lost: the target falls and the cell follows.
  std::vector<pi::cc::PacketResult> lost;
  // Twenty packets, sent 1 ms apart. Neither received nor arrival_time is set, so they count as
  // lost by the defaults.
  for (std::uint64_t i = 0; i < 20; ++i) {
    pi::cc::PacketResult r;
    r.send_time = at_ms(static_cast<std::int64_t>(i));
    r.index = i;
    r.size = 1200;
    r.ssrc = 0x1000;
    r.rtp_seq = static_cast<std::uint16_t>(i);
    lost.push_back(r);
  }
  e.on_feedback(at_ms(500), lost);
  EXPECT_LT(e.target_bitrate(), 24e6);
  EXPECT_GE(e.target_bitrate(), ESTIMATE_MIN_BPS);
  EXPECT_EQ(estimate->load(), e.target_bitrate());
  EXPECT_EQ(e.estimate(), e.target_bitrate());
}

// A sender at 90 % of the published estimate over a link with a rate limit (200 ms of queue,
// 20 ms each way), its feedback every 100 ms; 1 ms steps of virtual time.
struct CappedLink {
  // A packet without an arrival was dropped at the full queue; it stays in the list so that the
  // feedback can report it as lost.
  struct Sent {
    pi::Instant at;
    std::optional<pi::Instant> arrival;
  };
  // The member cell is declared before estimator and so copies the pointer before the move empties
  // the parameter. With the two members swapped, cell would be null. Twice 3.2 Mbit/s is below the
  // lower bound, so the run starts at 24 Mbit/s.
  explicit CappedLink(Cell estimate)
      : cell(estimate), estimator(stream_estimator(3'200'000, std::move(estimate))) {}

  // Runs for `span` with the link limited to `cap_bps` (0: no limit); the estimates seen.
  std::vector<double> run(std::chrono::milliseconds span, double cap_bps) {
    std::vector<double> seen;
    for (auto end = now + span; now < end; now += std::chrono::milliseconds(1)) {
      // Credit is in bytes per 1 ms step. At 24 Mbit/s a step adds 2700, which sends two packets
      // of 1200 and carries 300 over, so the average rate holds although packets are whole.
      credit += cell->load() * 0.9 / 8 / 1000;
      for (; credit >= 1200; credit -= 1200) {
        Sent s{now, std::nullopt};
        if (cap_bps <= 0) {
          s.arrival = now + std::chrono::milliseconds(20);
        } else {
          // free_at is when the link finishes its last accepted packet; the max keeps idle time
          // from being saved up. At 300 kbit/s a packet takes 32 ms, so six in a row wait 192 ms
          // and fit, while a seventh would end at 224 ms. It is dropped and its time taken off
          // again, so that it uses none of the link.
          free_at = std::max(free_at, now) +
                    std::chrono::nanoseconds(static_cast<std::int64_t>(1200 * 8 / cap_bps * 1e9));
          if (free_at - now <= std::chrono::milliseconds(200))
            s.arrival = free_at + std::chrono::milliseconds(20);
          else
            free_at -=
                std::chrono::nanoseconds(static_cast<std::int64_t>(1200 * 8 / cap_bps * 1e9));
        }
        sent.push_back(s);
      }
      if ((now - pi::Instant{}) % std::chrono::milliseconds(100) == std::chrono::milliseconds(0))
        feedback();
      // One value is kept for each millisecond, read after any feedback of that step, so an index
      // into the result is a time in ms.
      seen.push_back(cell->load());
    }
    return seen;
  }

  // Reports what the receiver knew 20 ms ago, the time its feedback takes to travel. The report
  // ends at the last packet that had arrived by then; dropped packets before it are reported as
  // lost, later ones wait. With arrived, dropped, arrived, dropped, the first three are reported
  // and the fourth stays for a later call.
  void feedback() {
    const pi::Instant heard = now - std::chrono::milliseconds(20);
    std::size_t last = reported;
    for (std::size_t k = reported; k < sent.size(); ++k)
      if (sent[k].arrival && *sent[k].arrival <= heard) last = k + 1;
    std::vector<pi::cc::PacketResult> results;
    for (; reported < last; ++reported) {
      pi::cc::PacketResult r;
      r.send_time = sent[reported].at;
      r.index = reported;
      r.size = 1200;
      r.received = sent[reported].arrival.has_value();
      // A dropped packet has no arrival to read, so its arrival_time is left at the default.
      if (r.received)
        r.arrival_time = pi::Duration::from_nanos(
            static_cast<std::uint64_t>((*sent[reported].arrival - pi::Instant{}).count()));
      results.push_back(r);
    }
    // If nothing new has arrived, the estimator hears nothing and `reported` stays where it was.
    if (!results.empty()) estimator.on_feedback(heard, results);
  }

  Cell cell;
  ReportingEstimator estimator;
  // Starting one second in keeps `now` less 20 ms, and each arrival turned into unsigned
  // nanoseconds, above zero from the first feedback on.
  pi::Instant now{std::chrono::seconds(1)};
  pi::Instant free_at{};
  double credit = 0;
  std::vector<Sent> sent;
  // Index of the first packet not yet reported. It only grows, so each packet is reported at most
  // once, and it doubles as the packet's index for the estimator.
  std::size_t reported = 0;
};

TEST(ReportingEstimator, FollowsACappedLinkBelowTheFloorAndComesBackWhenTheCapLifts) {
  CappedLink link(cell());
  (void)link.run(std::chrono::seconds(3), 0);
  EXPECT_GE(link.cell->load(), 24e6);
  // 300 kbit/s: the floor of 1.5 Mbit/s would send five times what the link carries.
  auto capped = link.run(std::chrono::seconds(15), 300'000);
  // The last 5000 values are the last 5 s. Sorting them gives the median in the middle and the
  // lowest estimate at the front.
  std::vector<double> last(capped.end() - 5000, capped.end());
  std::sort(last.begin(), last.end());
  EXPECT_LT(last[last.size() / 2], 600'000) << "the median of the last 5 s";
  // The median has to lie between half and twice the cap of 300 kbit/s.
  EXPECT_GT(last[last.size() / 2], 150'000);
  EXPECT_GE(last.front(), ESTIMATE_LINK_MIN_BPS);
  // Lifted: the estimate passes the stream's 3.2 Mbit/s within 4 s, four times it in 5.
  auto lifted = link.run(std::chrono::seconds(5), 0);
  // Index 3999 holds the estimate at the end of the fourth second.
  EXPECT_GE(lifted[3999], 3.2e6);
  EXPECT_GE(lifted.back(), 12.8e6);
}

TEST(BuildInterceptors, AsksForTransportWideFeedbackOnVideoThenAudio) {
  RecordingMedia media;
  auto built = build_interceptors({}, stream_estimator(10'000'000, cell()), media);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(media.calls, (std::vector<std::string>{
                             "feedback transport-cc/ video",
                             "extension " + TWCC_URI + " video",
                             "feedback transport-cc/ audio",
                             "extension " + TWCC_URI + " audio",
                         }));
}

TEST(BuildInterceptors, ARefusalOfTheMediaSetupEndsTheBuildWithItsText) {
  const char* const refused[] = {"feedback transport-cc/", "extension ", "feedback transport-cc/",
                                 "extension "};
  for (int k = 0; k < 4; ++k) {
    RecordingMedia media(k);
    auto built = build_interceptors({}, stream_estimator(10'000'000, cell()), media);
    ASSERT_FALSE(built) << k;
    // rfind from position 0 finds only a match at the very start, so this is a prefix test; the
    // URI after "extension " need not be spelled out in the table.
    EXPECT_EQ(built.error().rfind(std::string("refused ") + refused[k], 0), 0u) << built.error();
    // Nothing is asked after the refusal.
    EXPECT_EQ(media.calls.size(), static_cast<std::size_t>(k + 1));
  }
}

TEST(BuildInterceptors, AddsItsStagesAtTheirOrders) {
  const struct {
    std::uint64_t order;
    const char* name;
  } placed[] = {
      {1000, "CongestionControlInterceptor<ReportingEstimator>"},
      {2000, "TwccSenderInterceptor"},
      {3000, "PacerInterceptor"},
      {8000, "TwccReceiverInterceptor"},
  };
  for (const auto& p : placed) {
    RecordingMedia media;
    // Each round needs its own build, because the marker added below takes away the stage it
    // tests.
    auto built = build_interceptors({}, stream_estimator(10'000'000, cell()), media);
    ASSERT_TRUE(built);
    const auto names = built->names();
    ASSERT_EQ(names.size(), 4u);
    EXPECT_NE(std::find(names.begin(), names.end(), p.name), names.end()) << p.name;
    // A stage at the same order takes its place.
    built->add(pi::InterceptorOrder::custom(p.order), std::make_unique<Marker>());
    const auto after = built->names();
    // Still four names means the marker replaced a stage; at an order nobody uses there would be
    // five.
    EXPECT_EQ(after.size(), 4u) << p.name;
    EXPECT_EQ(std::find(after.begin(), after.end(), p.name), after.end()) << p.name;
  }
}

TEST(BuildInterceptors, StagesStartAsConfigured) {
  RecordingMedia media;
  auto estimate = cell();
  auto built = build_interceptors({}, stream_estimator(20'000'000, estimate), media);
  ASSERT_TRUE(built);
  // The stages come out by rising order, so 0, 2 and 3 below are the stages placed at 1000, 3000
  // and 8000 in the test before. The registry is given up here and must not be used again.
  auto stages = std::move(*built).take_stages();
  ASSERT_EQ(stages.size(), 4u);

  auto* cc =
      dynamic_cast<pi::cc::CongestionControlInterceptor<ReportingEstimator>*>(stages[0].get());
  // The cast gives null for another type, and the assertion stops the test before the pointer is
  // used. The pointer does not own the stage; `stages` does.
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->estimator().target_bitrate(), 40e6);
  // This compares the pointers, not the values: the estimator inside the stage must write to the
  // very cell the caller holds.
  EXPECT_EQ(cc->estimator().estimate_cell(), estimate);
  EXPECT_EQ(cc->adapter().size(), 0u);

  auto* pacer = dynamic_cast<pi::pacing::PacerInterceptor*>(stages[2].get());
  ASSERT_NE(pacer, nullptr);
  // The pacer starts at its own rate, not at the 40 Mbit/s of the estimator, and with a full
  // bucket: its tokens equal its burst.
  EXPECT_EQ(pacer->bucket().rate(), 1'000'000.0);
  EXPECT_EQ(pacer->bucket().tokens(), 100'000.0);
  EXPECT_EQ(pacer->bucket().burst(), 100'000.0);
  EXPECT_FALSE(pacer->bucket().last_refill());
  EXPECT_EQ(pacer->waiting(), 0u);

  auto* receiver = dynamic_cast<pi::twcc::TwccReceiverInterceptor*>(stages[3].get());
  ASSERT_NE(receiver, nullptr);
  EXPECT_EQ(receiver->settings().interval, pi::Duration::from_millis(100));
}

TEST(BuildInterceptors, TheStreamLinkChainOrdersOurStagesAmongTheDefaults) {
  RecordingMedia media;
  auto built = build_interceptors({}, stream_estimator(10'000'000, cell()), media);
  ASSERT_TRUE(built);
  chain::pli::register_forwarder(*built);
  chain::nackgate::register_gate(*built, std::make_shared<std::atomic<float>>(0.0f), {1, 2});
  auto full = pi::add_default_stages(std::move(*built), media);
  ASSERT_TRUE(full);
  full->add(pi::InterceptorOrder::NackResponder(),
            std::make_unique<pi::nack::NackResponderInterceptor>(4096));
  // The names follow the orders and not the calls: PliForwarder was registered before NackGate and
  // the defaults, yet comes last. NackGate has to stand directly before the responder.
  EXPECT_EQ(full->names(), (std::vector<std::string>{
                               "CongestionControlInterceptor<ReportingEstimator>",
                               "TwccSenderInterceptor",
                               "PacerInterceptor",
                               "NackGate",
                               "NackResponderInterceptor",
                               "NackGeneratorInterceptor",
                               "TwccReceiverInterceptor",
                               "ReceiverReportInterceptor",
                               "SenderReportInterceptor",
                               "PliForwarder",
                           }));
}

// A loss of 0.2 gives 1 - 0.3 = 0.7, and a third reaches the lower limit of 0.5, where larger
// losses stay. Negative and NaN losses count as none.
TEST(LossFactor, KeepsOneMinusOneAndAHalfTimesTheLossDownToHalf) {
  const struct {
    float loss;
    double factor;
  } cases[] = {
      {0.0f, 1.0},        {0.1f, 0.85}, {0.2f, 0.7},
      {1.0f / 3.0f, 0.5}, {0.5f, 0.5},  {1.0f, 0.5},
      {2.0f, 0.5},        {-0.5f, 1.0}, {std::numeric_limits<float>::quiet_NaN(), 1.0},
  };
  for (const auto& c : cases) {
    // The losses are floats, and 0.1f is not exactly 0.1, hence the tolerance. With the second
    // argument true the factor is exactly 1, even for NaN.
    EXPECT_NEAR(loss_factor(c.loss, false), c.factor, 1e-6) << c.loss;
    EXPECT_EQ(loss_factor(c.loss, true), 1.0) << c.loss;
  }
}

}  // namespace
}  // namespace zarnu::stream::chain
