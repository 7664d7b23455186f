// Typed STUN attributes (RFC 8489, RFC 8445) over stun::Message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <peerlink/proto/address.hpp>
#include <peerlink/proto/error.hpp>
#include <peerlink/proto/stun.hpp>

namespace peerlink::proto::stun {

namespace attr {
inline constexpr std::uint16_t MAPPED_ADDRESS = 0x0001;
inline constexpr std::uint16_t USERNAME = 0x0006;
inline constexpr std::uint16_t MESSAGE_INTEGRITY = 0x0008;
inline constexpr std::uint16_t ERROR_CODE = 0x0009;
inline constexpr std::uint16_t UNKNOWN_ATTRIBUTES = 0x000A;
inline constexpr std::uint16_t REALM = 0x0014;
inline constexpr std::uint16_t NONCE = 0x0015;
inline constexpr std::uint16_t XOR_MAPPED_ADDRESS = 0x0020;
inline constexpr std::uint16_t PRIORITY = 0x0024;
inline constexpr std::uint16_t USE_CANDIDATE = 0x0025;
inline constexpr std::uint16_t SOFTWARE = 0x8022;
inline constexpr std::uint16_t FINGERPRINT = 0x8028;
inline constexpr std::uint16_t ICE_CONTROLLED = 0x8029;
inline constexpr std::uint16_t ICE_CONTROLLING = 0x802A;
}  // namespace attr

// Types below 0x8000 must be understood by the receiver (RFC 8489 section 14).
inline bool is_comprehension_required(std::uint16_t type) {
  return type < 0x8000;
}

// Text attributes (USERNAME, REALM, NONCE, SOFTWARE, ...): UTF-8, bounded by the RFC 8489
// maxima (USERNAME 513 bytes; REALM, NONCE, SOFTWARE 763 bytes) on both sides.
Result<void> add_text(Message& message, std::uint16_t type, std::string_view text);
// ErrAttributeNotFound, ErrAttributeSizeInvalid, or Utf8 for bytes that are not UTF-8.
Result<std::string> get_text(const Message& message, std::uint16_t type);

// Fixed-size integers, big-endian (PRIORITY: 32 bits; ICE-CONTROLLED/CONTROLLING: 64 bits).
// A value of another size is ErrAttributeSizeInvalid.
Result<void> add_u32(Message& message, std::uint16_t type, std::uint32_t value);
Result<std::uint32_t> get_u32(const Message& message, std::uint16_t type);
Result<void> add_u64(Message& message, std::uint16_t type, std::uint64_t value);
Result<std::uint64_t> get_u64(const Message& message, std::uint16_t type);
// An attribute without a value (USE-CANDIDATE).
Result<void> add_flag(Message& message, std::uint16_t type);

// MAPPED-ADDRESS layout: reserved byte, family, port, address.
Result<void> add_address(Message& message, std::uint16_t type, const TransportAddress& address);
Result<TransportAddress> get_address(const Message& message, std::uint16_t type);
// The XOR form (XOR-MAPPED-ADDRESS, XOR-PEER-ADDRESS, XOR-RELAYED-ADDRESS): port XOR the
// cookie's high half, address XOR the cookie (IPv4) or the cookie and transaction id (IPv6).
Result<void> add_xor_address(Message& message, std::uint16_t type, const TransportAddress& address);
Result<TransportAddress> get_xor_address(const Message& message, std::uint16_t type);

struct ErrorCode {
  std::uint16_t code = 0;  // 300..699
  std::string reason;

  // The code with its RFC reason phrase ("Role Conflict" for 487).
  static ErrorCode standard(std::uint16_t code);
  // "487: Role Conflict".
  std::string to_string() const;
  bool operator==(const ErrorCode&) const = default;
};
// The RFC 8489 / RFC 8656 / RFC 8445 reason phrase of a code, empty when it has none.
std::string_view standard_reason(std::uint16_t code);

// ErrInvalidErrorCode for a code outside 300..699; the reason is bounded to 763 bytes.
Result<void> add_error_code(Message& message, const ErrorCode& error);
Result<ErrorCode> get_error_code(const Message& message);

Result<void> add_unknown_attributes(Message& message, const std::vector<std::uint16_t>& types);
Result<std::vector<std::uint16_t>> get_unknown_attributes(const Message& message);

}  // namespace peerlink::proto::stun
