// STUN messages (RFC 8489): header, attribute list, MESSAGE-INTEGRITY and FINGERPRINT.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <peerlink/proto/error.hpp>

namespace peerlink::proto {
class CryptoProvider;
}  // namespace peerlink::proto

namespace peerlink::proto::stun {

inline constexpr std::uint32_t MAGIC_COOKIE = 0x2112A442;
inline constexpr std::size_t HEADER_SIZE = 20;
inline constexpr std::size_t ATTRIBUTE_HEADER_SIZE = 4;
// The 16-bit length field bounds the attribute part of a message.
inline constexpr std::size_t MAX_BODY_SIZE = 0xFFFC;

namespace method {
inline constexpr std::uint16_t BINDING = 0x001;
inline constexpr std::uint16_t ALLOCATE = 0x003;
inline constexpr std::uint16_t REFRESH = 0x004;
inline constexpr std::uint16_t SEND = 0x006;
inline constexpr std::uint16_t DATA = 0x007;
inline constexpr std::uint16_t CREATE_PERMISSION = 0x008;
inline constexpr std::uint16_t CHANNEL_BIND = 0x009;
}  // namespace method

enum class MessageClass : std::uint8_t {
  Request = 0,
  Indication = 1,
  SuccessResponse = 2,
  ErrorResponse = 3,
};

struct MessageType {
  std::uint16_t method = method::BINDING;  // 12 bits
  MessageClass message_class = MessageClass::Request;

  // The 14-bit wire value with the class bits interleaved into the method bits.
  std::uint16_t value() const;
  static MessageType from_value(std::uint16_t value);
  // "Binding request", "Allocate error response", "0x00b indication".
  std::string to_string() const;

  bool operator==(const MessageType&) const = default;
};

using TransactionId = std::array<std::uint8_t, 12>;

// 96 bits from the OpenSSL CSPRNG.
Result<TransactionId> new_transaction_id();

// At least a header long, with the magic cookie in bytes 4 to 7.
bool is_stun_message(std::span<const std::uint8_t> bytes);

// One attribute of a message: its type and where its value lies in Message::bytes().
struct Attribute {
  std::uint16_t type = 0;
  std::size_t offset = 0;  // of the value, from the start of the message
  std::size_t length = 0;  // of the value, without padding
};

// MESSAGE-INTEGRITY key: the password bytes (short-term) or MD5 of user:realm:password.
using IntegrityKey = std::vector<std::uint8_t>;
IntegrityKey short_term_key(std::string_view password);
Result<IntegrityKey> long_term_key(std::string_view username, std::string_view realm,
                                   std::string_view password);

// A STUN message held in its encoded form. Built by appending attributes in wire order,
// or decoded from received bytes.
class Message {
 public:
  // A message with no attributes.
  Message(MessageType type, const TransactionId& transaction_id);

  // Refuses anything malformed: a short or inconsistent header, a length that does not
  // match the bytes, an attribute or its padding running past the end. Padding bytes
  // may hold any value. Attributes after MESSAGE-INTEGRITY other than FINGERPRINT, and
  // all attributes after FINGERPRINT, are skipped (RFC 8489 section 14.5).
  static Result<Message> decode(std::span<const std::uint8_t> bytes);

  MessageType type() const;
  TransactionId transaction_id() const;
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  const std::vector<Attribute>& attributes() const { return attributes_; }

  // The value of the first attribute of this type.
  std::span<const std::uint8_t> value(const Attribute& attribute) const;
  Result<std::span<const std::uint8_t>> get(std::uint16_t type) const;
  bool contains(std::uint16_t type) const;

  // Appends one attribute with zero padding; ErrMessageTooLong when it does not fit.
  Result<void> add(std::uint16_t type, std::span<const std::uint8_t> value);
  // Appends MESSAGE-INTEGRITY (HMAC-SHA1 over the message so far).
  Result<void> add_message_integrity(std::span<const std::uint8_t> key);
  // The same with the HMAC of `crypto`.
  Result<void> add_message_integrity(std::span<const std::uint8_t> key,
                                     const CryptoProvider& crypto);
  // Appends FINGERPRINT (CRC-32 over the message so far, XOR 0x5354554e).
  Result<void> add_fingerprint();

  // ErrAttributeNotFound, ErrAttributeSizeInvalid or ErrIntegrityMismatch on failure.
  Result<void> check_message_integrity(std::span<const std::uint8_t> key) const;
  Result<void> check_message_integrity(std::span<const std::uint8_t> key,
                                       const CryptoProvider& crypto) const;
  // ErrAttributeNotFound, ErrAttributeSizeInvalid or ErrFingerprintMismatch on failure.
  Result<void> check_fingerprint() const;

  // "Binding request l=8 attrs=1 id=b7e7a701bc34d686fa87dfae".
  std::string to_string() const;

 private:
  Message() = default;
  void set_length(std::size_t body_length);

  std::vector<std::uint8_t> bytes_;
  std::vector<Attribute> attributes_;
};

}  // namespace peerlink::proto::stun
