// Fuzzes IceAgent::handle_read with datagrams, deadlines between them. The crypto provider
// gives an all-zero HMAC, so inputs whose MESSAGE-INTEGRITY is twenty zero bytes pass
// authentication and reach the checks, role conflicts and selection. Never a crash; the
// agent's positions stay inside its lists and its remote candidates within their bound.
//
// Input: byte 0 chooses the role and the tie-breaker; then records of a byte choosing the
// local and peer address, a byte of milliseconds to wait, two bytes of length, the bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include <peerlink/ice/agent.hpp>
#include <peerlink/proto/crypto.hpp>

namespace ice = peerlink::ice;
namespace proto = peerlink::proto;

namespace {

class ZeroMacProvider final : public proto::CryptoProvider {
 public:
  explicit ZeroMacProvider(std::uint8_t seed) : seed_(seed) {}
  proto::Result<void> fill_random(std::span<std::uint8_t> out) const override {
    for (auto& b : out) b = static_cast<std::uint8_t>(seed_ + counter_++);
    return {};
  }
  proto::Result<std::array<std::uint8_t, 20>> hmac_sha1(
      std::span<const std::uint8_t>, std::span<const std::uint8_t>) const override {
    return std::array<std::uint8_t, 20>{};
  }
  proto::Result<std::array<std::uint8_t, 16>> md5(std::span<const std::uint8_t>) const override {
    return std::array<std::uint8_t, 16>{};
  }

 private:
  std::uint8_t seed_;
  mutable std::uint8_t counter_ = 0;
};

ice::Candidate must(proto::Result<ice::Candidate> c) {
  if (!c) std::abort();
  return *c;
}

ice::CandidateParams params(const char* address, std::uint16_t port) {
  ice::CandidateParams p;
  p.network = "udp";
  p.address = address;
  p.port = port;
  return p;
}

void check(const ice::IceAgent& a) {
  if (a.remote_candidates().size() > ice::MAX_REMOTE_CANDIDATES) std::abort();
  for (const auto& p : a.pairs()) {
    if (p.local >= a.local_candidates().size() || p.remote >= a.remote_candidates().size()) {
      std::abort();
    }
  }
  if (a.selected() && *a.selected() >= a.pairs().size()) std::abort();
  if (a.nominated() && *a.nominated() >= a.pairs().size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto config = std::make_shared<ice::IceAgentConfig>();
  config->ufrag = "lufrag";
  config->pwd = "local-password-0123";
  config->mdns_mode = ice::MdnsMode::Resolve;
  config->check_period = proto::Duration::from_millis(50);
  proto::Instant now = proto::Instant{} + std::chrono::hours(1);
  auto created = ice::IceAgent::create(now, config, std::make_shared<ZeroMacProvider>(data[0]));
  if (!created) std::abort();
  ice::IceAgent agent = std::move(*created);
  const proto::SocketAddr locals[] = {
      {boost::asio::ip::make_address("10.0.0.1"), 5000},
      {boost::asio::ip::make_address("203.0.113.1"), 5000},
      {boost::asio::ip::address_v4::any(), 5353},
  };
  const proto::SocketAddr peers[] = {
      {boost::asio::ip::make_address("10.0.0.2"), 6000},
      {boost::asio::ip::make_address("10.0.0.3"), 6001},
      {boost::asio::ip::make_address("10.0.0.2"), 5353},
      {boost::asio::ip::make_address("::1"), 9},
  };
  (void)agent.add_local_candidate(
      must(ice::candidate::new_candidate_host(params("10.0.0.1", 5000))));
  auto srflx = params("203.0.113.1", 5000);
  srflx.rel_addr = "10.0.0.1";
  srflx.rel_port = 5000;
  (void)agent.add_local_candidate(must(ice::candidate::new_candidate_server_reflexive(srflx)));
  if (!agent.start_connectivity_checks(now, data[0] & 1, "rufrag", "remote-password-0123")) {
    std::abort();
  }
  (void)agent.add_remote_candidate(
      must(ice::candidate::new_candidate_host(params("10.0.0.2", 6000))));
  (void)agent.add_remote_candidate(
      must(ice::candidate::new_candidate_host(params("peer.local", 7))));

  std::size_t at = 1;
  while (at + 4 <= size) {
    const std::uint8_t route = data[at];
    now += std::chrono::milliseconds(data[at + 1] * 4);
    const std::size_t length =
        std::min<std::size_t>((data[at + 2] << 8) | data[at + 3], size - at - 4);
    at += 4;
    proto::TaggedDatagram d{
        now,
        {locals[route % 3],
         peers[(route >> 2) % 4],
         (route & 0x40) ? proto::TransportProtocol::Tcp : proto::TransportProtocol::Udp,
         {}},
        {data + at, data + at + length}};
    at += length;
    (void)agent.handle_read(d);
    check(agent);
    (void)agent.handle_timeout(now);
    check(agent);
    while (agent.poll_transmit()) {
    }
    while (agent.poll_event()) {
    }
    (void)agent.get_candidate_pairs_stats(now);
  }
  (void)agent.close();
  if (agent.poll_timeout()) std::abort();  // no mDNS deadline and no checks after close
  return 0;
}
