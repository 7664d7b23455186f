// One Opus RTP packet written to a connected core until its SRTP datagram is out
// (sender checks, the default interceptor chain, marshal, protect), in ns per packet,
// beside the reference: SRTP protect alone of the same packet under the profile the
// two cores negotiated. Ratio = BM_CoreWriteRtp / BM_SrtpProtectReference.
#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <stdexcept>
#include <vector>

#include <peerlink/interceptor/defaults.hpp>
#include <peerlink/peer_connection/core.hpp>

namespace {

namespace pc = peerlink::peer_connection;
namespace proto = peerlink::proto;
using namespace std::chrono_literals;

constexpr std::uint32_t SSRC = 1111;
constexpr std::size_t PAYLOAD = 160;

pc::Core make_core(proto::Instant now) {
  pc::CoreConfig config;
  if (!config.media_engine.register_codec(
          {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111}))
    throw std::runtime_error("codec");
  auto registry = peerlink::interceptor::add_default_stages({}, config.media_engine);
  if (!registry) throw std::runtime_error("stages");
  config.interceptors = std::move(*registry);
  auto core = pc::Core::create(std::move(config), now);
  if (!core) throw std::runtime_error(core.error().message());
  return std::move(*core);
}

peerlink::ice::Candidate host(const char* ip, std::uint16_t port) {
  peerlink::ice::CandidateParams p;
  p.network = "udp";
  p.address = ip;
  p.port = port;
  return peerlink::ice::candidate::new_candidate_host(p).value();
}

struct Pair {
  proto::Instant now = proto::Instant{} + std::chrono::hours(1000);
  pc::Core a = make_core(now);
  pc::Core b = make_core(now);
  std::size_t index = 0;

  Pair() {
    index = a.add_track({"voice", "mic", pc::CodecKind::Audio, SSRC}).value();
    auto offer = a.create_offer().value();
    if (!a.set_local_description(offer, now)) throw std::runtime_error("local offer");
    if (!b.set_remote_description(pc::RTCSessionDescription::offer(offer.sdp).value(), now))
      throw std::runtime_error("remote offer");
    auto answer = b.create_answer().value();
    if (!b.set_local_description(answer, now)) throw std::runtime_error("local answer");
    if (!a.set_remote_description(pc::RTCSessionDescription::answer(answer.sdp).value(), now))
      throw std::runtime_error("remote answer");
    (void)a.add_local_candidate(host("10.0.0.1", 5000));
    (void)b.add_local_candidate(host("10.0.0.2", 6000));
    const auto end = now + 3s;
    while (now < end) {
      pump();
      std::optional<proto::Instant> next = a.poll_timeout();
      if (auto t = b.poll_timeout(); t && (!next || *t < *next)) next = t;
      now = std::max(now + 1ms, next.value_or(end));
      a.handle_timeout(now);
      b.handle_timeout(now);
    }
    if (a.connection_state() != pc::RTCPeerConnectionState::Connected)
      throw std::runtime_error("not connected");
  }

  void pump() {
    for (int round = 0; round < 8; ++round) {
      for (auto* from : {&a, &b}) {
        auto* to = from == &a ? &b : &a;
        while (auto e = from->poll_event())
          if (auto* ev = std::get_if<pc::PeerConnectionEvent>(&*e))
            if (auto* c = std::get_if<pc::OnIceCandidate>(ev); c && c->candidate)
              (void)to->add_remote_candidate(c->candidate->marshal());
        while (auto d = from->poll_transmit()) {
          std::swap(d->transport.local_addr, d->transport.peer_addr);
          d->now = now;
          to->handle_read(std::move(*d));
        }
      }
    }
  }
};

proto::rtp::Packet opus(std::uint16_t seq, const proto::SharedBytes& payload) {
  proto::rtp::Packet p;
  p.header.payload_type = 111;
  p.header.sequence_number = seq;
  p.header.timestamp = 960u * seq;
  p.header.ssrc = SSRC;
  p.payload = payload;
  return p;
}

void BM_CoreWriteRtp(benchmark::State& state) {
  Pair pair;
  const proto::SharedBytes payload(std::vector<std::uint8_t>(PAYLOAD, 0x5a));
  std::uint16_t seq = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (!pair.a.write_rtp(pair.index, opus(seq++, payload), pair.now))
      throw std::runtime_error("write");
    auto d = pair.a.poll_transmit();
    if (!d) throw std::runtime_error("no datagram");
    bytes = d->message.size();
    benchmark::DoNotOptimize(d->message.data());
  }
  state.SetLabel(std::string(peerlink::srtp::profile_name(*pair.a.srtp_profile())) + ", " +
                 std::to_string(bytes) + " B datagram");
}
BENCHMARK(BM_CoreWriteRtp);

void BM_SrtpProtectReference(benchmark::State& state) {
  Pair pair;  // only for the negotiated profile
  const auto profile = *pair.a.srtp_profile();
  std::vector<std::uint8_t> key(
      peerlink::srtp::key_length(profile) + peerlink::srtp::salt_length(profile), 0x42);
  const peerlink::srtp::MasterKey master{profile, peerlink::srtp::SecretBytes(key)};
  auto tx = peerlink::srtp::Session::create(master, master).value();
  const proto::SharedBytes payload(std::vector<std::uint8_t>(PAYLOAD, 0x5a));
  std::uint16_t seq = 0;
  std::vector<std::uint8_t> packet;
  for (auto _ : state) {
    packet.clear();
    if (!opus(seq++, payload).marshal_to(packet) || !tx.protect_rtp(packet))
      throw std::runtime_error("protect");
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetLabel(std::string(peerlink::srtp::profile_name(profile)));
}
BENCHMARK(BM_SrtpProtectReference);

}  // namespace
