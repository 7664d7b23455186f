// One ICE connectivity check as the agent sends and answers it: a Binding request with
// USERNAME, PRIORITY, ICE-CONTROLLING and USE-CANDIDATE, MESSAGE-INTEGRITY and
// FINGERPRINT built, then decoded and verified, in ns per packet.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include <peerlink/proto/stun.hpp>
#include <peerlink/proto/stun_attributes.hpp>

namespace {

namespace stun = peerlink::proto::stun;

const stun::TransactionId ID = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                                0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

const stun::IntegrityKey& key() {
  static const stun::IntegrityKey k = stun::short_term_key("VOkJxbRl1RmTxUk/WvJxBt");
  return k;
}

stun::Message binding_request() {
  stun::Message m({stun::method::BINDING, stun::MessageClass::Request}, ID);
  (void)stun::add_text(m, stun::attr::USERNAME, "Xk2p:h6vY");
  (void)stun::add_u32(m, stun::attr::PRIORITY, 1853824767);
  (void)stun::add_u64(m, stun::attr::ICE_CONTROLLING, 0x932ff9b151263b36);
  (void)stun::add_flag(m, stun::attr::USE_CANDIDATE);
  (void)m.add_message_integrity(key());
  (void)m.add_fingerprint();
  return m;
}

void BM_StunBuildBindingRequest(benchmark::State& state) {
  for (auto _ : state) {
    auto m = binding_request();
    benchmark::DoNotOptimize(m.bytes().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StunBuildBindingRequest);

void BM_StunParseAndVerify(benchmark::State& state) {
  const auto m = binding_request();
  const std::vector<std::uint8_t> packet(m.bytes().begin(), m.bytes().end());
  for (auto _ : state) {
    auto decoded = stun::Message::decode(packet);
    if (!decoded || !decoded->check_fingerprint() || !decoded->check_message_integrity(key()) ||
        !stun::get_text(*decoded, stun::attr::USERNAME)) {
      state.SkipWithError("binding request did not verify");
      break;
    }
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(BM_StunParseAndVerify);

}  // namespace
