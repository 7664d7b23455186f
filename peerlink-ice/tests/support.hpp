// Shared helpers of the ICE tests: virtual instants, a log capture, a crypto provider
// with a chosen tie-breaker, candidates and hand-made STUN messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <peerlink/proto/mdns.hpp>

#include <peerlink/ice/agent.hpp>
#include <peerlink/ice/candidate.hpp>
#include <peerlink/ice/log.hpp>
#include <peerlink/proto/crypto.hpp>
#include <peerlink/proto/stun.hpp>
#include <peerlink/proto/stun_attributes.hpp>

namespace peerlink::ice::test {

using namespace std::chrono_literals;
using proto::Duration;
using proto::Instant;

// A virtual epoch far from the clock's zero.
inline Instant t0() {
  return Instant{} + std::chrono::hours(1000);
}
inline Instant at(std::chrono::nanoseconds since_t0) {
  return t0() + since_t0;
}

// Every log line written while it lives, as "LEVEL target: message".
class LogCapture {
 public:
  explicit LogCapture(log::Level max = log::Level::Trace) {
    std::lock_guard lock(mutex());
    lines().clear();
    log::set_sink(&sink, max);
  }
  ~LogCapture() { log::set_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> all() const {
    std::lock_guard lock(mutex());
    return lines();
  }
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : all()) n += line.find(text) != std::string::npos;
    return n;
  }
  bool contains(std::string_view text) const { return count(text) > 0; }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void sink(log::Level level, std::string_view target, std::string_view message) {
    static constexpr const char* NAMES[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    std::lock_guard lock(mutex());
    lines().push_back(std::string(NAMES[static_cast<int>(level)]) + " " + std::string(target) +
                      ": " + std::string(message));
  }
};

// The first 8 random bytes (the tie-breaker) are chosen; the rest come from OpenSSL.
class TiebreakerProvider final : public proto::CryptoProvider {
 public:
  explicit TiebreakerProvider(std::uint64_t tiebreaker) : tiebreaker_(tiebreaker) {}
  proto::Result<void> fill_random(std::span<std::uint8_t> out) const override {
    if (!given_ && out.size() == 8) {
      given_ = true;
      for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(tiebreaker_ >> (56 - 8 * i));
      return {};
    }
    return inner_->fill_random(out);
  }
  proto::Result<std::array<std::uint8_t, 20>> hmac_sha1(
      std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) const override {
    return inner_->hmac_sha1(key, data);
  }
  proto::Result<std::array<std::uint8_t, 16>> md5(
      std::span<const std::uint8_t> data) const override {
    return inner_->md5(data);
  }

 private:
  std::uint64_t tiebreaker_;
  mutable bool given_ = false;
  std::shared_ptr<const proto::CryptoProvider> inner_ = proto::default_crypto_provider();
};

inline SocketAddr addr(std::string_view text) {
  return SocketAddr::parse(text).value();
}

inline Candidate host(std::string_view ip, std::uint16_t port, std::string network = "udp") {
  CandidateParams p;
  p.network = std::move(network);
  p.address = std::string(ip);
  p.port = port;
  return candidate::new_candidate_host(p).value();
}

inline Candidate with_related(CandidateType type, std::string_view ip, std::uint16_t port,
                              std::string_view rel_ip = "", std::uint16_t rel_port = 0) {
  CandidateParams p;
  p.network = "udp";
  p.address = std::string(ip);
  p.port = port;
  p.rel_addr = std::string(rel_ip);
  p.rel_port = rel_port;
  switch (type) {
    case CandidateType::ServerReflexive:
      return candidate::new_candidate_server_reflexive(p).value();
    case CandidateType::PeerReflexive:
      return candidate::new_candidate_peer_reflexive(p).value();
    default:
      return candidate::new_candidate_relay(p).value();
  }
}

// Parameters with a network and an address, changed by `edit`.
template <class F>
CandidateParams params(std::string network, std::string address, F edit) {
  CandidateParams p;
  p.network = std::move(network);
  p.address = std::move(address);
  edit(p);
  return p;
}

inline std::shared_ptr<IceAgentConfig> config() {
  return std::make_shared<IceAgentConfig>();
}

// The timings every engine of the program uses.
inline std::shared_ptr<IceAgentConfig> engine_config(Duration relay_wait = Duration::from_secs(4)) {
  auto c = config();
  c->check_period = Duration::from_millis(50);
  c->disconnect_timeout = Duration::from_secs(2);
  c->keepalive_period = Duration::from_millis(500);
  c->host_acceptance_wait = Duration{};
  c->srflx_acceptance_wait = Duration::from_millis(100);
  c->prflx_acceptance_wait = Duration::from_millis(100);
  c->relay_acceptance_wait = relay_wait;
  c->binding_request_limit = 28;
  return c;
}

inline IceAgent make_agent(std::shared_ptr<IceAgentConfig> c = config(),
                           std::uint64_t tiebreaker = 1, Instant now = t0()) {
  return IceAgent::create(now, std::move(c), std::make_shared<TiebreakerProvider>(tiebreaker))
      .value();
}

inline proto::TaggedDatagram datagram(Instant now, const SocketAddr& local, const SocketAddr& peer,
                                      std::span<const std::uint8_t> bytes) {
  return {now, {local, peer, proto::TransportProtocol::Udp, {}}, {bytes.begin(), bytes.end()}};
}

// A request the remote side sends: USERNAME "<our ufrag>:<their ufrag>", a role attribute,
// PRIORITY, optionally USE-CANDIDATE, MESSAGE-INTEGRITY with our password, FINGERPRINT.
struct RequestSpec {
  std::string username{};
  std::string key{};
  std::optional<bool> controlling{};  // none: no role attribute
  std::uint64_t tiebreaker = 0;
  bool use_candidate = false;
  std::uint32_t priority = 1862270975;
  proto::stun::MessageClass message_class = proto::stun::MessageClass::Request;
};

inline proto::stun::Message build(const RequestSpec& s) {
  namespace stun = proto::stun;
  stun::Message m(stun::MessageType{stun::method::BINDING, s.message_class},
                  stun::new_transaction_id().value());
  EXPECT_TRUE(stun::add_text(m, stun::attr::USERNAME, s.username));
  if (s.use_candidate) {
    EXPECT_TRUE(stun::add_flag(m, stun::attr::USE_CANDIDATE));
  }
  if (s.controlling) {
    EXPECT_TRUE(
        stun::add_u64(m, *s.controlling ? stun::attr::ICE_CONTROLLING : stun::attr::ICE_CONTROLLED,
                      s.tiebreaker));
  }
  EXPECT_TRUE(stun::add_u32(m, stun::attr::PRIORITY, s.priority));
  EXPECT_TRUE(m.add_message_integrity(stun::short_term_key(s.key)));
  EXPECT_TRUE(m.add_fingerprint());
  return m;
}

inline std::vector<proto::TaggedDatagram> drain(IceAgent& agent) {
  std::vector<proto::TaggedDatagram> out;
  while (auto d = agent.poll_transmit()) out.push_back(std::move(*d));
  return out;
}

inline std::vector<TimedEvent> events(IceAgent& agent) {
  std::vector<TimedEvent> out;
  while (auto e = agent.poll_event()) out.push_back(std::move(*e));
  return out;
}

inline proto::stun::Message decode(const proto::TaggedDatagram& d) {
  return proto::stun::Message::decode(d.message).value();
}

}  // namespace peerlink::ice::test
