// Fuzzes TurnClient::handle_read on a client with a live allocation, a granted permission,
// a bound channel and requests in flight. The crypto provider counts its random bytes and
// gives an all-zero HMAC, so transaction ids are predictable and inputs whose
// MESSAGE-INTEGRITY is twenty zero bytes pass authentication. Never a crash; every queued
// datagram leaves from the client's socket, and ChannelData always has a live binding.
//
// Input: records of a flags byte (bit 0: from the server, else another source; bit 1: a
// send to the peer afterwards), a byte of 10 ms steps to wait, two bytes of length, the
// bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include <peerlink/proto/channel_data.hpp>
#include <peerlink/proto/stun_attributes.hpp>
#include <peerlink/proto/turn.hpp>
#include <peerlink/turn/client.hpp>
#include <peerlink/turn/log.hpp>

namespace proto = peerlink::proto;
namespace stun = peerlink::proto::stun;
namespace turn = peerlink::turn;

namespace {

class CountingZeroMac final : public proto::CryptoProvider {
 public:
  proto::Result<void> fill_random(std::span<std::uint8_t> out) const override {
    for (auto& b : out) b = 0;
    if (!out.empty()) out[out.size() - 1] = counter_++;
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
  mutable std::uint8_t counter_ = 0;
};

const CountingZeroMac SIGNER;

const proto::SocketAddr LOCAL{boost::asio::ip::make_address_v4("10.0.0.2"), 50000};
const proto::SocketAddr SERVER{boost::asio::ip::make_address_v4("192.0.2.10"), 3478};
const proto::SocketAddr OTHER{boost::asio::ip::make_address_v4("192.0.2.11"), 3478};
const proto::SocketAddr RELAYED{boost::asio::ip::make_address_v4("192.0.2.10"), 49152};
const proto::SocketAddr PEER{boost::asio::ip::make_address_v4("198.51.100.7"), 6000};

proto::TransportAddress transport(const proto::SocketAddr& a) {
  return proto::TransportAddress::v4(a.ip.to_v4().to_bytes(), a.port);
}

void must(bool ok) {
  if (!ok) std::abort();
}

proto::TaggedDatagram datagram(proto::Instant now, std::span<const std::uint8_t> bytes,
                               const proto::SocketAddr& from) {
  return {now, {LOCAL, from, proto::TransportProtocol::Udp, {}}, {bytes.begin(), bytes.end()}};
}

// A signed answer of `klass` to the last datagram the client queued.
void answer(turn::TurnClient& c, proto::Instant now, stun::MessageClass klass,
            void (*attributes)(stun::Message&)) {
  std::optional<proto::TaggedDatagram> last;
  while (auto d = c.poll_transmit()) last = std::move(*d);
  must(last.has_value());
  const auto request = stun::Message::decode(last->message).value();
  stun::Message m({request.type().method, klass}, request.transaction_id());
  if (attributes) attributes(m);
  must(m.add_message_integrity(std::array<std::uint8_t, 20>{}, SIGNER).has_value());
  must(m.add_fingerprint().has_value());
  must(c.handle_read(datagram(now, m.bytes(), SERVER)).has_value());
}

turn::TurnClient make_client(proto::Instant now) {
  turn::TurnClientConfig config;
  config.turn_server = SERVER.to_string();
  config.stun_server = SERVER.to_string();
  config.username = "zarnu";
  config.password = turn::Credential("secret");
  config.local_addr = LOCAL;
  auto crypto = std::make_shared<CountingZeroMac>();
  auto c = turn::TurnClient::create(config, crypto).value();
  must(c.allocate(now).has_value());
  answer(c, now, stun::MessageClass::ErrorResponse, [](stun::Message& m) {
    must(stun::add_error_code(m, stun::ErrorCode::standard(401)).has_value());
    must(stun::add_text(m, stun::attr::REALM, "zarnu.test").has_value());
    must(stun::add_text(m, stun::attr::NONCE, "nonce").has_value());
  });
  answer(c, now, stun::MessageClass::SuccessResponse, [](stun::Message& m) {
    must(stun::add_xor_address(m, proto::turn::attr::XOR_RELAYED_ADDRESS, transport(RELAYED))
             .has_value());
    must(proto::turn::add_lifetime(m, std::chrono::seconds(600)).has_value());
  });
  must(turn::TurnRelay::ensure_permission(c, RELAYED, now, PEER).has_value());
  answer(c, now, stun::MessageClass::SuccessResponse, nullptr);
  const std::uint8_t payload[] = {1, 2, 3};
  must(turn::TurnRelay::send_to(c, RELAYED, now, payload, PEER).has_value());
  // The ChannelBind went out before the Send indication.
  std::vector<proto::TaggedDatagram> sent;
  while (auto d = c.poll_transmit()) sent.push_back(std::move(*d));
  must(sent.size() == 2);
  const auto bind = stun::Message::decode(sent[0].message).value();
  stun::Message ok({bind.type().method, stun::MessageClass::SuccessResponse},
                   bind.transaction_id());
  must(ok.add_message_integrity(std::array<std::uint8_t, 20>{}, SIGNER).has_value());
  must(ok.add_fingerprint().has_value());
  must(c.handle_read(datagram(now, ok.bytes(), SERVER)).has_value());
  // Requests left in flight for the input to answer.
  must(c.refresh_allocations(now).has_value());
  must(turn::TurnRelay::ensure_permission(c, RELAYED, now,
                                          {boost::asio::ip::make_address_v4("198.51.100.8"), 1})
           .has_value());
  must(c.allocate(now).has_value());
  while (c.poll_event()) {
  }
  return c;
}

void drain(turn::TurnClient& c) {
  while (auto d = c.poll_transmit()) {
    if (!(d->transport.local_addr == LOCAL)) std::abort();
    if (proto::turn::is_channel_data(d->message)) {
      const auto frame = proto::turn::decode_channel_data(d->message).value();
      if (!c.channel_bindings().find_by_number(frame.number)) std::abort();
    }
  }
  while (c.poll_event()) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Every line formatted, none written.
  static const bool quiet = [] {
    turn::log::set_sink([](turn::log::Level, std::string_view, std::string_view) {},
                        turn::log::Level::Trace);
    return true;
  }();
  (void)quiet;
  proto::Instant now = proto::Instant{} + std::chrono::hours(1000);
  auto client = make_client(now);
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 4) {
    const std::uint8_t flags = in[0];
    now += std::chrono::milliseconds(10 * in[1]);
    const std::size_t length = std::min<std::size_t>((in[2] << 8) | in[3], in.size() - 4);
    const auto bytes = in.subspan(4, length);
    in = in.subspan(4 + length);
    (void)client.handle_read(datagram(now, bytes, (flags & 1) ? SERVER : OTHER));
    if (flags & 2) {
      const std::uint8_t payload[] = {9, 9};
      (void)turn::TurnRelay::send_to(client, RELAYED, now, payload, PEER);
    }
    if (auto t = client.poll_timeout(); t && *t <= now) client.handle_timeout(now);
    drain(client);
  }
  return 0;
}
