// Cost per packet of the interceptor chains: writing and reading one video-sized RTP
// packet through the default voice chain and the stream-sending chain, beside a chain of
// ChainEnd alone and an RTP parse of the same packet, measured in the same run. Each
// benchmark also counts the allocations the chain makes per packet after a warm-up; the
// packet's own copy is made outside the count.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <peerlink/interceptor/cc/bandwidth_estimator.hpp>
#include <peerlink/interceptor/cc/interceptor.hpp>
#include <peerlink/interceptor/chain.hpp>
#include <peerlink/interceptor/defaults.hpp>
#include <peerlink/interceptor/log.hpp>
#include <peerlink/interceptor/nack/responder.hpp>
#include <peerlink/interceptor/pacing/sender.hpp>
#include <peerlink/interceptor/registry.hpp>
#include <peerlink/interceptor/twcc/receiver.hpp>
#include <peerlink/interceptor/twcc/sender.hpp>
#include <peerlink/proto/rtp_extensions.hpp>

namespace {
bool g_counting = false;
std::uint64_t g_allocations = 0;
}  // namespace

// g++ takes the replacements' malloc and free for a mismatch with new and delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

namespace pi = peerlink::interceptor;
namespace proto = peerlink::proto;
using namespace std::chrono_literals;

constexpr std::uint32_t SSRC = 0x11223344;
constexpr std::uint8_t MID_ID = 1;
constexpr std::uint8_t TWCC_ID = 3;
constexpr std::size_t WARM_UP = 20'000;

proto::rtp::Packet video_packet() {
  proto::rtp::Packet p;
  p.header.payload_type = 102;
  p.header.ssrc = SSRC;
  const std::vector<std::uint8_t> mid = {'0'};
  (void)p.header.set_extension(MID_ID, mid);
  (void)proto::rtp::set_transport_cc(p.header, TWCC_ID, 0);
  p.payload = proto::SharedBytes(std::vector<std::uint8_t>(1180, 0x5a));
  return p;
}

pi::StreamInfo video_stream() {
  pi::StreamInfo info;
  info.ssrc = SSRC;
  info.payload_type = 102;
  info.clock_rate = 90000;
  info.mime_type = "video/H264";
  info.header_extensions = {{std::string(proto::rtp::SDES_MID_URI), MID_ID},
                            {std::string(proto::rtp::TRANSPORT_CC_URI), TWCC_ID}};
  info.rtcp_feedback = {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
  return info;
}

class Engine final : public pi::MediaEngine {
 public:
  pi::Result<void> register_feedback(const pi::RtcpFeedback&, pi::CodecKind) override { return {}; }
  pi::Result<void> register_header_extension(std::string_view, pi::CodecKind) override {
    return {};
  }
};

// The client's own stages pass packets on; these stand in for them.
template <int N>
class Pass final : public pi::QueuedInterceptor {
 public:
  static std::string type_name() {
    return N == 0 ? "zarnu_client::voice::rtcp::LossTap"
                  : (N == 1 ? "zarnu_client::stream::pli::PliForwarder"
                            : "zarnu_client::stream::nackgate::NackGate");
  }
  pi::Result<void> handle_read(pi::TaggedPacket p) override {
    read_queue_.push_back(std::move(p));
    return {};
  }
  pi::Result<void> handle_write(pi::TaggedPacket p) override {
    write_queue_.push_back(std::move(p));
    return {};
  }
};

pi::Chain chain_end_only() {
  return pi::Chain::build(pi::Registry{});
}

pi::Chain voice_chain() {
  Engine engine;
  auto reg = pi::add_default_stages(pi::Registry{}, engine);
  reg->add(pi::InterceptorOrder::custom(14000), std::make_unique<Pass<0>>());
  return pi::Chain::build(std::move(*reg));
}

pi::Chain stream_sending_chain() {
  Engine engine;
  pi::Registry reg;
  reg.add(pi::InterceptorOrder::CongestionControl(),
          std::make_unique<pi::cc::CongestionControlInterceptor<pi::cc::BandwidthEstimator>>(
              pi::cc::BandwidthEstimator(24e6, 1.5e6, 60e6), proto::Duration::from_secs(2)));
  reg.add(pi::InterceptorOrder::Pacer(), std::make_unique<pi::pacing::PacerInterceptor>(
                                             pi::pacing::PacerConfig{std::nullopt, 1e9, 4096}));
  reg.add(pi::InterceptorOrder::TwccSender(), std::make_unique<pi::twcc::TwccSenderInterceptor>(0));
  reg.add(pi::InterceptorOrder::TwccReceiver(),
          std::make_unique<pi::twcc::TwccReceiverInterceptor>(
              pi::twcc::TwccReceiverSettings{proto::Duration::from_millis(100)}));
  reg.add(pi::InterceptorOrder::custom(14000), std::make_unique<Pass<1>>());
  reg.add(pi::InterceptorOrder::custom(3500), std::make_unique<Pass<2>>());
  reg.add(pi::InterceptorOrder::NackResponder(),
          std::make_unique<pi::nack::NackResponderInterceptor>(4096));
  auto full = pi::add_default_stages(std::move(reg), engine);
  return pi::Chain::build(std::move(*full));
}

// One packet into the chain and out again, 100 us of virtual time apart (about 96 Mbit/s
// of 1,200-byte packets); timers run when due.
template <bool Write>
void pass_one(pi::Chain& chain, const proto::rtp::Packet& packet, std::uint64_t i) {
  const proto::Instant now = proto::Instant{} + 1000h + std::chrono::microseconds(100 * i);
  pi::TaggedPacket p{{}, packet, now, proto::default_transport_context()};
  p.rtp()->header.sequence_number = static_cast<std::uint16_t>(i);
  p.rtp()->header.timestamp = static_cast<std::uint32_t>(i / 4 * 3000);
  g_counting = true;
  if constexpr (Write) {
    chain.handle_write(std::move(p));
    if (auto t = chain.poll_timeout(); t && *t <= now) (void)chain.handle_timeout(now);
    while (auto out = chain.poll_write()) benchmark::DoNotOptimize(out);
  } else {
    chain.handle_read(std::move(p));
    if (auto t = chain.poll_timeout(); t && *t <= now) (void)chain.handle_timeout(now);
    while (auto out = chain.poll_read()) benchmark::DoNotOptimize(out);
    while (auto out = chain.poll_write()) benchmark::DoNotOptimize(out);  // reports, NACKs
  }
  g_counting = false;
}

void per_packet(benchmark::State& state, std::uint64_t allocations) {
  state.counters["per_packet"] = benchmark::Counter(
      1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_packet"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

template <bool Write>
void run_chain(benchmark::State& state, pi::Chain (*make)()) {
  pi::Chain chain = make();
  const auto info = video_stream();
  chain.bind_local_stream(info);
  chain.bind_remote_stream(info);
  const auto packet = video_packet();
  std::uint64_t i = 0;
  for (; i < WARM_UP; ++i) pass_one<Write>(chain, packet, i);
  g_allocations = 0;
  for (auto _ : state) pass_one<Write>(chain, packet, i++);
  per_packet(state, g_allocations);
}

void BM_RtpParse(benchmark::State& state) {
  const auto bytes = *video_packet().marshal();
  g_allocations = 0;
  for (auto _ : state) {
    g_counting = true;
    auto p = proto::rtp::Packet::parse(bytes);
    benchmark::DoNotOptimize(p);
    g_counting = false;
  }
  per_packet(state, g_allocations);
}
BENCHMARK(BM_RtpParse);

void BM_ChainEndWrite(benchmark::State& s) {
  run_chain<true>(s, chain_end_only);
}
void BM_ChainEndRead(benchmark::State& s) {
  run_chain<false>(s, chain_end_only);
}
void BM_VoiceChainWrite(benchmark::State& s) {
  run_chain<true>(s, voice_chain);
}
void BM_VoiceChainRead(benchmark::State& s) {
  run_chain<false>(s, voice_chain);
}
void BM_StreamSendingChainWrite(benchmark::State& s) {
  run_chain<true>(s, stream_sending_chain);
}
void BM_StreamSendingChainRead(benchmark::State& s) {
  run_chain<false>(s, stream_sending_chain);
}
BENCHMARK(BM_ChainEndWrite);
BENCHMARK(BM_ChainEndRead);
BENCHMARK(BM_VoiceChainWrite);
BENCHMARK(BM_VoiceChainRead);
BENCHMARK(BM_StreamSendingChainWrite);
BENCHMARK(BM_StreamSendingChainRead);

// The console output, then each chain's time per packet over both references.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      ns_[run.benchmark_name()] = run.GetAdjustedRealTime();
      allocs_[run.benchmark_name()] = run.counters.at("allocs_per_packet").value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double parse = ns_["BM_RtpParse"];
    std::printf("\n%-28s %10s %12s %12s %14s\n", "chain", "ns/packet", "x RTP parse", "x ChainEnd",
                "allocs/packet");
    for (const char* dir : {"Write", "Read"}) {
      const double end = ns_[std::string("BM_ChainEnd") + dir];
      for (const char* chain : {"ChainEnd", "VoiceChain", "StreamSendingChain"}) {
        const std::string name = std::string("BM_") + chain + dir;
        std::printf("%-28s %10.1f %12.2f %12.2f %14.2f\n", (std::string(chain) + " " + dir).c_str(),
                    ns_[name], ns_[name] / parse, ns_[name] / end, allocs_[name]);
      }
    }
    std::printf("%-28s %10.1f %12s %12s %14.2f\n", "RTP parse (reference)", parse, "1.00", "",
                allocs_["BM_RtpParse"]);
  }

 private:
  std::map<std::string, double> ns_;
  std::map<std::string, double> allocs_;
};

}  // namespace

int main(int argc, char** argv) {
  // The stream-sending link's registry warns of its replaced positions on every build.
  pi::log::set_sink([](pi::log::Level, std::string_view, std::string_view) {},
                    pi::log::Level::Error);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
