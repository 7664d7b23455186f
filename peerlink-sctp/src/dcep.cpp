#include <peerlink/sctp/dcep.hpp>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace peerlink::sctp::dcep {

namespace {

bool known_type(std::uint8_t t) {
  switch (t) {
    case 0x00:
    case 0x80:
    case 0x01:
    case 0x81:
    case 0x02:
    case 0x82:
      return true;
    default:
      return false;
  }
}

std::uint16_t clamp16(std::uint32_t v) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 0xffff));
}

}  // namespace

std::optional<std::uint16_t> Open::max_retransmits() const {
  if ((static_cast<std::uint8_t>(channel_type) & 0x7f) != 0x01) return std::nullopt;
  return clamp16(reliability_parameter);
}

std::optional<std::uint16_t> Open::max_packet_life_time() const {
  if ((static_cast<std::uint8_t>(channel_type) & 0x7f) != 0x02) return std::nullopt;
  return clamp16(reliability_parameter);
}

Result<Message> decode(std::span<const std::uint8_t> b) {
  if (b.empty()) return fail(ErrorKind::DcepMalformed, "empty");
  if (b[0] == MESSAGE_ACK) {
    if (b.size() != 1) return fail(ErrorKind::DcepMalformed, "ack with a body");
    return Ack{};
  }
  if (b[0] != MESSAGE_OPEN) return fail(ErrorKind::DcepMalformed, fmt::format("type {}", b[0]));
  if (b.size() < 12) return fail(ErrorKind::DcepMalformed, "short open");
  if (!known_type(b[1]))
    return fail(ErrorKind::DcepMalformed, fmt::format("channel type {}", b[1]));
  Open o;
  o.channel_type = static_cast<ChannelType>(b[1]);
  o.priority = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
  o.reliability_parameter =
      std::uint32_t{b[4]} << 24 | std::uint32_t{b[5]} << 16 | std::uint32_t{b[6]} << 8 | b[7];
  const std::size_t label_len = static_cast<std::size_t>(b[8] << 8 | b[9]);
  const std::size_t protocol_len = static_cast<std::size_t>(b[10] << 8 | b[11]);
  if (b.size() != 12 + label_len + protocol_len) {
    return fail(ErrorKind::DcepMalformed, "lengths do not match the message");
  }
  o.label.assign(b.begin() + 12, b.begin() + 12 + static_cast<std::ptrdiff_t>(label_len));
  o.protocol.assign(b.begin() + 12 + static_cast<std::ptrdiff_t>(label_len), b.end());
  return o;
}

std::vector<std::uint8_t> encode(const Message& message) {
  if (std::holds_alternative<Ack>(message)) return {MESSAGE_ACK};
  const auto& o = std::get<Open>(message);
  const std::size_t label_len = std::min<std::size_t>(o.label.size(), 0xffff);
  const std::size_t protocol_len = std::min<std::size_t>(o.protocol.size(), 0xffff);
  std::vector<std::uint8_t> out{MESSAGE_OPEN,
                                static_cast<std::uint8_t>(o.channel_type),
                                static_cast<std::uint8_t>(o.priority >> 8),
                                static_cast<std::uint8_t>(o.priority),
                                static_cast<std::uint8_t>(o.reliability_parameter >> 24),
                                static_cast<std::uint8_t>(o.reliability_parameter >> 16),
                                static_cast<std::uint8_t>(o.reliability_parameter >> 8),
                                static_cast<std::uint8_t>(o.reliability_parameter),
                                static_cast<std::uint8_t>(label_len >> 8),
                                static_cast<std::uint8_t>(label_len),
                                static_cast<std::uint8_t>(protocol_len >> 8),
                                static_cast<std::uint8_t>(protocol_len)};
  out.insert(out.end(), o.label.begin(), o.label.begin() + static_cast<std::ptrdiff_t>(label_len));
  out.insert(out.end(), o.protocol.begin(),
             o.protocol.begin() + static_cast<std::ptrdiff_t>(protocol_len));
  return out;
}

}  // namespace peerlink::sctp::dcep
