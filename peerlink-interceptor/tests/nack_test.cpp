#include <peerlink/interceptor/nack/generator.hpp>
#include <peerlink/interceptor/nack/responder.hpp>

#include "support.hpp"

namespace peerlink::interceptor::test {
namespace {

using nack::NackGeneratorInterceptor;
using nack::NackGeneratorSettings;
using nack::NackResponderInterceptor;
using proto::rtcp::NackPair;
using proto::rtcp::TransportLayerNack;

constexpr std::uint32_t SSRC = 0x1234;

std::uint32_t fixed_random() {
  return 0xCAFE;
}

// The numbers named by each NACK that a pass at `now` writes, one list per NACK.
std::vector<std::vector<std::uint16_t>> pass(NackGeneratorInterceptor& g, Instant now) {
  g.handle_timeout(now);
  std::vector<std::vector<std::uint16_t>> out;
  for (const auto& p : drain_write(g)) {
    for (const auto& nack : rtcp_of<TransportLayerNack>(p)) {
      EXPECT_EQ(nack.sender_ssrc, 0xCAFEu);
      EXPECT_EQ(nack.media_ssrc, SSRC);
      out.push_back(nack.sequence_numbers());
    }
  }
  return out;
}

std::vector<std::uint16_t> range(std::uint16_t first, std::uint16_t last) {
  std::vector<std::uint16_t> out;
  for (std::uint16_t s = first;; ++s) {
    out.push_back(s);
    if (s == last) break;
  }
  return out;
}

struct GeneratorCase {
  const char* name;
  NackGeneratorSettings settings;
  std::vector<std::uint16_t> arrivals;
  std::vector<std::vector<std::uint16_t>> named;  // by the first pass
};

TEST(InterceptorNackGenerator, FirstPassNamesTheMissingNumbers) {
  const NackGeneratorSettings def{};
  const GeneratorCase cases[] = {
      {"wrap is consecutive", def, {65534, 65535, 0, 1}, {}},
      {"two lost", def, {99, 102}, {{100, 101}}},
      {"late fill completes", def, {1, 2, 4, 5, 3}, {}},
      {"window edge", def, {99, 699}, {range(188, 698)}},
      {"jump past the window", def, {10, 11, 2000}, {range(1489, 1999)}},
      {"32768 ahead is late", def, {10, 12, static_cast<std::uint16_t>(12 + 32768)}, {{11}}},
      {"skip last", {Duration::from_millis(100), 512, 2, 0}, {1, 5}, {{2, 3}}},
      {"skip last covers the gap", {Duration::from_millis(100), 512, 3, 0}, {1, 3}, {}},
      {"log size not a power of two", {Duration::from_millis(100), 1000, 0, 0}, {1, 5}, {}},
      {"log size below 64", {Duration::from_millis(100), 32, 0, 0}, {1, 5}, {}},
  };
  for (const auto& c : cases) {
    NackGeneratorInterceptor g(c.settings, fixed_random);
    g.bind_remote_stream(nack_stream(SSRC));
    for (auto seq : c.arrivals) g.handle_read(tagged(rtp_packet(SSRC, seq)));
    EXPECT_EQ(drain_read(g).size(), c.arrivals.size()) << c.name;
    EXPECT_EQ(pass(g, at(100ms)), c.named) << c.name;
  }
}

TEST(InterceptorNackGenerator, PairsOfTheWire) {
  NackGeneratorInterceptor g({}, fixed_random);
  g.bind_remote_stream(nack_stream(SSRC));
  g.handle_read(tagged(rtp_packet(SSRC, 99)));
  g.handle_read(tagged(rtp_packet(SSRC, 102)));
  g.handle_timeout(at(100ms));
  auto out = drain_write(g);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].notes.empty());
  EXPECT_EQ(out[0].instant, at(100ms));
  EXPECT_EQ(rtcp_of<TransportLayerNack>(out[0])[0].nacks, (std::vector{NackPair{100, 0x0001}}));
}

TEST(InterceptorNackGenerator, TimerRunsFromFirstBoundPacketAndCountsFromTheCall) {
  NackGeneratorInterceptor g({}, fixed_random);
  g.bind_remote_stream(nack_stream(SSRC));
  g.handle_read(tagged(rtp_packet(SSRC + 1, 1), at(0ms)));  // unbound
  g.handle_read(tagged_rtcp(TransportLayerNack{}, at(0ms)));
  EXPECT_FALSE(g.poll_timeout());
  g.handle_read(tagged(rtp_packet(SSRC, 1), at(10ms)));
  g.handle_read(tagged(rtp_packet(SSRC, 3), at(20ms)));
  EXPECT_EQ(g.poll_timeout(), at(110ms));
  EXPECT_TRUE(pass(g, at(109ms)).empty());
  EXPECT_EQ(pass(g, at(140ms)).size(), 1u);  // late call
  EXPECT_EQ(g.poll_timeout(), at(240ms));
  // Named again while missing; unbinding leaves the timer running with nothing to do.
  EXPECT_EQ(pass(g, at(240ms)).size(), 1u);
  g.unbind_remote_stream(nack_stream(SSRC));
  EXPECT_TRUE(pass(g, at(340ms)).empty());
  EXPECT_EQ(g.poll_timeout(), at(440ms));
}

TEST(InterceptorNackGenerator, MaxNacksPerNumberStopsNaming) {
  NackGeneratorInterceptor g({Duration::from_millis(50), 2048, 0, 12}, fixed_random);
  g.bind_remote_stream(nack_stream(SSRC));
  g.handle_read(tagged(rtp_packet(SSRC, 1)));
  g.handle_read(tagged(rtp_packet(SSRC, 3)));
  int named = 0;
  for (int i = 1; i <= 20; ++i) named += static_cast<int>(pass(g, at(i * 50ms)).size());
  EXPECT_EQ(named, 12);
  // A new loss is still named; the exhausted number is not.
  g.handle_read(tagged(rtp_packet(SSRC, 5)));
  EXPECT_EQ(pass(g, at(2000ms)), (std::vector<std::vector<std::uint16_t>>{{4}}));
  // Number 2 arriving drops its count: it is not missing any more.
  g.handle_read(tagged(rtp_packet(SSRC, 2)));
  EXPECT_EQ(pass(g, at(3000ms)), (std::vector<std::vector<std::uint16_t>>{{4}}));
}

TEST(InterceptorNackGenerator, NackQueuesBehindWrittenPackets) {
  NackGeneratorInterceptor g({}, fixed_random);
  g.bind_remote_stream(nack_stream(SSRC));
  g.handle_read(tagged(rtp_packet(SSRC, 1)));
  g.handle_read(tagged(rtp_packet(SSRC, 3)));
  g.handle_write(tagged(rtp_packet(9, 77)));
  g.handle_timeout(at(100ms));
  auto out = drain_write(g);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].is_rtp());
  EXPECT_TRUE(out[1].is_rtcp());
}

TransportLayerNack nack_for(std::uint32_t ssrc, std::vector<NackPair> pairs) {
  return TransportLayerNack{1, ssrc, std::move(pairs)};
}

// The numbers resent for one NACK after writing `written`.
std::vector<std::uint16_t> resent(NackResponderInterceptor& r, TransportLayerNack nack) {
  r.handle_read(tagged_rtcp(std::move(nack), at(5ms)));
  EXPECT_EQ(drain_read(r).size(), 1u);  // the NACK goes on up
  std::vector<std::uint16_t> out;
  for (const auto& p : drain_write(r)) {
    if (!p.rtp()) continue;
    EXPECT_EQ(p.notes, std::vector{PacketNote::retransmission()});
    EXPECT_EQ(p.instant, at(5ms));
    out.push_back(p.rtp()->header.sequence_number);
  }
  return out;
}

TEST(InterceptorNackResponder, ServesWhatTheBufferHolds) {
  struct Case {
    const char* name;
    std::uint16_t buffer_size;
    std::vector<std::uint16_t> written;
    std::vector<NackPair> asked;
    std::vector<std::uint16_t> resent;
  };
  const Case cases[] = {
      {"one of many", 1024, range(100, 110), {{105, 0}}, {105}},
      {"bitmask wraps", 1024, {65534, 65535, 0}, {{65535, 0x0001}}, {65535, 0}},
      {"window edge", 1024, range(3970, 5000), {{3976, 0}, {3977, 0}, {5001, 0}}, {3977}},
      {"skipped slots emptied", 1024, {10, 11, 15}, {{12, 0x0003}, {15, 0}}, {15}},
      {"slot reuse", 4, {1, 2, 3, 4, 5}, {{1, 0x000F}}, {2, 3, 4, 5}},
      {"late write", 1024, {10, 5}, {{5, 0}}, {5}},
      {"size 0", 0, {1, 2}, {{1, 1}}, {}},
      {"size 1000", 1000, {1, 2}, {{1, 1}}, {}},
  };
  for (const auto& c : cases) {
    NackResponderInterceptor r(c.buffer_size);
    r.bind_local_stream(nack_stream(SSRC));
    for (auto seq : c.written) r.handle_write(tagged(rtp_packet(SSRC, seq)));
    EXPECT_EQ(drain_write(r).size(), c.written.size()) << c.name;
    EXPECT_EQ(resent(r, nack_for(SSRC, c.asked)), c.resent) << c.name;
  }
}

TEST(InterceptorNackResponder, RepeatedWriteKeepsTheFirstCopyAndPayloadsAreShared) {
  NackResponderInterceptor r(1024);
  r.bind_local_stream(nack_stream(SSRC));
  auto first = rtp_packet(SSRC, 20, 1);
  const auto* bytes = first.payload.data();
  r.handle_write(tagged(first));
  r.handle_write(tagged(rtp_packet(SSRC, 20, 2)));
  drain_write(r);
  r.handle_read(tagged_rtcp(nack_for(SSRC, {{20, 0}})));
  drain_read(r);
  auto out = drain_write(r);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rtp()->header.timestamp, 1u);
  EXPECT_EQ(out[0].rtp()->payload.data(), bytes);
}

TEST(InterceptorNackResponder, RetransmissionPacketsFollowRfc4588) {
  NackResponderInterceptor r(1024);
  auto info = nack_stream(SSRC);
  info.rtx_ssrc = 0x5678;
  info.rtx_payload_type = 97;
  r.bind_local_stream(info);
  for (std::uint16_t s = 290; s <= 310; ++s) {
    auto p = rtp_packet(SSRC, s, 9000u + s, 3);
    p.header.marker = s == 300;
    ASSERT_TRUE(p.header.set_extension(3, std::vector<std::uint8_t>{1, 2}));
    r.handle_write(tagged(std::move(p)));
  }
  drain_write(r);
  // Two NACKs in one compound are served in order.
  RtcpCompound both;
  both.push_back(nack_for(SSRC, {{300, 0}}));
  both.push_back(nack_for(SSRC, {{295, 0}}));
  both.push_back(nack_for(SSRC + 1, {{295, 0}}));  // no buffer
  r.handle_read(tagged_rtcp(std::move(both)));
  drain_read(r);
  auto out = drain_write(r);
  ASSERT_EQ(out.size(), 2u);
  const auto& rtx = *out[0].rtp();
  EXPECT_EQ(rtx.header.ssrc, 0x5678u);
  EXPECT_EQ(rtx.header.payload_type, 97);
  EXPECT_EQ(rtx.header.sequence_number, 0);
  EXPECT_EQ(rtx.header.timestamp, 9300u);
  EXPECT_TRUE(rtx.header.marker);
  EXPECT_TRUE(rtx.header.extensions.empty());
  EXPECT_EQ(std::vector<std::uint8_t>(rtx.payload.begin(), rtx.payload.end()),
            (std::vector<std::uint8_t>{0x01, 0x2C, 0xAB, 0xAB, 0xAB}));
  EXPECT_EQ(out[1].rtp()->header.sequence_number, 1);
  EXPECT_FALSE(out[1].rtp()->header.marker);
  // Binding again starts a fresh buffer with the RTX numbers back at 0.
  r.bind_local_stream(info);
  EXPECT_TRUE(resent(r, nack_for(SSRC, {{300, 0}})).empty());
}

TEST(InterceptorNackResponder, OneCompoundResendsANumberOnce) {
  NackResponderInterceptor r(1024);
  r.bind_local_stream(nack_stream(SSRC));
  for (std::uint16_t s = 1; s <= 20; ++s) r.handle_write(tagged(rtp_packet(SSRC, s)));
  drain_write(r);
  RtcpCompound flood;
  for (int i = 0; i < 100; ++i) flood.push_back(nack_for(SSRC, {{5, 0xFFFF}, {5, 0x0001}}));
  r.handle_read(tagged_rtcp(std::move(flood)));
  drain_read(r);
  EXPECT_EQ(drain_write(r).size(), 16u);  // 5 .. 20
  EXPECT_EQ(resent(r, nack_for(SSRC, {{5, 0}})), std::vector<std::uint16_t>{5});
  EXPECT_EQ(resent(r, nack_for(SSRC, {{5, 0}})), std::vector<std::uint16_t>{5});
}

TEST(InterceptorNackResponder, StreamsWithoutNackFeedbackAreNotBuffered) {
  NackResponderInterceptor r(1024);
  r.bind_local_stream(stream(SSRC));
  r.handle_write(tagged(rtp_packet(SSRC, 1)));
  drain_write(r);
  EXPECT_TRUE(resent(r, nack_for(SSRC, {{1, 0}})).empty());
  r.bind_local_stream(nack_stream(SSRC));
  r.handle_write(tagged(rtp_packet(SSRC, 2)));
  drain_write(r);
  r.unbind_local_stream(nack_stream(SSRC));
  EXPECT_TRUE(resent(r, nack_for(SSRC, {{2, 0}})).empty());
}

}  // namespace
}  // namespace peerlink::interceptor::test
