/*
 * Translates typed values to and from the raw attribute bytes that Message stores: text, integers,
 * flags, addresses, error codes and lists of attribute types. The add functions build the value
 * and pass it to Message::add; the get functions fetch the first attribute of the type and check
 * its size and content before converting. Text limits and UTF-8 checks apply in both directions.
 * An XORed IPv6 address depends on the transaction id, so it can be read back only from a message
 * with the same id.
 */
#include <peerlink/proto/stun_attributes.hpp>

#include <algorithm>
#include <array>

#include "bytes.hpp"

namespace peerlink::proto::stun {

namespace {

using detail::read_u16;
using detail::read_u32;

constexpr std::size_t MAX_USERNAME = 513;
constexpr std::size_t MAX_TEXT = 763;  // 128 characters of up to 6 bytes (RFC 8489)

// Limits count bytes, not characters. Types without a limit of their own get the whole body size,
// and Message::add still refuses what does not fit beside the attributes already there.
std::size_t text_limit(std::uint16_t type) {
  switch (type) {
    case attr::USERNAME:
      return MAX_USERNAME;
    case attr::REALM:
    case attr::NONCE:
    case attr::SOFTWARE:
      return MAX_TEXT;
  }
  return MAX_BODY_SIZE;
}

std::string type_text(std::uint16_t type) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out = "attribute 0x";
  for (int shift = 12; shift >= 0; shift -= 4) out += DIGITS[(type >> shift) & 0xF];
  return out;
}

// Well-formed UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool is_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      cp = b & 0x07;
    } else {
      // These bytes cannot start a character: 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1
      // could only begin overlong forms, and 0xF5 upward would pass U+10FFFF.
      return false;
    }
    // A sequence cut off by the end of the input fails here, before the loop could read past it.
    if (s.size() - i - 1 < extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: for E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 80 decodes to 0, ED A0 80 to the
    // surrogate U+D800, and F4 90 80 80 to 0x110000. Two-byte forms need no overlong test, since
    // their lead byte starts at 0xC2.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Longer values are refused as well as shorter ones, so the integer readers can use fixed offsets.
// The returned view still points into the message.
Result<std::span<const std::uint8_t>> get_sized(const Message& message, std::uint16_t type,
                                                std::size_t size) {
  auto value = message.get(type);
  if (!value) return value;
  if (value->size() != size) return fail(ErrorKind::ErrAttributeSizeInvalid);
  return value;
}

// Port and address, XORed with the cookie (and the transaction id for IPv6) when asked.
Result<void> add_any_address(Message& message, std::uint16_t type, const TransportAddress& a,
                             bool xored) {
  // The value is a zero byte, the family, the port and the address. Masking works on copies, so
  // the caller's address does not change.
  std::vector<std::uint8_t> value{0, static_cast<std::uint8_t>(a.family)};
  std::uint16_t port = a.port;
  std::vector<std::uint8_t> ip(a.ip_bytes().begin(), a.ip_bytes().end());
  if (xored) {
    // The port takes the upper half of the cookie 0x2112A442: port 3478, or 0x0D96, is sent as
    // 0x2C84.
    port ^= static_cast<std::uint16_t>(MAGIC_COOKIE >> 16);
    // The cookie, then the transaction id: 16 bytes, as long as an IPv6 address.
    std::array<std::uint8_t, 16> mask{};
    for (std::size_t i = 0; i < 4; ++i)
      mask[i] = static_cast<std::uint8_t>(MAGIC_COOKIE >> (24 - 8 * i));
    const auto id = message.transaction_id();
    std::copy_n(id.begin(), std::min(id.size(), mask.size() - 4), mask.begin() + 4);
    for (std::size_t i = 0; i < ip.size() && i < mask.size(); ++i) ip[i] ^= mask[i];
  }
  detail::put_u16(value, port);
  value.insert(value.end(), ip.begin(), ip.end());
  return message.add(type, value);
}

Result<TransportAddress> get_any_address(const Message& message, std::uint16_t type, bool xored) {
  auto value = message.get(type);
  if (!value) return std::unexpected(value.error());
  const auto v = *value;
  // Family and port need four bytes; the exact total, 8 for IPv4 or 20 for IPv6, can be checked
  // only once the family is known. The first byte is ignored.
  if (v.size() < 4) return fail(ErrorKind::ErrAttributeSizeInvalid);
  TransportAddress a;
  std::size_t ip_size = 0;
  if (v[1] == static_cast<std::uint8_t>(TransportAddress::Family::V4)) {
    a.family = TransportAddress::Family::V4;
    ip_size = 4;
  } else if (v[1] == static_cast<std::uint8_t>(TransportAddress::Family::V6)) {
    a.family = TransportAddress::Family::V6;
    ip_size = 16;
  } else {
    return fail(ErrorKind::ErrBadAddressFamily,
                type_text(type) + " family " + std::to_string(v[1]));
  }
  if (v.size() != 4 + ip_size) return fail(ErrorKind::ErrAttributeSizeInvalid);
  a.port = read_u16(v, 2);
  std::copy_n(v.begin() + 4, ip_size, a.ip.begin());
  // XOR is its own inverse, so the mask used for writing also restores the port and address.
  if (xored) {
    a.port ^= static_cast<std::uint16_t>(MAGIC_COOKIE >> 16);
    std::vector<std::uint8_t> mask;
    detail::put_u32(mask, MAGIC_COOKIE);
    const auto id = message.transaction_id();
    mask.insert(mask.end(), id.begin(), id.end());
    for (std::size_t i = 0; i < ip_size; ++i) a.ip[i] ^= mask[i];
  }
  return a;
}

}  // namespace

// Both checks run before the message is touched, so refused text leaves it unchanged.
Result<void> add_text(Message& message, std::uint16_t type, std::string_view text) {
  const auto bytes = as_bytes(text);
  if (text.size() > text_limit(type)) return fail(ErrorKind::ErrAttributeSizeInvalid);
  if (!is_utf8(bytes)) return fail(ErrorKind::Utf8, type_text(type));
  return message.add(type, bytes);
}

// Returns a copy, so the string stays valid when the message changes or goes away.
Result<std::string> get_text(const Message& message, std::uint16_t type) {
  auto value = message.get(type);
  if (!value) return std::unexpected(value.error());
  if (value->size() > text_limit(type)) return fail(ErrorKind::ErrAttributeSizeInvalid);
  if (!is_utf8(*value)) return fail(ErrorKind::Utf8, type_text(type));
  return std::string(value->begin(), value->end());
}

Result<void> add_u32(Message& message, std::uint16_t type, std::uint32_t value) {
  std::vector<std::uint8_t> bytes;
  detail::put_u32(bytes, value);
  return message.add(type, bytes);
}

Result<std::uint32_t> get_u32(const Message& message, std::uint16_t type) {
  auto value = get_sized(message, type, 4);
  if (!value) return std::unexpected(value.error());
  return read_u32(*value, 0);
}

// The high half goes first to keep network byte order: 0x0000000100000002 is written as 00 00 00
// 01 00 00 00 02.
Result<void> add_u64(Message& message, std::uint16_t type, std::uint64_t value) {
  std::vector<std::uint8_t> bytes;
  detail::put_u32(bytes, static_cast<std::uint32_t>(value >> 32));
  detail::put_u32(bytes, static_cast<std::uint32_t>(value));
  return message.add(type, bytes);
}

Result<std::uint64_t> get_u64(const Message& message, std::uint16_t type) {
  auto value = get_sized(message, type, 8);
  if (!value) return std::unexpected(value.error());
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  return (std::uint64_t{read_u32(*value, 0)} << 32) | read_u32(*value, 4);
}

// Presence is the whole meaning, so the value is empty and Message::contains is enough to read it.
Result<void> add_flag(Message& message, std::uint16_t type) {
  return message.add(type, {});
}

Result<void> add_address(Message& message, std::uint16_t type, const TransportAddress& address) {
  return add_any_address(message, type, address, false);
}

Result<TransportAddress> get_address(const Message& message, std::uint16_t type) {
  return get_any_address(message, type, false);
}

// The XOR keeps NATs that rewrite addresses found in payloads from recognizing this one. It is not
// encryption, as the mask travels in the same message.
Result<void> add_xor_address(Message& message, std::uint16_t type,
                             const TransportAddress& address) {
  return add_any_address(message, type, address, true);
}

Result<TransportAddress> get_xor_address(const Message& message, std::uint16_t type) {
  return get_any_address(message, type, true);
}

// A code outside the table gives an empty text, not an error, so ErrorCode::standard(499) has no
// reason and prints as "499: ".
std::string_view standard_reason(std::uint16_t code) {
  switch (code) {
    case 300:
      return "Try Alternate";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthenticated";
    case 403:
      return "Forbidden";
    case 405:
      return "Mobility Forbidden";
    case 420:
      return "Unknown Attribute";
    case 437:
      return "Allocation Mismatch";
    case 438:
      return "Stale Nonce";
    case 440:
      return "Address Family not Supported";
    case 441:
      return "Wrong Credentials";
    case 442:
      return "Unsupported Transport Protocol";
    case 443:
      return "Peer Address Family Mismatch";
    case 486:
      return "Allocation Quota Reached";
    case 487:
      return "Role Conflict";
    case 500:
      return "Server Error";
    case 508:
      return "Insufficient Capacity";
  }
  return {};
}

ErrorCode ErrorCode::standard(std::uint16_t code) {
  return ErrorCode{code, std::string(standard_reason(code))};
}

std::string ErrorCode::to_string() const {
  return std::to_string(code) + ": " + reason;
}

// The code travels as its hundreds and the remainder in separate bytes: 438 becomes 4 and 38. The
// range check keeps the hundreds between 3 and 6, which fits the three bits the reader looks at.
Result<void> add_error_code(Message& message, const ErrorCode& error) {
  if (error.code < 300 || error.code > 699) {
    return fail(ErrorKind::ErrInvalidErrorCode, std::to_string(error.code));
  }
  const auto reason = as_bytes(error.reason);
  if (reason.size() > MAX_TEXT) {
    return fail(ErrorKind::ErrAttributeSizeInvalid);
  }
  if (!is_utf8(reason)) return fail(ErrorKind::Utf8, "ERROR-CODE reason");
  std::vector<std::uint8_t> value{0, 0, static_cast<std::uint8_t>(error.code / 100),
                                  static_cast<std::uint8_t>(error.code % 100)};
  value.insert(value.end(), reason.begin(), reason.end());
  return message.add(attr::ERROR_CODE, value);
}

Result<ErrorCode> get_error_code(const Message& message) {
  auto value = message.get(attr::ERROR_CODE);
  if (!value) return std::unexpected(value.error());
  const auto v = *value;
  // Four bytes are enough, since the reason may be empty.
  if (v.size() < 4 || v.size() > 4 + MAX_TEXT) {
    return fail(ErrorKind::ErrAttributeSizeInvalid);
  }
  // The class is in the low three bits; the bits above it and the first two bytes are ignored.
  const unsigned error_class = v[2] & 0x07;
  const unsigned number = v[3];
  // A number above 99 would spill into another class: class 4 with 120 would read as 520.
  if (error_class < 3 || error_class > 6 || number > 99) {
    return fail(ErrorKind::ErrInvalidErrorCode,
                "class " + std::to_string(error_class) + " number " + std::to_string(number));
  }
  const auto reason = v.subspan(4);
  if (!is_utf8(reason)) return fail(ErrorKind::Utf8, "ERROR-CODE reason");
  return ErrorCode{static_cast<std::uint16_t>(error_class * 100 + number),
                   std::string(reason.begin(), reason.end())};
}

// Three types take 6 bytes and are padded to 8, but the stored length stays 6, so the reader does
// not take the padding for a fourth type.
Result<void> add_unknown_attributes(Message& message, const std::vector<std::uint16_t>& types) {
  std::vector<std::uint8_t> value;
  for (auto t : types) detail::put_u16(value, t);
  return message.add(attr::UNKNOWN_ATTRIBUTES, value);
}

Result<std::vector<std::uint16_t>> get_unknown_attributes(const Message& message) {
  auto value = message.get(attr::UNKNOWN_ATTRIBUTES);
  if (!value) return std::unexpected(value.error());
  // With an odd size the last two-byte read would run past the value. An empty value passes and
  // gives an empty list.
  if (value->size() % 2 != 0) {
    return fail(ErrorKind::ErrAttributeSizeInvalid);
  }
  std::vector<std::uint16_t> types;
  for (std::size_t i = 0; i < value->size(); i += 2) types.push_back(read_u16(*value, i));
  return types;
}

}  // namespace peerlink::proto::stun
