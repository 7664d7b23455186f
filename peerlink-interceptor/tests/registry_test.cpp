#include <peerlink/interceptor/chain.hpp>
#include <peerlink/interceptor/registry.hpp>

#include "support.hpp"

namespace peerlink::interceptor::test {
namespace {

template <int N>
class Named final : public QueuedInterceptor {
 public:
  explicit Named(std::vector<int>* seen = nullptr) : seen_(seen) {}
  static std::string type_name() { return names()[N]; }
  Result<void> handle_read(TaggedPacket p) override {
    if (seen_) seen_->push_back(N);
    read_queue_.push_back(std::move(p));
    return {};
  }
  Result<void> handle_write(TaggedPacket p) override {
    write_queue_.push_back(std::move(p));
    return {};
  }

 private:
  static std::vector<std::string> names() {
    return {"peerlink_interceptor::nack::responder::NackResponderInterceptor",
            "zarnu_client::stream::nackgate::NackGate",
            "peerlink_interceptor::twcc::receiver::TwccReceiverInterceptor",
            "peerlink_interceptor::cc::interceptor::CongestionControlInterceptor"};
  }
  std::vector<int>* seen_;
};

TEST(InterceptorOrderText, PrintedFormsAndPositions) {
  struct Case {
    InterceptorOrder order;
    const char* text;
    std::uint64_t position;
  };
  const Case cases[] = {
      {InterceptorOrder::CongestionControl(), "CongestionControl", 1000},
      {InterceptorOrder::NackResponder(), "NackResponder", 4000},
      {InterceptorOrder::FecEncoder(), "FecEncoder", 5000},
      {InterceptorOrder::SenderReport(), "SenderReport", 11000},
      {InterceptorOrder::IntervalPli(), "IntervalPli", 12000},
      {InterceptorOrder::JitterBuffer(), "JitterBuffer", 13000},
      {InterceptorOrder::custom(3500), "Custom(3500)", 3500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.order.to_string(), c.text);
    EXPECT_EQ(c.order.position(), c.position) << c.text;
  }
  EXPECT_EQ(InterceptorOrder::custom(4000), InterceptorOrder::NackResponder());
}

TEST(InterceptorOrderText, ShortNamesCutEveryPath) {
  EXPECT_EQ(registry::short_type_name(
                "peerlink_interceptor::cc::interceptor::CongestionControlInterceptor<"
                "zarnu_client::stream::transport::ReportingEstimator>"),
            "CongestionControlInterceptor<ReportingEstimator>");
  EXPECT_EQ(registry::short_type_name("zarnu_client::voice::rtcp::LossTap"), "LossTap");
  EXPECT_EQ(registry::short_type_name("A<b::C, d::E<f::G>>"), "A<C, E<G>>");
}

TEST(InterceptorRegistry, StagesEndUpInAscendingPositionBeforeChainEnd) {
  std::vector<int> seen;
  Registry reg;
  reg.add(InterceptorOrder::TwccReceiver(), std::make_unique<Named<2>>(&seen))
      .add(InterceptorOrder::CongestionControl(), std::make_unique<Named<3>>(&seen))
      .add(InterceptorOrder::custom(3500), std::make_unique<Named<1>>(&seen))
      .add(InterceptorOrder::custom(20000), std::make_unique<Named<0>>(&seen));
  EXPECT_EQ(reg.names(),
            (std::vector<std::string>{"CongestionControlInterceptor", "NackGate",
                                      "TwccReceiverInterceptor", "NackResponderInterceptor"}));
  Chain chain = Chain::build(std::move(reg));
  EXPECT_EQ(chain.stage_count(), 5u);
  EXPECT_NE(dynamic_cast<ChainEnd*>(&chain.stage(4)), nullptr);
  chain.handle_read(tagged(rtp_packet(1, 1)));
  EXPECT_EQ(seen, (std::vector<int>{3, 1, 2, 0}));
}

TEST(InterceptorRegistry, TakenPositionIsReplacedWithOneWarning) {
  LogCapture logs;
  std::vector<int> seen;
  Registry reg;
  reg.add(InterceptorOrder::NackResponder(), std::make_unique<Named<0>>(&seen))
      .add(InterceptorOrder::NackResponder(), std::make_unique<Named<0>>(&seen))
      .add(InterceptorOrder::custom(4000), std::make_unique<Named<1>>(&seen))
      .add(InterceptorOrder::custom(14000), std::make_unique<Named<2>>(&seen))
      .add(InterceptorOrder::custom(14000), std::make_unique<Named<3>>(&seen));
  EXPECT_EQ(logs.all(), (std::vector<std::string>{
                            "WARN peerlink_interceptor::registry: NackResponder already held "
                            "NackResponderInterceptor; NackResponderInterceptor replaced it",
                            "WARN peerlink_interceptor::registry: Custom(4000) already held "
                            "NackResponderInterceptor; NackGate replaced it",
                            "WARN peerlink_interceptor::registry: Custom(14000) already held "
                            "TwccReceiverInterceptor; CongestionControlInterceptor replaced it"}));
  EXPECT_EQ(reg.size(), 2u);
  Chain chain = Chain::build(std::move(reg));
  chain.handle_read(tagged(rtp_packet(1, 1)));
  EXPECT_EQ(seen, (std::vector<int>{1, 3}));
}

}  // namespace
}  // namespace peerlink::interceptor::test
