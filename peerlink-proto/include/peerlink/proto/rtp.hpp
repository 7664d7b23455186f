// RTP packets (RFC 3550) with header extensions in the one-byte and two-byte forms
// (RFC 8285).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <peerlink/proto/error.hpp>
#include <peerlink/proto/shared_bytes.hpp>

namespace peerlink::proto::rtp {

inline constexpr std::uint8_t VERSION = 2;
inline constexpr std::size_t HEADER_SIZE = 12;
inline constexpr std::size_t MAX_CSRC_COUNT = 15;
inline constexpr std::uint16_t ONE_BYTE_PROFILE = 0xBEDE;
// 0x1000 to 0x100F: the low four bits are application bits.
inline constexpr std::uint16_t TWO_BYTE_PROFILE = 0x1000;
inline constexpr std::uint8_t ONE_BYTE_MAX_ID = 14;
inline constexpr std::size_t ONE_BYTE_MAX_LENGTH = 16;
inline constexpr std::size_t TWO_BYTE_MAX_LENGTH = 255;

bool is_one_byte_profile(std::uint16_t profile);
bool is_two_byte_profile(std::uint16_t profile);

// One header-extension element. Under a profile other than the two RFC 8285 forms the
// whole extension block is one element with id 0.
struct Extension {
  std::uint8_t id = 0;
  std::vector<std::uint8_t> payload;
  bool operator==(const Extension&) const = default;
};

struct Header {
  std::uint8_t version = VERSION;
  bool padding = false;
  bool extension = false;
  bool marker = false;
  std::uint8_t payload_type = 0;  // 7 bits
  std::uint16_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint32_t> csrc;
  std::uint16_t extension_profile = 0;
  std::vector<Extension> extensions;
  // Bytes of the extension block not taken by elements (zero padding), as received;
  // written back after the elements, then the block is padded to a multiple of 4.
  std::size_t extensions_padding = 0;

  // Version 2 only; the CSRC list and the extension block must fit the bytes, and so
  // must every extension element. Elements after one with the reserved id 15 (one-byte
  // form) are ignored. header_size receives the bytes the header takes.
  static Result<Header> parse(std::span<const std::uint8_t> bytes, std::size_t& header_size);
  static Result<Header> parse(std::span<const std::uint8_t> bytes);

  // The payload of the first element with this id.
  std::optional<std::span<const std::uint8_t>> get_extension(std::uint8_t id) const;
  // Replaces the first element with this id, or appends one. Without an extension block
  // the one-byte form is chosen when the element fits it (id 1..14, 1..16 bytes), else
  // the two-byte form (id 1..255, up to 255 bytes); a one-byte block is turned into a
  // two-byte block when the new element needs it. ErrRtpExtensionInvalid otherwise, and
  // under any other profile.
  Result<void> set_extension(std::uint8_t id, std::span<const std::uint8_t> payload);

  // Fixed header, CSRC list and the extension block padded to a multiple of 4.
  std::size_t marshal_size() const;
  // Appends the header; ErrRtpHeaderInvalid for more than 15 CSRCs or a payload type
  // above 127, ErrRtpExtensionInvalid for an element its profile cannot carry.
  Result<void> marshal_to(std::vector<std::uint8_t>& out) const;

  bool operator==(const Header&) const = default;
};

struct Packet {
  Header header;
  SharedBytes payload;            // without padding
  std::uint8_t padding_size = 0;  // padding bytes after the payload, the count included

  // The header, then the payload; with the padding bit set, the last byte counts the
  // padding, which must be 1 or more and fit after the header (ErrRtpBadPadding).
  static Result<Packet> parse(std::span<const std::uint8_t> bytes);
  // The same; the payload shares the bytes' buffer.
  static Result<Packet> parse(const SharedBytes& bytes);

  // Header, payload and padding: the serialised size.
  std::size_t marshal_size() const;
  // The padding bit is written when padding_size is not 0 (zeros, then the count),
  // whatever header.padding says.
  Result<void> marshal_to(std::vector<std::uint8_t>& out) const;
  Result<std::vector<std::uint8_t>> marshal() const;

  bool operator==(const Packet&) const = default;
};

}  // namespace peerlink::proto::rtp
