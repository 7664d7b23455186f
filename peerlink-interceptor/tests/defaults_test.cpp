#include "stand_ins.hpp"
#include "support.hpp"

namespace peerlink::interceptor::test {
namespace {

using V = std::vector<std::string>;

TEST(InterceptorDefaultStages, EachLinkGetsItsChain) {
  struct Case {
    const char* name;
    Result<Registry> (*build)(MediaEngine&);
    V chain;
  };
  const Case cases[] = {
      {"voice", voice_registry,
       V{"NackResponder(1024)", "NackGenerator(100ms,512,10)", "TwccReceiver(100ms)",
         "ReceiverReport(1000ms)", "SenderReport(1000ms)", "LossTap", "ChainEnd"}},
      {"stream sending", [](MediaEngine& e) { return stream_sending_registry(e); },
       V{"CongestionControl", "TwccSender", "Pacer", "NackGate", "NackResponder(4096)",
         "NackGenerator(100ms,512,10)", "TwccReceiver(100ms)", "ReceiverReport(1000ms)",
         "SenderReport(1000ms)", "PliForwarder", "ChainEnd"}},
      {"stream sending, RFC 8888", [](MediaEngine& e) { return stream_sending_registry(e, true); },
       V{"CongestionControl", "Pacer", "NackGate", "NackResponder(4096)",
         "NackGenerator(100ms,512,10)", "TwccReceiver(100ms)", "Rfc8888", "ReceiverReport(1000ms)",
         "SenderReport(1000ms)", "PliForwarder", "ChainEnd"}},
      {"viewer", viewer_registry,
       V{"NackResponder(1024)", "NackGenerator(50ms,2048,12)", "TwccReceiver(100ms)",
         "ReceiverReport(1000ms)", "SenderReport(1000ms)", "ChainEnd"}},
  };
  for (const auto& c : cases) {
    FakeMediaEngine engine;
    auto reg = c.build(engine);
    ASSERT_TRUE(reg) << c.name;
    Chain chain = Chain::build(std::move(*reg));
    EXPECT_EQ(describe(chain), c.chain) << c.name;
  }
}

// The stages a link put first stay, without a line about replacing: the stream link's
// own NACK responder and transport-wide feedback stage (its chain above shows them).
TEST(InterceptorDefaultStages, APositionAlreadyHeldKeepsItsStage) {
  LogCapture logs;
  FakeMediaEngine engine;
  ASSERT_TRUE(stream_sending_registry(engine));
  FakeMediaEngine voice;
  ASSERT_TRUE(voice_registry(voice));
  EXPECT_EQ(logs.all(), V{});
}

TEST(InterceptorDefaultStages, RegistrationsInOrderAndRefusalsEndTheRoutine) {
  using E = FakeMediaEngine::Entry;
  const auto video = CodecKind::Video;
  const std::string twcc(proto::rtp::TRANSPORT_CC_URI);
  {
    FakeMediaEngine engine;
    ASSERT_TRUE(add_default_stages(Registry{}, engine));
    EXPECT_EQ(engine.registered,
              (std::vector<E>{{"nack", video},
                              {"nack pli", video},
                              {std::string(proto::rtp::SDES_MID_URI), video},
                              {std::string(proto::rtp::SDES_RTP_STREAM_ID_URI), video},
                              {std::string(proto::rtp::SDES_REPAIRED_RTP_STREAM_ID_URI), video},
                              {"transport-cc", video},
                              {twcc, video}}));
  }
  for (const std::string& refused :
       {std::string(proto::rtp::SDES_RTP_STREAM_ID_URI), twcc, std::string("nack pli")}) {
    FakeMediaEngine engine;
    engine.refuse = refused;
    auto r = add_default_stages(Registry{}, engine);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().message(), "refused " + refused);
  }
}

}  // namespace
}  // namespace peerlink::interceptor::test
