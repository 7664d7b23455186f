// Fuzzes the STUN decoder: every attribute reader and both checks (integrity with a fixed
// short-term key) on whatever decodes, and the ChannelData framing. Never a crash; a
// decoded message rebuilt from its attributes decodes to the same attribute list.
#include <cstdint>
#include <cstdlib>
#include <span>

#include <peerlink/proto/channel_data.hpp>
#include <peerlink/proto/stun.hpp>
#include <peerlink/proto/stun_attributes.hpp>
#include <peerlink/proto/turn.hpp>

namespace stun = peerlink::proto::stun;
namespace turn = peerlink::proto::turn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)turn::is_channel_data(bytes);
  (void)turn::decode_channel_data(bytes);

  auto m = stun::Message::decode(bytes);
  if (!m) return 0;
  static const stun::IntegrityKey KEY = stun::short_term_key("VOkJxbRl1RmTxUk/WvJxBt");
  (void)m->check_message_integrity(KEY);
  (void)m->check_fingerprint();
  (void)m->to_string();
  (void)m->type().to_string();
  for (const auto& a : m->attributes()) {
    if (a.offset + a.length > m->bytes().size()) std::abort();
    (void)stun::get_text(*m, a.type);
    (void)stun::get_u32(*m, a.type);
    (void)stun::get_u64(*m, a.type);
    (void)stun::get_address(*m, a.type);
    (void)stun::get_xor_address(*m, a.type);
  }
  (void)stun::get_error_code(*m);
  (void)stun::get_unknown_attributes(*m);
  (void)turn::get_channel_number(*m);
  (void)turn::get_lifetime(*m);
  (void)turn::get_data(*m);
  (void)turn::get_requested_transport(*m);

  // Rebuilt with zero padding, the same attributes come back.
  stun::Message rebuilt(m->type(), m->transaction_id());
  for (const auto& a : m->attributes()) {
    if (!rebuilt.add(a.type, m->value(a))) std::abort();
  }
  auto again = stun::Message::decode(rebuilt.bytes());
  if (!again || again->attributes().size() != m->attributes().size()) std::abort();
  for (std::size_t i = 0; i < m->attributes().size(); ++i) {
    const auto x = m->value(m->attributes()[i]);
    const auto y = again->value(again->attributes()[i]);
    if (!std::equal(x.begin(), x.end(), y.begin(), y.end())) std::abort();
  }
  return 0;
}
