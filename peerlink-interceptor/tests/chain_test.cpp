#include <peerlink/interceptor/chain.hpp>
#include <peerlink/interceptor/registry.hpp>

#include "support.hpp"

namespace peerlink::interceptor::test {
namespace {

using proto::rtcp::PictureLossIndication;
using proto::rtcp::ReceiverReport;

// A stage of operations 1 to 4 only.
class Minimal final : public QueuedInterceptor {
 public:
  Result<void> handle_read(TaggedPacket p) override {
    read_queue_.push_back(std::move(p));
    return {};
  }
  Result<void> handle_write(TaggedPacket p) override {
    write_queue_.push_back(std::move(p));
    return {};
  }
};

TEST(InterceptorDefaults, StageWithOnlyPacketOperationsAnswersTheDefaults) {
  Minimal stage;
  EXPECT_TRUE(stage.handle_timeout(t0()));
  EXPECT_FALSE(stage.poll_timeout());
  EXPECT_FALSE(stage.poll_event());
  EXPECT_TRUE(stage.handle_event(Event{}));
  EXPECT_TRUE(stage.close());
  stage.bind_local_stream(stream(1));
  stage.bind_remote_stream(stream(1));
  stage.unbind_local_stream(stream(1));
  stage.unbind_remote_stream(stream(1));
  EXPECT_FALSE(stage.poll_read());
}

TEST(InterceptorDefaults, StageMadePacketCarriesNoNotesTheCallInstantAndDefaultContext) {
  const auto p = TaggedPacket::made(ReceiverReport{}, at(5ms));
  EXPECT_TRUE(p.notes.empty());
  EXPECT_EQ(p.instant, at(5ms));
  EXPECT_EQ(p.transport.local_addr.to_string(), "127.0.0.1:0");
  EXPECT_EQ(p.transport.peer_addr.to_string(), "127.0.0.1:65535");
  EXPECT_EQ(p.transport.transport_protocol, proto::TransportProtocol::Udp);
  EXPECT_FALSE(p.transport.ecn);
  EXPECT_EQ(PacketNote::target_bitrate(1.5e6).value, 1.5e6);
  EXPECT_EQ(PacketNote::picture_loss().value, 0.0);
}

TEST(InterceptorChainEnd, EmptyRegistryPassesRtpAndKeepsRtcpByItsNotes) {
  Chain chain = Chain::build(Registry{});
  EXPECT_EQ(chain.stage_count(), 1u);

  ASSERT_TRUE(chain.handle_read(tagged(rtp_packet(1, 7))));
  auto up = chain.poll_read();
  ASSERT_TRUE(up && up->rtp());
  EXPECT_EQ(up->rtp()->header.sequence_number, 7);

  // No notes: consumed. TargetBitrate: emptied, note kept. PictureLoss: whole.
  chain.handle_read(tagged_rtcp(ReceiverReport{}));
  EXPECT_FALSE(chain.poll_read());
  chain.handle_read(tagged_rtcp(ReceiverReport{}, t0(), {PacketNote::target_bitrate(2e6)}));
  auto noted = chain.poll_read();
  ASSERT_TRUE(noted && noted->rtcp());
  EXPECT_TRUE(noted->rtcp()->empty());
  EXPECT_EQ(noted->notes, std::vector{PacketNote::target_bitrate(2e6)});
  chain.handle_read(tagged_rtcp(PictureLossIndication{1, 2}, t0(),
                                {PacketNote::target_bitrate(1), PacketNote::picture_loss()}));
  auto pli = chain.poll_read();
  ASSERT_TRUE(pli);
  EXPECT_EQ(rtcp_of<PictureLossIndication>(*pli).size(), 1u);

  chain.handle_write(tagged_rtcp(ReceiverReport{}));
  chain.handle_write(tagged(rtp_packet(1, 8)));
  auto out = drain_write(chain);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].is_rtcp());
  EXPECT_EQ(out[1].rtp()->header.sequence_number, 8);
}

std::unique_ptr<ScriptedStage> scripted(std::string label, std::vector<std::string>* trace) {
  return std::make_unique<ScriptedStage>(std::move(label), trace);
}

TEST(InterceptorChain, WritesPassStagesTopDownAndStageMadePacketsPassTheStagesBelow) {
  std::vector<std::string> trace;
  auto s7000 = scripted("7000", &trace);
  ScriptedStage* top = s7000.get();
  Registry reg;
  reg.add(InterceptorOrder::NackGenerator(), std::move(s7000))
      .add(InterceptorOrder::CongestionControl(), scripted("1000", &trace))
      .add(InterceptorOrder::Pacer(), scripted("3000", &trace));
  Chain chain = Chain::build(std::move(reg));

  chain.handle_write(tagged(rtp_packet(1, 1)));
  EXPECT_EQ(trace, (std::vector<std::string>{"7000:write", "3000:write", "1000:write"}));
  trace.clear();

  top->on_timeout = [](Instant now, ScriptedStage& s) {
    s.queue_write(TaggedPacket::made(ReceiverReport{}, now));
    return Result<void>{};
  };
  chain.handle_timeout(at(1s));
  trace.clear();
  auto app = chain.poll_write();  // waiting in the chain's output; no stage is polled
  ASSERT_TRUE(app && app->is_rtp());
  EXPECT_EQ(trace, std::vector<std::string>{});
  auto made = chain.poll_write();
  ASSERT_TRUE(made && made->is_rtcp());
  EXPECT_EQ(trace, (std::vector<std::string>{"3000:write", "1000:write"}));
}

TEST(InterceptorChain, OnePacketTurnedIntoTwoReachesTheNextStageInOrder) {
  std::vector<std::string> trace;
  auto first = scripted("a", &trace);
  first->on_read = [](TaggedPacket& p, ScriptedStage& s) {
    auto twin = tagged(*p.rtp(), p.instant);
    twin.rtp()->header.sequence_number += 100;
    s.queue_read(std::move(twin));
    return Result<void>{};
  };
  std::vector<std::uint16_t> seen;
  auto second = scripted("b", &trace);
  second->on_read = [&](TaggedPacket& p, ScriptedStage&) {
    seen.push_back(p.rtp()->header.sequence_number);
    return Result<void>{};
  };
  Registry reg;
  reg.add(InterceptorOrder::custom(1), std::move(first))
      .add(InterceptorOrder::custom(2), std::move(second));
  Chain chain = Chain::build(std::move(reg));
  chain.handle_read(tagged(rtp_packet(1, 5)));
  EXPECT_EQ(seen, (std::vector<std::uint16_t>{105, 5}));
  EXPECT_EQ(drain_read(chain).size(), 2u);
}

TEST(InterceptorChain, FailedHandleCostsThePacketAndOneWarning) {
  LogCapture logs;
  std::vector<std::string> trace;
  auto failing = scripted("a", &trace);
  failing->on_read = [](TaggedPacket& p, ScriptedStage&) -> Result<void> {
    if (p.rtp()->header.sequence_number == 1)
      return proto::fail(proto::ErrorKind::Other, "bad packet");
    return {};
  };
  Registry reg;
  reg.add(InterceptorOrder::custom(1), std::move(failing))
      .add(InterceptorOrder::custom(2), scripted("b", &trace));
  Chain chain = Chain::build(std::move(reg));
  EXPECT_TRUE(chain.handle_read(tagged(rtp_packet(1, 1))));
  EXPECT_TRUE(chain.handle_read(tagged(rtp_packet(1, 2))));
  EXPECT_EQ(trace, (std::vector<std::string>{"a:read", "a:read", "b:read"}));
  auto up = drain_read(chain);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].rtp()->header.sequence_number, 2);
  EXPECT_EQ(logs.all(),
            std::vector<std::string>{
                "WARN peerlink_interceptor::chain: interceptor handle failed: bad packet"});
}

TEST(InterceptorChain, PollReadHandsOutQueuedPacketsBeforePollingStages) {
  std::vector<std::string> trace;
  auto stage = scripted("a", &trace);
  ScriptedStage* s = stage.get();
  Registry reg;
  reg.add(InterceptorOrder::custom(1), std::move(stage));
  Chain chain = Chain::build(std::move(reg));
  chain.handle_read(tagged(rtp_packet(1, 1)));
  chain.handle_read(tagged(rtp_packet(1, 2)));
  s->queue_read(tagged(rtp_packet(1, 3)));  // spontaneous output, waits for a pass
  EXPECT_EQ(chain.poll_read()->rtp()->header.sequence_number, 1);
  EXPECT_EQ(chain.poll_read()->rtp()->header.sequence_number, 2);
  EXPECT_EQ(chain.poll_read()->rtp()->header.sequence_number, 3);
  EXPECT_FALSE(chain.poll_read());
}

TEST(InterceptorChain, TimeoutsCloseAndEventsFollowStageOrder) {
  std::vector<std::string> trace;
  auto a = scripted("a", &trace);
  auto b = scripted("b", &trace);
  auto c = scripted("c", &trace);
  ScriptedStage* pa = a.get();
  ScriptedStage* pb = b.get();
  ScriptedStage* pc = c.get();
  Registry reg;
  reg.add(InterceptorOrder::custom(1), std::move(a))
      .add(InterceptorOrder::custom(2), std::move(b))
      .add(InterceptorOrder::custom(3), std::move(c));
  Chain chain = Chain::build(std::move(reg));

  EXPECT_FALSE(chain.poll_timeout());
  pc->deadline = at(30ms);
  pb->deadline = at(20ms);
  pa->deadline = at(40ms);
  EXPECT_EQ(chain.poll_timeout(), at(20ms));

  pb->on_timeout = [](Instant, ScriptedStage&) -> Result<void> {
    return proto::fail(proto::ErrorKind::Other, "timer broke");
  };
  auto r = chain.handle_timeout(at(50ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timer broke");
  EXPECT_EQ(trace, (std::vector<std::string>{"a:timeout", "b:timeout"}));

  trace.clear();
  EXPECT_TRUE(chain.handle_event(Event{}));
  EXPECT_FALSE(chain.poll_event());
  EXPECT_TRUE(trace.empty());
  EXPECT_TRUE(chain.close());
}

}  // namespace
}  // namespace peerlink::interceptor::test
