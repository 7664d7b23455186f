/*
 * Parses and writes RTP packets: the fixed header, the CSRC list, the extension block and the
 * trailing padding. Header::parse reads front to back and reports where the payload starts, and
 * parse_layout adds the padding to find where it ends. Both Packet::parse overloads build on that.
 * Writing goes through write_header, which checks the fields before it appends, and
 * Packet::marshal_to then adds payload and padding. Extension elements follow the profile value,
 * which selects the one-byte form, the two-byte form or one opaque block.
 */
#include <peerlink/proto/rtp.hpp>

#include <string>

#include "bytes.hpp"

namespace peerlink::proto::rtp {

namespace {

constexpr std::uint8_t ONE_BYTE_RESERVED_ID = 15;

std::string at(std::size_t offset) {
  return "at byte " + std::to_string(offset);
}

// Elements of a one-byte block; stops at the reserved id 15.
Result<std::size_t> parse_one_byte(std::span<const std::uint8_t> block,
                                   std::vector<Extension>& out) {
  // Counts element bytes only, not the zero bytes skipped between them. Header::parse takes the
  // difference to the block length as padding.
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < block.size()) {
    const std::uint8_t b = block[i];
    const std::uint8_t id = b >> 4;
    if (id == 0) {  // a padding byte, whatever its length bits say
      ++i;
      continue;
    }
    // The bytes from here on are left out of used and so count as padding.
    if (id == ONE_BYTE_RESERVED_ID) break;
    // The low four bits hold the length minus one: 0x52 is id 5 with 3 bytes. An element of this
    // form is therefore never empty.
    const std::size_t length = (b & 0x0F) + 1u;
    if (length > block.size() - i - 1) {
      return fail(ErrorKind::ErrRtpExtensionInvalid, "one-byte element " + at(i));
    }
    const auto value = block.subspan(i + 1, length);
    out.push_back({id, {value.begin(), value.end()}});
    used += 1 + length;
    i += 1 + length;
  }
  return used;
}

// Here id and length take a byte each, so a length of 0 is valid and gives an empty payload. As in
// the one-byte form, the result leaves out padding bytes.
Result<std::size_t> parse_two_byte(std::span<const std::uint8_t> block,
                                   std::vector<Extension>& out) {
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < block.size()) {
    const std::uint8_t id = block[i];
    if (id == 0) {
      ++i;
      continue;
    }
    // The size test comes first, so that the length byte is read and 2 is subtracted only when
    // both bytes exist.
    if (block.size() - i < 2 || block[i + 1] > block.size() - i - 2) {
      return fail(ErrorKind::ErrRtpExtensionInvalid, "two-byte element " + at(i));
    }
    const std::size_t length = block[i + 1];
    const auto value = block.subspan(i + 2, length);
    out.push_back({id, {value.begin(), value.end()}});
    used += 2 + length;
    i += 2 + length;
  }
  return used;
}

// Under any other profile the payload is written without an element header, so per_element stays
// 0.
std::size_t elements_size(const Header& h) {
  std::size_t per_element = 0;
  if (is_one_byte_profile(h.extension_profile)) per_element = 1;
  if (is_two_byte_profile(h.extension_profile)) per_element = 2;
  std::size_t size = 0;
  for (const auto& e : h.extensions) size += per_element + e.payload.size();
  return size;
}

// Elements count even if the extension flag is off, and the flag alone yields a block with no
// elements.
bool has_block(const Header& h) {
  return h.extension || !h.extensions.empty();
}

// Sizing and writing both use this value, so marshal_size agrees with the bytes written. One
// element of 2 bytes in the one-byte form takes 3 bytes, which round up to 4.
std::size_t block_size(const Header& h) {
  return detail::padded(elements_size(h) + h.extensions_padding);
}

// write_header depends on this: it packs ids and lengths into their fields without checking again.
Result<void> check_elements(const Header& h) {
  const bool one = is_one_byte_profile(h.extension_profile);
  const bool two = is_two_byte_profile(h.extension_profile);
  for (const auto& e : h.extensions) {
    if (one && (e.id == 0 || e.id > ONE_BYTE_MAX_ID || e.payload.empty() ||
                e.payload.size() > ONE_BYTE_MAX_LENGTH)) {
      return fail(ErrorKind::ErrRtpExtensionInvalid, "id " + std::to_string(e.id) + " with " +
                                                         std::to_string(e.payload.size()) +
                                                         " bytes in the one-byte form");
    }
    if (two && (e.id == 0 || e.payload.size() > TWO_BYTE_MAX_LENGTH)) {
      return fail(ErrorKind::ErrRtpExtensionInvalid, "id " + std::to_string(e.id) + " with " +
                                                         std::to_string(e.payload.size()) +
                                                         " bytes in the two-byte form");
    }
  }
  // Other profiles have no known element format, so two payloads could not be told apart when read
  // back.
  if (!one && !two && h.extensions.size() > 1) {
    return fail(ErrorKind::ErrRtpExtensionInvalid,
                "several elements under profile " + std::to_string(h.extension_profile));
  }
  // The block length is a 16-bit count of words.
  if (block_size(h) / 4 > 0xFFFF) {
    return fail(ErrorKind::ErrRtpExtensionInvalid, "extension block too long");
  }
  return {};
}

// The padding bit comes from the argument, not from h.padding, as Packet derives it from its
// padding size. The checks stand before the first append, so an error leaves out as it was.
Result<void> write_header(const Header& h, bool padding, std::vector<std::uint8_t>& out) {
  if (h.csrc.size() > MAX_CSRC_COUNT) {
    return fail(ErrorKind::ErrRtpHeaderInvalid, std::to_string(h.csrc.size()) + " CSRCs");
  }
  // The payload type shares its byte with the marker bit, so a larger value would set that bit.
  if (h.payload_type > 0x7F) {
    return fail(ErrorKind::ErrRtpHeaderInvalid, "payload type " + std::to_string(h.payload_type));
  }
  if (h.version > 3) {
    return fail(ErrorKind::ErrRtpHeaderInvalid, "version " + std::to_string(h.version));
  }
  const bool block = has_block(h);
  if (block) {
    if (auto ok = check_elements(h); !ok) return ok;
  }
  out.reserve(out.size() + h.marshal_size());
  out.push_back(static_cast<std::uint8_t>(h.version << 6 | (padding ? 0x20 : 0) |
                                          (block ? 0x10 : 0) | h.csrc.size()));
  out.push_back(static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | h.payload_type));
  detail::put_u16(out, h.sequence_number);
  detail::put_u32(out, h.timestamp);
  detail::put_u32(out, h.ssrc);
  for (auto c : h.csrc) detail::put_u32(out, c);
  if (!block) return {};

  const std::size_t size = block_size(h);
  detail::put_u16(out, h.extension_profile);
  detail::put_u16(out, static_cast<std::uint16_t>(size / 4));
  const std::size_t start = out.size();
  const bool one = is_one_byte_profile(h.extension_profile);
  const bool two = is_two_byte_profile(h.extension_profile);
  for (const auto& e : h.extensions) {
    if (one) {
      // The subtraction relies on check_elements having refused empty payloads. Id 5 with 3 bytes
      // becomes 0x52.
      out.push_back(static_cast<std::uint8_t>(e.id << 4 | (e.payload.size() - 1)));
    } else if (two) {
      out.push_back(e.id);
      out.push_back(static_cast<std::uint8_t>(e.payload.size()));
    }
    out.insert(out.end(), e.payload.begin(), e.payload.end());
  }
  // Adds the padding as zeros behind the last element. Padding that stood between elements in a
  // parsed packet thus moves to the end, while the block keeps its size.
  out.resize(start + size, 0);
  return {};
}

}  // namespace

bool is_one_byte_profile(std::uint16_t profile) {
  return profile == ONE_BYTE_PROFILE;
}

// The low four bits are masked off, since the two-byte form leaves them to the application.
bool is_two_byte_profile(std::uint16_t profile) {
  return (profile & 0xFFF0) == TWO_BYTE_PROFILE;
}

// header_size is set on success only and then gives the offset of the first byte after the
// extension block.
Result<Header> Header::parse(std::span<const std::uint8_t> bytes, std::size_t& header_size) {
  if (bytes.size() < HEADER_SIZE) return fail(ErrorKind::ErrUnexpectedEof, "RTP header");
  Header h;
  h.version = bytes[0] >> 6;
  if (h.version != VERSION) {
    return fail(ErrorKind::ErrRtpBadVersion, "version " + std::to_string(h.version));
  }
  h.padding = (bytes[0] & 0x20) != 0;
  h.extension = (bytes[0] & 0x10) != 0;
  const std::size_t csrc_count = bytes[0] & 0x0F;
  h.marker = (bytes[1] & 0x80) != 0;
  h.payload_type = bytes[1] & 0x7F;
  h.sequence_number = detail::read_u16(bytes, 2);
  h.timestamp = detail::read_u32(bytes, 4);
  h.ssrc = detail::read_u32(bytes, 8);

  std::size_t offset = HEADER_SIZE;
  // HEADER_SIZE bytes are known to be there, so the subtraction cannot wrap. The four-bit count
  // asks for at most 60 bytes.
  if (bytes.size() - offset < csrc_count * 4) {
    return fail(ErrorKind::ErrUnexpectedEof, "RTP CSRC list");
  }
  h.csrc.reserve(csrc_count);
  for (std::size_t i = 0; i < csrc_count; ++i, offset += 4) {
    h.csrc.push_back(detail::read_u32(bytes, offset));
  }

  if (h.extension) {
    if (bytes.size() - offset < 4) return fail(ErrorKind::ErrUnexpectedEof, "RTP extension header");
    h.extension_profile = detail::read_u16(bytes, offset);
    const std::size_t length = std::size_t{detail::read_u16(bytes, offset + 2)} * 4;
    offset += 4;
    if (bytes.size() - offset < length) {
      return fail(ErrorKind::ErrUnexpectedEof, "RTP extension block");
    }
    const auto block = bytes.subspan(offset, length);
    offset += length;
    // The default holds for other profiles, where the whole block is payload and no padding
    // remains.
    std::size_t used = length;
    if (is_one_byte_profile(h.extension_profile)) {
      auto parsed = parse_one_byte(block, h.extensions);
      if (!parsed) return std::unexpected(parsed.error());
      used = *parsed;
    } else if (is_two_byte_profile(h.extension_profile)) {
      auto parsed = parse_two_byte(block, h.extensions);
      if (!parsed) return std::unexpected(parsed.error());
      used = *parsed;
    } else if (length > 0) {
      // The block is kept as one element with id 0. An empty block adds no element, but the
      // extension flag makes write_header emit it again.
      h.extensions.push_back({0, {block.begin(), block.end()}});
    }
    // An 8-byte block holding one element of 1 + 4 bytes leaves a padding of 3. Keeping it lets
    // write_header produce a block of the same length.
    h.extensions_padding = length - used;
  }
  header_size = offset;
  return h;
}

Result<Header> Header::parse(std::span<const std::uint8_t> bytes) {
  std::size_t size = 0;
  return parse(bytes, size);
}

// Returns the first element with this id as a view into the header's own storage, so it must not
// outlive the header or a change to that payload. Id 0 finds the opaque block of other profiles.
std::optional<std::span<const std::uint8_t>> Header::get_extension(std::uint8_t id) const {
  for (const auto& e : extensions) {
    if (e.id == id) return std::span<const std::uint8_t>(e.payload);
  }
  return std::nullopt;
}

// Adds an element or replaces the payload of an existing one. The header is not modified until the
// id and size are known to fit the chosen profile.
Result<void> Header::set_extension(std::uint8_t id, std::span<const std::uint8_t> payload) {
  const bool fits_one =
      id >= 1 && id <= ONE_BYTE_MAX_ID && !payload.empty() && payload.size() <= ONE_BYTE_MAX_LENGTH;
  const bool fits_two = id >= 1 && payload.size() <= TWO_BYTE_MAX_LENGTH;
  std::uint16_t profile = extension_profile;
  // A header with no block and no profile gets the smallest form that can hold the element. Id 3
  // with 20 bytes exceeds the four-bit length and selects the two-byte form.
  if (!has_block(*this) && profile == 0) profile = fits_one ? ONE_BYTE_PROFILE : TWO_BYTE_PROFILE;
  // An existing one-byte block is switched when the new element needs more room. The elements
  // already present stay valid, as the two-byte form allows wider ids and lengths. There is no
  // switch back.
  if (is_one_byte_profile(profile) && !fits_one && fits_two) profile = TWO_BYTE_PROFILE;
  // Profiles of neither form are refused, because their block has no separate elements to add to.
  const bool ok = is_one_byte_profile(profile)   ? fits_one
                  : is_two_byte_profile(profile) ? fits_two
                                                 : false;
  if (!ok) {
    return fail(ErrorKind::ErrRtpExtensionInvalid,
                "id " + std::to_string(id) + " with " + std::to_string(payload.size()) +
                    " bytes under profile " + std::to_string(profile));
  }
  extension_profile = profile;
  extension = true;
  // The old padding belonged to the old contents. block_size rounds up again when the header is
  // written.
  extensions_padding = 0;
  for (auto& e : extensions) {
    if (e.id == id) {
      e.payload.assign(payload.begin(), payload.end());
      return {};
    }
  }
  extensions.push_back({id, {payload.begin(), payload.end()}});
  return {};
}

std::size_t Header::marshal_size() const {
  std::size_t size = HEADER_SIZE + csrc.size() * 4;
  if (has_block(*this)) size += 4 + block_size(*this);
  return size;
}

Result<void> Header::marshal_to(std::vector<std::uint8_t>& out) const {
  return write_header(*this, padding, out);
}

namespace {

// Where the parts of a packet lie: payload_offset, payload_size and padding_size add up to the
// input size.
struct Layout {
  Header header;
  std::size_t payload_offset = 0;
  std::size_t payload_size = 0;
  std::uint8_t padding_size = 0;
};

Result<Layout> parse_layout(std::span<const std::uint8_t> bytes) {
  Layout l;
  auto header = Header::parse(bytes, l.payload_offset);
  if (!header) return std::unexpected(header.error());
  l.header = std::move(*header);
  std::size_t rest = bytes.size() - l.payload_offset;
  if (l.header.padding) {
    // Without this test, bytes.back() would take a header byte for the padding count.
    if (rest == 0) return fail(ErrorKind::ErrRtpBadPadding, "no padding count");
    // The last byte counts the padding, itself included. In a 20-byte packet with a 12-byte
    // header, a value of 3 leaves 5 bytes of payload.
    l.padding_size = bytes.back();
    if (l.padding_size == 0 || l.padding_size > rest) {
      return fail(ErrorKind::ErrRtpBadPadding, std::to_string(l.padding_size) + " bytes, " +
                                                   std::to_string(rest) + " after the header");
    }
    rest -= l.padding_size;
  }
  l.payload_size = rest;
  return l;
}

}  // namespace

// Takes the payload as a slice of the given SharedBytes, where the overload for plain spans goes
// through copy_of.
Result<Packet> Packet::parse(const SharedBytes& bytes) {
  auto layout = parse_layout(bytes.span());
  if (!layout) return std::unexpected(layout.error());
  return Packet{std::move(layout->header),
                bytes.slice(layout->payload_offset, layout->payload_size), layout->padding_size};
}

Result<Packet> Packet::parse(std::span<const std::uint8_t> bytes) {
  auto layout = parse_layout(bytes);
  if (!layout) return std::unexpected(layout.error());
  return Packet{std::move(layout->header),
                SharedBytes::copy_of(bytes.subspan(layout->payload_offset, layout->payload_size)),
                layout->padding_size};
}

std::size_t Packet::marshal_size() const {
  return header.marshal_size() + payload.size() + padding_size;
}

// Appends to out and restores its old size if the header is refused. The padding bit follows
// padding_size, whatever header.padding says.
Result<void> Packet::marshal_to(std::vector<std::uint8_t>& out) const {
  const std::size_t start = out.size();
  out.reserve(start + marshal_size());
  if (auto ok = write_header(header, padding_size > 0, out); !ok) {
    out.resize(start);
    return ok;
  }
  out.insert(out.end(), payload.begin(), payload.end());
  if (padding_size > 0) {
    // A padding_size of 3 is written as 0, 0, 3. The contents of padding bytes are not kept from
    // parsing, just their number.
    out.resize(out.size() + padding_size - 1, 0);
    out.push_back(padding_size);
  }
  return {};
}

Result<std::vector<std::uint8_t>> Packet::marshal() const {
  std::vector<std::uint8_t> out;
  if (auto ok = marshal_to(out); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace peerlink::proto::rtp
