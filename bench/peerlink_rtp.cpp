// RTP and RTCP codec costs per packet: parsing a video-sized RTP packet, looking up its
// transport-wide number, and writing a transport-wide feedback packet.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include <peerlink/proto/rtcp.hpp>
#include <peerlink/proto/rtp.hpp>
#include <peerlink/proto/rtp_extensions.hpp>

namespace {

namespace rtp = peerlink::proto::rtp;
namespace rtcp = peerlink::proto::rtcp;

constexpr std::uint8_t MID_ID = 1;
constexpr std::uint8_t TWCC_ID = 3;

// "per_packet" reads as time per packet.
void per_packet(benchmark::State& state, double packets_per_iteration) {
  state.counters["per_packet"] =
      benchmark::Counter(packets_per_iteration, benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
}

std::vector<std::uint8_t> video_packet() {
  rtp::Packet p;
  p.header.marker = true;
  p.header.payload_type = 102;
  p.header.sequence_number = 4242;
  p.header.timestamp = 90000;
  p.header.ssrc = 0x11223344;
  const std::vector<std::uint8_t> mid = {'0'};
  (void)p.header.set_extension(MID_ID, mid);
  (void)rtp::set_transport_cc(p.header, TWCC_ID, 777);
  p.payload = peerlink::proto::SharedBytes(std::vector<std::uint8_t>(1180, 0x5a));
  return *p.marshal();
}

void BM_RtpParse(benchmark::State& state) {
  const auto bytes = video_packet();
  for (auto _ : state) {
    auto p = rtp::Packet::parse(bytes);
    benchmark::DoNotOptimize(p);
  }
  per_packet(state, 1);
}
BENCHMARK(BM_RtpParse);

void BM_RtpParseShared(benchmark::State& state) {
  const peerlink::proto::SharedBytes bytes(video_packet());
  for (auto _ : state) {
    auto p = rtp::Packet::parse(bytes);
    benchmark::DoNotOptimize(p);
  }
  per_packet(state, 1);
}
BENCHMARK(BM_RtpParseShared);

void BM_RtpExtensionLookup(benchmark::State& state) {
  const auto packet = rtp::Packet::parse(video_packet());
  for (auto _ : state) {
    auto n = rtp::get_transport_cc(packet->header, TWCC_ID);
    benchmark::DoNotOptimize(n);
  }
  per_packet(state, 1);
}
BENCHMARK(BM_RtpExtensionLookup);

// Feedback for range(0) packets with every tenth one lost: vector chunks where symbols
// mix, small deltas of 1 ms.
rtcp::TransportLayerCc feedback(std::size_t packets) {
  rtcp::TransportLayerCc cc{.sender_ssrc = 1,
                            .media_ssrc = 2,
                            .base_sequence_number = 100,
                            .packet_status_count = static_cast<std::uint16_t>(packets),
                            .reference_time = 1234,
                            .fb_pkt_count = 7,
                            .packet_chunks = {},
                            .recv_deltas = {}};
  rtcp::StatusVectorChunk chunk{false, {}};
  for (std::size_t i = 0; i < packets; ++i) {
    const auto s =
        i % 10 == 9 ? rtcp::PacketStatus::NotReceived : rtcp::PacketStatus::ReceivedSmallDelta;
    chunk.symbols.push_back(s);
    if (s == rtcp::PacketStatus::ReceivedSmallDelta) cc.recv_deltas.push_back({s, 1000});
    if (chunk.symbols.size() == rtcp::ONE_BIT_VECTOR_SYMBOLS) {
      cc.packet_chunks.push_back(chunk);
      chunk.symbols.clear();
    }
  }
  if (!chunk.symbols.empty()) cc.packet_chunks.push_back(chunk);
  return cc;
}

void BM_TwccFeedbackBuild(benchmark::State& state) {
  const auto packets = static_cast<std::size_t>(state.range(0));
  const auto cc = feedback(packets);
  std::vector<std::uint8_t> out;
  out.reserve(4096);
  for (auto _ : state) {
    out.clear();
    auto ok = cc.marshal_to(out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  per_packet(state, static_cast<double>(packets));
}
BENCHMARK(BM_TwccFeedbackBuild)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
