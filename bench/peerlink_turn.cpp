// Relayed data on a bound TURN channel, per 1,200-byte packet: TurnRelay::send_to queuing
// ChannelData (taken with poll_transmit) beside the ChannelData framing alone, and
// TurnClient::handle_read of ChannelData (taken with poll_event) beside the ChannelData
// reader alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <peerlink/proto/channel_data.hpp>
#include <peerlink/proto/stun_attributes.hpp>
#include <peerlink/proto/turn.hpp>
#include <peerlink/turn/client.hpp>

namespace {

namespace proto = peerlink::proto;
namespace stun = peerlink::proto::stun;
namespace turn = peerlink::turn;

const proto::SocketAddr LOCAL{boost::asio::ip::make_address_v4("10.0.0.2"), 50000};
const proto::SocketAddr SERVER{boost::asio::ip::make_address_v4("192.0.2.10"), 3478};
const proto::SocketAddr RELAYED{boost::asio::ip::make_address_v4("192.0.2.10"), 49152};
const proto::SocketAddr PEER{boost::asio::ip::make_address_v4("198.51.100.7"), 6000};
const proto::Instant NOW = proto::Instant{} + std::chrono::hours(1000);

void must(bool ok) {
  if (!ok) std::abort();
}

const std::vector<std::uint8_t>& payload() {
  static const std::vector<std::uint8_t> p(1200, 0x5a);
  return p;
}

proto::TaggedDatagram from_server(std::span<const std::uint8_t> bytes) {
  return {NOW, {LOCAL, SERVER, proto::TransportProtocol::Udp, {}}, {bytes.begin(), bytes.end()}};
}

// A signed answer of `klass` to the last datagram the client queued.
template <class F>
void answer(turn::TurnClient& c, stun::MessageClass klass, F attributes, bool sign = true) {
  std::optional<proto::TaggedDatagram> last;
  while (auto d = c.poll_transmit()) {
    if (!proto::turn::is_channel_data(d->message) &&
        stun::Message::decode(d->message)->type().message_class == stun::MessageClass::Request) {
      last = std::move(*d);
    }
  }
  must(last.has_value());
  const auto request = stun::Message::decode(last->message).value();
  stun::Message m({request.type().method, klass}, request.transaction_id());
  attributes(m);
  if (sign) {
    must(m.add_message_integrity(stun::long_term_key("zarnu", "zarnu.test", "secret").value())
             .has_value());
  }
  must(m.add_fingerprint().has_value());
  must(c.handle_read(from_server(m.bytes())).has_value());
}

// A client whose allocation has a granted permission and a bound channel to PEER.
turn::TurnClient bound_client() {
  turn::TurnClientConfig config;
  config.turn_server = SERVER.to_string();
  config.username = "zarnu";
  config.password = turn::Credential("secret");
  config.local_addr = LOCAL;
  auto c = turn::TurnClient::create(config, nullptr).value();
  must(c.allocate(NOW).has_value());
  answer(
      c, stun::MessageClass::ErrorResponse,
      [](stun::Message& m) {
        must(stun::add_error_code(m, stun::ErrorCode::standard(401)).has_value());
        must(stun::add_text(m, stun::attr::REALM, "zarnu.test").has_value());
        must(stun::add_text(m, stun::attr::NONCE, "nonce").has_value());
      },
      false);
  answer(c, stun::MessageClass::SuccessResponse, [](stun::Message& m) {
    must(stun::add_xor_address(
             m, proto::turn::attr::XOR_RELAYED_ADDRESS,
             proto::TransportAddress::v4(RELAYED.ip.to_v4().to_bytes(), RELAYED.port))
             .has_value());
    must(proto::turn::add_lifetime(m, std::chrono::seconds(600)).has_value());
  });
  must(turn::TurnRelay::ensure_permission(c, RELAYED, NOW, PEER).has_value());
  answer(c, stun::MessageClass::SuccessResponse, [](stun::Message&) {});
  must(turn::TurnRelay::send_to(c, RELAYED, NOW, payload(), PEER).has_value());
  answer(c, stun::MessageClass::SuccessResponse, [](stun::Message&) {});
  while (c.poll_event()) {
  }
  return c;
}

void BM_ChannelDataFraming(benchmark::State& state) {
  for (auto _ : state) {
    auto frame = proto::turn::encode_channel_data(0x4000, payload());
    benchmark::DoNotOptimize(frame->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelDataFraming);

void BM_TurnSendToChannelData(benchmark::State& state) {
  auto client = bound_client();
  for (auto _ : state) {
    if (!turn::TurnRelay::send_to(client, RELAYED, NOW, payload(), PEER)) {
      state.SkipWithError("send_to failed");
      break;
    }
    auto out = client.poll_transmit();
    benchmark::DoNotOptimize(out->message.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("reference: BM_ChannelDataFraming");
}
BENCHMARK(BM_TurnSendToChannelData);

void BM_ChannelDataReading(benchmark::State& state) {
  const auto frame = proto::turn::encode_channel_data(0x4000, payload()).value();
  for (auto _ : state) {
    auto read = proto::turn::decode_channel_data(frame);
    benchmark::DoNotOptimize(read->data.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelDataReading);

void BM_TurnHandleReadChannelData(benchmark::State& state) {
  auto client = bound_client();
  const auto frame = proto::turn::encode_channel_data(0x4000, payload()).value();
  for (auto _ : state) {
    if (!client.handle_read(from_server(frame))) {
      state.SkipWithError("handle_read failed");
      break;
    }
    auto event = client.poll_event();
    benchmark::DoNotOptimize(event->get<turn::TurnEvent::PeerData>()->data.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("reference: BM_ChannelDataReading");
}
BENCHMARK(BM_TurnHandleReadChannelData);

}  // namespace
