// Reading and writing a typical offer (voice, video and a data channel in one BUNDLE,
// with candidates, extmaps, feedback and ssrc lines).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <peerlink/proto/sdp.hpp>

#include "../peerlink-proto/tests/sdp_samples.hpp"

namespace {

namespace sdp = peerlink::proto::sdp;

const std::string& offer() {
  static const std::string text =
      peerlink::proto::test::sdp_samples::crlf(peerlink::proto::test::sdp_samples::OFFER);
  return text;
}

void BM_SdpParseOffer(benchmark::State& state) {
  const std::string& text = offer();
  for (auto _ : state) {
    auto d = sdp::SessionDescription::parse(text);
    if (!d) {
      state.SkipWithError(d.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SdpParseOffer);

void BM_SdpWriteOffer(benchmark::State& state) {
  const auto d = sdp::SessionDescription::parse(offer());
  if (!d) {
    state.SkipWithError(d.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto text = d->to_string();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * offer().size()));
}
BENCHMARK(BM_SdpWriteOffer);

// What the peer connection reads after a parse: codecs and candidates of every section.
void BM_SdpOfferViews(benchmark::State& state) {
  const auto d = sdp::SessionDescription::parse(offer());
  if (!d) {
    state.SkipWithError(d.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& m : d->media) n += m.codecs().size() + m.candidates().size();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_SdpOfferViews);

}  // namespace
