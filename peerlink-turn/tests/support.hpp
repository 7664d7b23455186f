// Shared helpers of the TURN client tests: virtual instants, a log capture, a crypto
// provider with chosen transaction ids, and a scripted server that answers the client's
// requests by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <peerlink/proto/channel_data.hpp>
#include <peerlink/proto/crypto.hpp>
#include <peerlink/proto/stun.hpp>
#include <peerlink/proto/stun_attributes.hpp>
#include <peerlink/proto/turn.hpp>
#include <peerlink/turn/client.hpp>
#include <peerlink/turn/log.hpp>

namespace peerlink::turn::test {

using namespace std::chrono_literals;
namespace stun = proto::stun;
using proto::ErrorKind;
using proto::Instant;

// A virtual epoch far from the clock's zero.
inline Instant t0() {
  return Instant{} + std::chrono::hours(1000);
}
inline Instant at(std::chrono::nanoseconds since_t0) {
  return t0() + since_t0;
}

inline SocketAddr addr(std::string_view text) {
  return SocketAddr::parse(text).value();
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

// Random bytes come from a queue of chosen transaction ids first, then from OpenSSL; MD5
// can be made to fail.
class ScriptedCrypto final : public proto::CryptoProvider {
 public:
  mutable std::deque<TransactionId> ids;
  bool fail_md5 = false;

  proto::Result<void> fill_random(std::span<std::uint8_t> out) const override {
    if (out.size() == 12 && !ids.empty()) {
      std::copy(ids.front().begin(), ids.front().end(), out.begin());
      ids.pop_front();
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
    if (fail_md5) return proto::fail(ErrorKind::Crypto, "md5 refused");
    return inner_->md5(data);
  }

 private:
  std::shared_ptr<const proto::CryptoProvider> inner_ = proto::default_crypto_provider();
};

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

inline stun::Message decode(const TaggedDatagram& d) {
  return stun::Message::decode(d.message).value();
}

inline std::vector<std::uint16_t> attribute_types(const stun::Message& m) {
  std::vector<std::uint16_t> out;
  for (const auto& a : m.attributes()) out.push_back(a.type);
  return out;
}

inline SocketAddr xor_address(const stun::Message& m, std::uint16_t type) {
  return addr(stun::get_xor_address(m, type).value().to_string());
}

// Every XOR-PEER-ADDRESS of a message, in order.
inline std::vector<SocketAddr> peer_addresses(const stun::Message& m) {
  std::vector<SocketAddr> out;
  for (const auto& a : m.attributes()) {
    if (a.type != proto::turn::attr::XOR_PEER_ADDRESS) continue;
    stun::Message one(m.type(), m.transaction_id());
    EXPECT_TRUE(one.add(a.type, m.value(a)));
    out.push_back(xor_address(one, a.type));
  }
  return out;
}

// One client before a scripted server: a local socket, the server, a relayed address and
// a peer behind it, with the server's realm, nonce and the long-term key.
struct Scripted {
  SocketAddr local = addr("10.0.0.2:50000");
  SocketAddr server = addr("192.0.2.10:3478");
  SocketAddr relayed = addr("192.0.2.10:49152");
  SocketAddr peer = addr("198.51.100.7:6000");
  std::string username = "zarnu";
  std::string password = "secret";
  std::string realm = "zarnu.test";
  std::string nonce = "nonce-1";
  std::shared_ptr<ScriptedCrypto> crypto = std::make_shared<ScriptedCrypto>();
  std::optional<TurnClient> client;

  explicit Scripted(std::function<void(TurnClientConfig&)> edit = {}) {
    TurnClientConfig c;
    c.stun_server = server.to_string();
    c.turn_server = server.to_string();
    c.username = username;
    c.password = Credential(password);
    c.local_addr = local;
    if (edit) edit(c);
    client.emplace(TurnClient::create(std::move(c), crypto).value());
  }

  TurnClient& operator*() { return *client; }
  TurnClient* operator->() { return &*client; }

  stun::IntegrityKey key(std::string_view user = {}, std::string_view pass = {}) const {
    return stun::long_term_key(user.empty() ? username : user, realm,
                               pass.empty() ? password : pass)
        .value();
  }

  std::vector<TaggedDatagram> drain() {
    std::vector<TaggedDatagram> out;
    while (auto d = client->poll_transmit()) out.push_back(std::move(*d));
    return out;
  }
  std::vector<TurnEvent> events() {
    std::vector<TurnEvent> out;
    while (auto e = client->poll_event()) out.push_back(std::move(*e));
    return out;
  }
  // The one datagram queued, which must be there.
  TaggedDatagram one() {
    auto sent = drain();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? TaggedDatagram{} : sent.front();
  }

  TaggedDatagram datagram(Instant now, std::span<const std::uint8_t> bytes,
                          std::optional<SocketAddr> from = {}) const {
    return {now,
            {local, from.value_or(server), proto::TransportProtocol::Udp, {}},
            {bytes.begin(), bytes.end()}};
  }

  struct Answer {
    stun::MessageClass message_class = stun::MessageClass::SuccessResponse;
    std::optional<std::uint16_t> error = std::nullopt;
    std::function<void(stun::Message&)> attributes = {};
    // none: signed with the user's key; an empty key: unsigned.
    std::optional<stun::IntegrityKey> key = std::nullopt;
    std::optional<std::uint16_t> method = std::nullopt;  // default: the request's
  };

  // An answer to `request` with its transaction id.
  stun::Message answer(const TaggedDatagram& request, const Answer& a) const {
    const auto r = decode(request);
    stun::Message m({a.method.value_or(r.type().method), a.message_class}, r.transaction_id());
    if (a.error) {
      EXPECT_TRUE(stun::add_error_code(m, stun::ErrorCode::standard(*a.error)));
    }
    if (a.attributes) a.attributes(m);
    const auto k = a.key.value_or(key());
    if (!k.empty()) {
      EXPECT_TRUE(m.add_message_integrity(k));
    }
    EXPECT_TRUE(m.add_fingerprint());
    return m;
  }
  Result<void> reply(Instant now, const TaggedDatagram& request, const Answer& a,
                     std::optional<SocketAddr> from = {}) {
    return client->handle_read(datagram(now, answer(request, a).bytes(), from));
  }

  static std::function<void(stun::Message&)> with_nonce(std::string nonce) {
    return [nonce](stun::Message& m) { EXPECT_TRUE(stun::add_text(m, stun::attr::NONCE, nonce)); };
  }
  static std::function<void(stun::Message&)> with_lifetime(std::chrono::seconds lifetime) {
    return [lifetime](stun::Message& m) { EXPECT_TRUE(proto::turn::add_lifetime(m, lifetime)); };
  }

  // The 401 answer to the first Allocate.
  Result<void> challenge(Instant now, const TaggedDatagram& request) {
    return reply(now, request,
                 {stun::MessageClass::ErrorResponse, 401,
                  [this](stun::Message& m) {
                    EXPECT_TRUE(stun::add_text(m, stun::attr::REALM, realm));
                    EXPECT_TRUE(stun::add_text(m, stun::attr::NONCE, nonce));
                  },
                  stun::IntegrityKey{}});
  }
  Result<void> grant(Instant now, const TaggedDatagram& request,
                     std::chrono::seconds lifetime = 600s) {
    return reply(
        now, request,
        {stun::MessageClass::SuccessResponse, std::nullopt, [this, lifetime](stun::Message& m) {
           EXPECT_TRUE(stun::add_xor_address(m, proto::turn::attr::XOR_RELAYED_ADDRESS,
                                             to_transport(relayed)));
           EXPECT_TRUE(proto::turn::add_lifetime(m, lifetime));
           EXPECT_TRUE(
               stun::add_xor_address(m, stun::attr::XOR_MAPPED_ADDRESS, to_transport(local)));
         }});
  }

  // The whole allocation at `now`: both requests answered, the events drained.
  TransactionId allocate(Instant now = t0(), std::chrono::seconds lifetime = 600s) {
    const auto id = client->allocate(now).value();
    EXPECT_TRUE(challenge(now, one()));
    EXPECT_TRUE(grant(now, one(), lifetime));
    auto e = events();
    EXPECT_EQ(e.size(), 1u);
    EXPECT_TRUE(!e.empty() && e[0].get<TurnEvent::AllocateResponse>());
    return id;
  }

  // A granted permission for `p`.
  void permit(Instant now, const SocketAddr& p) {
    EXPECT_TRUE(TurnRelay::ensure_permission(*client, relayed, now, p).value());
    EXPECT_TRUE(reply(now, one(), {}));
    auto e = events();
    EXPECT_EQ(e.size(), 1u);
    EXPECT_TRUE(!e.empty() && e[0].get<TurnEvent::PermissionCreated>());
  }

  static proto::TransportAddress to_transport(const SocketAddr& a) {
    if (a.is_v4()) return proto::TransportAddress::v4(a.ip.to_v4().to_bytes(), a.port);
    return proto::TransportAddress::v6(a.ip.to_v6().to_bytes(), a.port);
  }
};

inline std::string error_text(const TurnEvent& e) {
  if (auto* x = e.get<TurnEvent::AllocateError>()) return x->error.message();
  if (auto* x = e.get<TurnEvent::PermissionFailed>()) return x->error.message();
  if (auto* x = e.get<TurnEvent::BindingError>()) return x->error.message();
  return {};
}

}  // namespace peerlink::turn::test
