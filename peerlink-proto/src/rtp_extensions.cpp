/*
 * Moves a 16-bit transport-wide sequence number in and out of an RTP header extension, high byte
 * first when written. The get and set functions wrap the encoder and decoder around a Header.
 */
#include <peerlink/proto/rtp_extensions.hpp>

#include "bytes.hpp"

namespace peerlink::proto::rtp {

std::array<std::uint8_t, TRANSPORT_CC_SIZE> encode_transport_cc(std::uint16_t sequence) {
  return {static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence)};
}

Result<std::uint16_t> decode_transport_cc(std::span<const std::uint8_t> payload) {
  if (payload.size() < TRANSPORT_CC_SIZE) {
    return fail(ErrorKind::ErrUnexpectedEof, "transport-wide sequence number");
  }
  return detail::read_u16(payload, 0);
}

// Id 0, an absent extension and a payload under two bytes all give nullopt, so callers cannot tell
// them apart.
std::optional<std::uint16_t> get_transport_cc(const Header& header, std::uint8_t id) {
  if (id == 0) return std::nullopt;
  const auto payload = header.get_extension(id);
  if (!payload) return std::nullopt;
  auto sequence = decode_transport_cc(*payload);
  if (!sequence) return std::nullopt;
  return *sequence;
}

Result<void> set_transport_cc(Header& header, std::uint8_t id, std::uint16_t sequence) {
  const auto bytes = encode_transport_cc(sequence);
  return header.set_extension(id, bytes);
}

}  // namespace peerlink::proto::rtp
