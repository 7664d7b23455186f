/*
 * Builds, parses and authenticates STUN messages, each held as one wire-format buffer plus a list
 * of attributes that refer to it by offset and length. A message starts as a bare header or comes
 * from decode, which checks the framing before it records attributes. Adding an attribute appends
 * to both buffer and list, then rewrites the header length. Integrity and fingerprint cover the
 * bytes before them, with the header length already counting them, so they are added last,
 * integrity before fingerprint.
 */
#include <peerlink/proto/stun.hpp>

#include <peerlink/proto/crypto.hpp>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "bytes.hpp"

namespace peerlink::proto::stun {

namespace {

using detail::padded;
using detail::read_u16;
using detail::read_u32;

constexpr std::uint16_t MESSAGE_INTEGRITY = 0x0008;
constexpr std::uint16_t FINGERPRINT = 0x8028;
constexpr std::size_t SHA1_SIZE = 20;
constexpr std::uint32_t FINGERPRINT_XOR = 0x5354554e;

// Each entry is the CRC of one byte value worked out bit by bit, least significant bit first, so
// crc32 needs one lookup per byte. For n = 128, seven shifts bring c down to 1, and the eighth
// step leaves 0xEDB88320.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr auto CRC_TABLE = make_crc_table();

// CRC-32 of ISO 3309 / ITU-T V.42, as FINGERPRINT uses it.
std::uint32_t crc32(std::span<const std::uint8_t> data) {
  // Starting from all ones makes leading zero bytes count; from zero they would leave c unchanged.
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : data) c = CRC_TABLE[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// The bytes before an attribute header at `attribute_start`, with the header's length
// field counting up to `body_end` (the end of the integrity or fingerprint attribute).
std::vector<std::uint8_t> prefix_with_length(std::span<const std::uint8_t> bytes,
                                             std::size_t attribute_start, std::size_t body_end) {
  // Edits a copy, since the check methods are const and the stored length also counts whatever
  // follows the attribute. With integrity as the first attribute, attribute_start is 20 and
  // body_end 44, so the length becomes 24. attribute_start must be at least HEADER_SIZE for bytes
  // 2 and 3 to exist.
  std::vector<std::uint8_t> prefix(bytes.begin(), bytes.begin() + attribute_start);
  const std::size_t length = body_end - HEADER_SIZE;
  prefix[2] = static_cast<std::uint8_t>(length >> 8);
  prefix[3] = static_cast<std::uint8_t>(length);
  return prefix;
}

// An empty result marks an unknown method, which MessageType::to_string then prints as hex.
std::string_view method_name(std::uint16_t m) {
  switch (m) {
    case method::BINDING:
      return "Binding";
    case method::ALLOCATE:
      return "Allocate";
    case method::REFRESH:
      return "Refresh";
    case method::SEND:
      return "Send";
    case method::DATA:
      return "Data";
    case method::CREATE_PERMISSION:
      return "CreatePermission";
    case method::CHANNEL_BIND:
      return "ChannelBind";
  }
  return {};
}

std::string_view class_name(MessageClass c) {
  switch (c) {
    case MessageClass::Request:
      return "request";
    case MessageClass::Indication:
      return "indication";
    case MessageClass::SuccessResponse:
      return "success response";
    case MessageClass::ErrorResponse:
      return "error response";
  }
  return {};
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0xF];
  }
  return out;
}

}  // namespace

// Weaves the two class bits into the twelve method bits: the low class bit goes to bit 4, the high
// one to bit 8, and the method bits move up around them. Method 3 with class value 2 gives 0x0103.
// Method bits above the twelfth are dropped.
std::uint16_t MessageType::value() const {
  const auto m = static_cast<std::uint16_t>(method & 0x0FFF);
  const auto c = static_cast<std::uint16_t>(message_class);
  return static_cast<std::uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) |
                                    ((c & 1) << 4) | ((c & 2) << 7));
}

// Reverses value(): 0x0113 gives method 3 and class value 3. The top two bits are ignored here;
// decode has already refused messages that set them.
MessageType MessageType::from_value(std::uint16_t v) {
  const auto m =
      static_cast<std::uint16_t>((v & 0x000F) | ((v >> 1) & 0x0070) | ((v >> 2) & 0x0F80));
  const auto c = static_cast<std::uint8_t>(((v >> 4) & 1) | ((v >> 7) & 2));
  return MessageType{m, static_cast<MessageClass>(c)};
}

std::string MessageType::to_string() const {
  std::string out;
  if (auto name = method_name(method); !name.empty()) {
    out = name;
  } else {
    static constexpr char DIGITS[] = "0123456789abcdef";
    out = "0x";
    // A method has twelve bits, so three hex digits are enough.
    for (int shift = 8; shift >= 0; shift -= 4) out += DIGITS[(method >> shift) & 0xF];
  }
  out += ' ';
  out += class_name(message_class);
  return out;
}

// A failed RAND_bytes becomes an error, so the zero-filled id never reaches a caller, where it
// would repeat and match the wrong responses.
Result<TransactionId> new_transaction_id() {
  TransactionId id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    return fail(ErrorKind::Crypto, "RAND_bytes");
  }
  return id;
}

// A quick test for telling STUN from other traffic. The size is checked first to keep the cookie
// read in bounds. Length and attributes are not looked at, so decode can still fail on a message
// that passes.
bool is_stun_message(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= HEADER_SIZE && read_u32(bytes, 4) == MAGIC_COOKIE;
}

IntegrityKey short_term_key(std::string_view password) {
  return IntegrityKey(password.begin(), password.end());
}

// The key is the 16-byte MD5 digest of the three parts joined by colons, so u, r and p hash as
// u:r:p. The bytes are hashed as given, without normalization, so both ends must supply identical
// strings.
Result<IntegrityKey> long_term_key(std::string_view username, std::string_view realm,
                                   std::string_view password) {
  std::string input;
  input.reserve(username.size() + realm.size() + password.size() + 2);
  input.append(username).append(":").append(realm).append(":").append(password);
  auto digest = default_crypto_provider()->md5(
      std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  if (!digest) return std::unexpected(digest.error());
  return IntegrityKey(digest->begin(), digest->end());
}

// Writes the header in wire order with a zero length, so the buffer is already a complete message
// without attributes. The 128 is initial capacity, not a limit.
Message::Message(MessageType type, const TransactionId& transaction_id) {
  bytes_.reserve(128);
  detail::put_u16(bytes_, type.value());
  detail::put_u16(bytes_, 0);
  detail::put_u32(bytes_, MAGIC_COOKIE);
  bytes_.insert(bytes_.end(), transaction_id.begin(), transaction_id.end());
}

// The input must hold exactly one message: missing bytes and trailing bytes both fail, with
// different errors, so a caller reading from a stream has to cut messages apart first.
Result<Message> Message::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < HEADER_SIZE) return fail(ErrorKind::ErrUnexpectedEof, "STUN header");
  if ((bytes[0] & 0xC0) != 0) return fail(ErrorKind::ErrStunHeaderBits);
  if (read_u32(bytes, 4) != MAGIC_COOKIE) return fail(ErrorKind::ErrBadMagicCookie);
  const std::size_t length = read_u16(bytes, 2);
  // Attributes are padded to four bytes, so any other length cannot be a whole number of them. The
  // loop below relies on this.
  if (length % 4 != 0) {
    return fail(ErrorKind::ErrBadPadding, "message length " + std::to_string(length));
  }
  const std::size_t end = HEADER_SIZE + length;
  if (end > bytes.size()) {
    return fail(ErrorKind::ErrUnexpectedEof, "header length " + std::to_string(length) + ", " +
                                                 std::to_string(bytes.size() - HEADER_SIZE) +
                                                 " bytes after the header");
  }
  if (end < bytes.size()) {
    return fail(ErrorKind::ErrBadMessageLength,
                std::to_string(bytes.size() - end) + " bytes after the message");
  }

  Message message;
  // The message owns a copy, so the offsets found while walking the input stay usable after the
  // caller's buffer is gone.
  message.bytes_.assign(bytes.begin(), bytes.end());
  bool after_integrity = false;
  bool after_fingerprint = false;
  std::size_t pos = HEADER_SIZE;
  while (pos < end) {
    // pos and end are multiples of 4 apart, so a whole attribute header is present, and a
    // value that fits has room for its padding.
    const std::uint16_t type = read_u16(bytes, pos);
    const std::size_t value_length = read_u16(bytes, pos + 2);
    const std::size_t value_start = pos + ATTRIBUTE_HEADER_SIZE;
    const std::size_t room = end - value_start;
    if (value_length > room) {
      return fail(ErrorKind::ErrAttributeOverflow, "attribute at offset " + std::to_string(pos) +
                                                       " has length " +
                                                       std::to_string(value_length));
    }
    // After integrity only a fingerprint is kept, and after a fingerprint nothing, because later
    // attributes are not covered by the integrity value. Skipped ones are still bounds-checked and
    // stay in the buffer, but get, contains and the check methods do not see them.
    const bool kept = !after_fingerprint && (!after_integrity || type == FINGERPRINT);
    if (kept) message.attributes_.push_back(Attribute{type, value_start, value_length});
    if (kept && type == MESSAGE_INTEGRITY) after_integrity = true;
    if (kept && type == FINGERPRINT) after_fingerprint = true;
    // The length field leaves out padding: a 5-byte value at offset 24 ends at 29, but the next
    // header is at 32.
    pos = value_start + padded(value_length);
  }
  return message;
}

MessageType Message::type() const {
  return MessageType::from_value(read_u16(bytes_, 0));
}

TransactionId Message::transaction_id() const {
  TransactionId id{};
  std::copy_n(bytes_.begin() + 8, id.size(), id.begin());
  return id;
}

// The view points into bytes_, so adding an attribute may reallocate the buffer and leave the view
// dangling. Finish reading, or copy, before adding.
std::span<const std::uint8_t> Message::value(const Attribute& attribute) const {
  return std::span(bytes_).subspan(attribute.offset, attribute.length);
}

// If a type is repeated, the first one wins. A missing attribute is an error, which keeps it
// distinct from one that is present but empty.
Result<std::span<const std::uint8_t>> Message::get(std::uint16_t type) const {
  for (const auto& a : attributes_) {
    if (a.type == type) return value(a);
  }
  return fail(ErrorKind::ErrAttributeNotFound);
}

bool Message::contains(std::uint16_t type) const {
  return std::any_of(attributes_.begin(), attributes_.end(),
                     [type](const Attribute& a) { return a.type == type; });
}

// Changes only the header field, not the buffer size. It stores 16 bits, so callers compare the
// size with MAX_BODY_SIZE first.
void Message::set_length(std::size_t body_length) {
  bytes_[2] = static_cast<std::uint8_t>(body_length >> 8);
  bytes_[3] = static_cast<std::uint8_t>(body_length);
}

// The attribute's own length is the unpadded size, while the message length includes the zero
// padding: a 5-byte value writes 5 but grows the message by 12, header included. A refused
// attribute leaves the message untouched.
Result<void> Message::add(std::uint16_t type, std::span<const std::uint8_t> value) {
  const std::size_t body = bytes_.size() - HEADER_SIZE;
  // Testing the raw size first keeps the sum from wrapping around on a huge value.
  if (value.size() > MAX_BODY_SIZE ||
      body + ATTRIBUTE_HEADER_SIZE + padded(value.size()) > MAX_BODY_SIZE) {
    return fail(ErrorKind::ErrMessageTooLong,
                "attribute of " + std::to_string(value.size()) + " bytes");
  }
  detail::put_u16(bytes_, type);
  detail::put_u16(bytes_, static_cast<std::uint16_t>(value.size()));
  const std::size_t value_start = bytes_.size();
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  bytes_.resize(value_start + padded(value.size()), 0);
  attributes_.push_back(Attribute{type, value_start, value.size()});
  set_length(bytes_.size() - HEADER_SIZE);
  return {};
}

Result<void> Message::add_message_integrity(std::span<const std::uint8_t> key) {
  return add_message_integrity(key, *default_crypto_provider());
}

// The header has to count the attribute before the HMAC is computed, although the attribute is not
// there yet. With a body of 8 bytes, the header says 32 while the HMAC runs over the 28 bytes
// present.
Result<void> Message::add_message_integrity(std::span<const std::uint8_t> key,
                                            const CryptoProvider& crypto) {
  const std::size_t body = bytes_.size() - HEADER_SIZE;
  const std::size_t with_attribute = body + ATTRIBUTE_HEADER_SIZE + SHA1_SIZE;
  if (with_attribute > MAX_BODY_SIZE) return fail(ErrorKind::ErrMessageTooLong);
  set_length(with_attribute);
  auto mac = crypto.hmac_sha1(key, bytes_);
  // Restored before the error test, so a failed HMAC leaves the message as it was; on success add
  // writes the larger length again.
  set_length(body);
  if (!mac) return std::unexpected(mac.error());
  return add(MESSAGE_INTEGRITY, *mac);
}

// Uses the same temporary length as the integrity value, here for 8 more bytes. It goes last,
// because decode drops whatever follows a fingerprint.
Result<void> Message::add_fingerprint() {
  const std::size_t body = bytes_.size() - HEADER_SIZE;
  const std::size_t with_attribute = body + ATTRIBUTE_HEADER_SIZE + 4;
  if (with_attribute > MAX_BODY_SIZE) return fail(ErrorKind::ErrMessageTooLong);
  set_length(with_attribute);
  const std::uint32_t value = crc32(bytes_) ^ FINGERPRINT_XOR;
  set_length(body);
  std::vector<std::uint8_t> encoded;
  detail::put_u32(encoded, value);
  return add(FINGERPRINT, encoded);
}

Result<void> Message::check_message_integrity(std::span<const std::uint8_t> key) const {
  return check_message_integrity(key, *default_crypto_provider());
}

// Rebuilds what the sender authenticated: the bytes before the attribute, with a length that ends
// at it, so a fingerprint added later does not disturb the result. A message without the attribute
// is an error, not a pass.
Result<void> Message::check_message_integrity(std::span<const std::uint8_t> key,
                                              const CryptoProvider& crypto) const {
  auto it = std::find_if(attributes_.begin(), attributes_.end(),
                         [](const Attribute& a) { return a.type == MESSAGE_INTEGRITY; });
  if (it == attributes_.end()) return fail(ErrorKind::ErrAttributeNotFound);
  if (it->length != SHA1_SIZE) return fail(ErrorKind::ErrAttributeSizeInvalid);
  // The stored offset points at the value, so the attribute header is subtracted to find where the
  // covered bytes end.
  const auto prefix =
      prefix_with_length(bytes_, it->offset - ATTRIBUTE_HEADER_SIZE, it->offset + SHA1_SIZE);
  auto mac = crypto.hmac_sha1(key, prefix);
  if (!mac) return std::unexpected(mac.error());
  // Compares in constant time, so timing does not show how many leading bytes matched.
  if (CRYPTO_memcmp(mac->data(), bytes_.data() + it->offset, SHA1_SIZE) != 0) {
    return fail(ErrorKind::ErrIntegrityMismatch);
  }
  return {};
}

// The CRC has no key: a match shows that the bytes are intact, not who sent them.
Result<void> Message::check_fingerprint() const {
  auto it = std::find_if(attributes_.begin(), attributes_.end(),
                         [](const Attribute& a) { return a.type == FINGERPRINT; });
  if (it == attributes_.end()) return fail(ErrorKind::ErrAttributeNotFound);
  if (it->length != 4) return fail(ErrorKind::ErrAttributeSizeInvalid);
  const auto prefix =
      prefix_with_length(bytes_, it->offset - ATTRIBUTE_HEADER_SIZE, it->offset + 4);
  if ((crc32(prefix) ^ FINGERPRINT_XOR) != read_u32(bytes_, it->offset)) {
    return fail(ErrorKind::ErrFingerprintMismatch);
  }
  return {};
}

// The length shown excludes the header, and the count excludes attributes that decode skipped.
std::string Message::to_string() const {
  return type().to_string() + " l=" + std::to_string(bytes_.size() - HEADER_SIZE) +
         " attrs=" + std::to_string(attributes_.size()) + " id=" + hex(transaction_id());
}

}  // namespace peerlink::proto::stun
