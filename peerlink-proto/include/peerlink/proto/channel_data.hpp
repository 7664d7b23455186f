// TURN ChannelData framing (RFC 8656 section 12.4).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <peerlink/proto/error.hpp>

namespace peerlink::proto::turn {

inline constexpr std::uint16_t MIN_CHANNEL_NUMBER = 0x4000;
inline constexpr std::uint16_t MAX_CHANNEL_NUMBER = 0x7FFF;
inline constexpr std::size_t CHANNEL_DATA_HEADER_SIZE = 4;

struct ChannelData {
  std::uint16_t number = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const ChannelData&) const = default;
};

// Header, data, zero padding to a multiple of 4 (always, over every transport).
// ErrInvalidChannelNumber outside 0x4000..0x7FFF; ErrBadChannelDataLength above 65535 bytes.
Result<std::vector<std::uint8_t>> encode_channel_data(std::uint16_t number,
                                                      std::span<const std::uint8_t> data);

// At least a header, a number in 0x4000..0x7FFF and a length that fits the bytes.
bool is_channel_data(std::span<const std::uint8_t> bytes);

// ErrUnexpectedEof, ErrInvalidChannelNumber or ErrBadChannelDataLength; bytes after the
// data (padding) are ignored.
Result<ChannelData> decode_channel_data(std::span<const std::uint8_t> bytes);

}  // namespace peerlink::proto::turn
