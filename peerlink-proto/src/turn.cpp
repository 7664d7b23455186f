/*
 * Writes and reads the values of four TURN attributes on a STUN message. The add functions build
 * the value and hand it to the message; the get functions look the attribute up, pass a lookup
 * error on unchanged and check the size where the layout is fixed.
 */
#include <peerlink/proto/turn.hpp>

#include <peerlink/proto/stun_attributes.hpp>

#include "bytes.hpp"

namespace peerlink::proto::turn {

Result<void> add_channel_number(stun::Message& message, std::uint16_t number) {
  std::vector<std::uint8_t> value;
  detail::put_u16(value, number);
  // Two zero bytes fill the value to the four bytes the getter insists on: channel 0x4000 becomes
  // 40 00 00 00.
  detail::put_u16(value, 0);
  return message.add(attr::CHANNEL_NUMBER, value);
}

Result<std::uint16_t> get_channel_number(const stun::Message& message) {
  auto value = message.get(attr::CHANNEL_NUMBER);
  if (!value) return std::unexpected(value.error());
  // The size check makes the two-byte read at offset 0 valid; the last two bytes are ignored.
  if (value->size() != 4) return fail(ErrorKind::ErrAttributeSizeInvalid);
  return detail::read_u16(*value, 0);
}

Result<void> add_lifetime(stun::Message& message, std::chrono::seconds lifetime) {
  return stun::add_u32(message, attr::LIFETIME, static_cast<std::uint32_t>(lifetime.count()));
}

Result<std::chrono::seconds> get_lifetime(const stun::Message& message) {
  auto seconds = stun::get_u32(message, attr::LIFETIME);
  if (!seconds) return std::unexpected(seconds.error());
  return std::chrono::seconds(*seconds);
}

Result<void> add_data(stun::Message& message, std::span<const std::uint8_t> data) {
  return message.add(attr::DATA, data);
}

Result<std::vector<std::uint8_t>> get_data(const stun::Message& message) {
  auto value = message.get(attr::DATA);
  if (!value) return std::unexpected(value.error());
  // Copied into a vector, so the result does not depend on the message's lifetime.
  return std::vector<std::uint8_t>(value->begin(), value->end());
}

Result<void> add_requested_transport(stun::Message& message, std::uint8_t protocol) {
  // The protocol number is the first byte, followed by three zeros: 17 (UDP) becomes 11 00 00 00.
  const std::uint8_t value[] = {protocol, 0, 0, 0};
  return message.add(attr::REQUESTED_TRANSPORT, value);
}

Result<std::uint8_t> get_requested_transport(const stun::Message& message) {
  auto value = message.get(attr::REQUESTED_TRANSPORT);
  if (!value) return std::unexpected(value.error());
  if (value->size() != 4) return fail(ErrorKind::ErrAttributeSizeInvalid);
  return (*value)[0];
}

}  // namespace peerlink::proto::turn
