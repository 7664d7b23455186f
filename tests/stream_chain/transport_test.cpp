#include "stream/chain/transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <peerlink/interceptor/cc/interceptor.hpp>
#include <peerlink/interceptor/nack/responder.hpp>
#include <peerlink/interceptor/pacing/sender.hpp>
#include <peerlink/interceptor/twcc/receiver.hpp>
#include <peerlink/proto/rtp_extensions.hpp>

#include "packets.hpp"
#include "stream/chain/nackgate.hpp"
#include "stream/chain/pli.hpp"

namespace zarnu::stream::transport {
namespace {

using namespace zarnu::stream::test;
using Cell = std::shared_ptr<std::atomic<double>>;

Cell cell() {
  return std::make_shared<std::atomic<double>>(0.0);
}

// Records what the stages ask of the media setup; refuses the call numbered `refuse`.
class RecordingMedia final : public pi::MediaEngine {
 public:
  explicit RecordingMedia(int refuse = -1) : refuse_(refuse) {}

  pi::Result<void> register_feedback(const pi::RtcpFeedback& feedback,
                                     pi::CodecKind kind) override {
    return note("feedback " + feedback.type + "/" + feedback.parameter, kind);
  }
  pi::Result<void> register_header_extension(std::string_view uri, pi::CodecKind kind) override {
    return note("extension " + std::string(uri), kind);
  }

  std::vector<std::string> calls;

 private:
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
  estimate->store(-1.0);
  e.on_timeout(at_ms(10));
  EXPECT_EQ(estimate->load(), 24e6);

  // Everything lost: the target falls and the cell follows.
  std::vector<pi::cc::PacketResult> lost;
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
    auto built = build_interceptors({}, stream_estimator(10'000'000, cell()), media);
    ASSERT_TRUE(built);
    const auto names = built->names();
    ASSERT_EQ(names.size(), 4u);
    EXPECT_NE(std::find(names.begin(), names.end(), p.name), names.end()) << p.name;
    // A stage at the same order takes its place.
    built->add(pi::InterceptorOrder::custom(p.order), std::make_unique<Marker>());
    const auto after = built->names();
    EXPECT_EQ(after.size(), 4u) << p.name;
    EXPECT_EQ(std::find(after.begin(), after.end(), p.name), after.end()) << p.name;
  }
}

TEST(BuildInterceptors, StagesStartAsConfigured) {
  RecordingMedia media;
  auto estimate = cell();
  auto built = build_interceptors({}, stream_estimator(20'000'000, estimate), media);
  ASSERT_TRUE(built);
  auto stages = std::move(*built).take_stages();
  ASSERT_EQ(stages.size(), 4u);

  auto* cc =
      dynamic_cast<pi::cc::CongestionControlInterceptor<ReportingEstimator>*>(stages[0].get());
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->estimator().target_bitrate(), 40e6);
  EXPECT_EQ(cc->estimator().estimate_cell(), estimate);
  EXPECT_EQ(cc->adapter().size(), 0u);

  auto* pacer = dynamic_cast<pi::pacing::PacerInterceptor*>(stages[2].get());
  ASSERT_NE(pacer, nullptr);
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
  pli::register_forwarder(*built);
  nackgate::register_gate(*built, std::make_shared<std::atomic<float>>(0.0f), {1, 2});
  auto full = pi::add_default_stages(std::move(*built), media);
  ASSERT_TRUE(full);
  full->add(pi::InterceptorOrder::NackResponder(),
            std::make_unique<pi::nack::NackResponderInterceptor>(4096));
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
    EXPECT_NEAR(loss_factor(c.loss, false), c.factor, 1e-6) << c.loss;
    EXPECT_EQ(loss_factor(c.loss, true), 1.0) << c.loss;
  }
}

}  // namespace
}  // namespace zarnu::stream::transport
