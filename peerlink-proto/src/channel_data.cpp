#include <peerlink/proto/channel_data.hpp>

#include <string>

#include "bytes.hpp"

namespace peerlink::proto::turn {

namespace {

bool valid_number(std::uint16_t number) {
  return number >= MIN_CHANNEL_NUMBER && number <= MAX_CHANNEL_NUMBER;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_channel_data(std::uint16_t number,
                                                      std::span<const std::uint8_t> data) {
  if (!valid_number(number)) {
    return fail(ErrorKind::ErrInvalidChannelNumber, std::to_string(number));
  }
  if (data.size() > 0xFFFF) {
    return fail(ErrorKind::ErrBadChannelDataLength, std::to_string(data.size()) + " bytes");
  }
  std::vector<std::uint8_t> out;
  out.reserve(CHANNEL_DATA_HEADER_SIZE + detail::padded(data.size()));
  detail::put_u16(out, number);
  detail::put_u16(out, static_cast<std::uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  out.resize(CHANNEL_DATA_HEADER_SIZE + detail::padded(data.size()), 0);
  return out;
}

bool is_channel_data(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= CHANNEL_DATA_HEADER_SIZE && valid_number(detail::read_u16(bytes, 0)) &&
         detail::read_u16(bytes, 2) <= bytes.size() - CHANNEL_DATA_HEADER_SIZE;
}

Result<ChannelData> decode_channel_data(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < CHANNEL_DATA_HEADER_SIZE) {
    return fail(ErrorKind::ErrUnexpectedEof, "ChannelData header");
  }
  const std::uint16_t number = detail::read_u16(bytes, 0);
  if (!valid_number(number)) {
    return fail(ErrorKind::ErrInvalidChannelNumber, std::to_string(number));
  }
  const std::size_t length = detail::read_u16(bytes, 2);
  const std::size_t room = bytes.size() - CHANNEL_DATA_HEADER_SIZE;
  if (length > room) {
    return fail(ErrorKind::ErrBadChannelDataLength,
                "length " + std::to_string(length) + ", " + std::to_string(room) + " bytes");
  }
  const auto data = bytes.subspan(CHANNEL_DATA_HEADER_SIZE, length);
  return ChannelData{number, std::vector<std::uint8_t>(data.begin(), data.end())};
}

}  // namespace peerlink::proto::turn
