#include <peerlink/proto/payloaders.hpp>

#include <optional>

namespace peerlink::proto::payloaders {

namespace {

constexpr std::size_t MIN_MTU = 3;
constexpr std::uint8_t NAL_ACCESS_UNIT_DELIMITER = 9;
constexpr std::uint8_t NAL_FU_A = 28;
constexpr std::uint8_t FU_START = 0x80;
constexpr std::uint8_t FU_END = 0x40;

constexpr std::uint8_t OBU_FORBIDDEN = 0x80;
constexpr std::uint8_t OBU_EXTENSION = 0x04;
constexpr std::uint8_t OBU_HAS_SIZE = 0x02;
constexpr std::size_t LEB128_MAX_BYTES = 8;

std::unexpected<std::string> error(std::string text) {
  return std::unexpected(std::move(text));
}

// Start codes at the positions of their first zero byte; a fourth leading zero is trimmed
// from the unit ahead as a trailing zero.
std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> unit,
                                                        bool& found) {
  std::vector<std::size_t> codes;
  for (std::size_t j = 0; j + 3 <= unit.size();) {
    if (unit[j] == 0 && unit[j + 1] == 0 && unit[j + 2] == 1) {
      codes.push_back(j);
      j += 3;
    } else {
      ++j;
    }
  }
  found = !codes.empty();
  std::vector<std::span<const std::uint8_t>> nals;
  for (std::size_t k = 0; k < codes.size(); ++k) {
    const std::size_t begin = codes[k] + 3;
    std::size_t end = unit.size();
    if (k + 1 < codes.size()) {
      end = codes[k + 1];
      while (end > begin && unit[end - 1] == 0) --end;
    }
    if (end > begin) nals.push_back(unit.subspan(begin, end - begin));
  }
  return nals;
}

struct Obu {
  std::uint8_t header = 0;
  std::optional<std::uint8_t> extension;
  std::span<const std::uint8_t> payload;
  std::uint8_t type() const { return (header >> 3) & 0x0F; }
};

std::expected<std::vector<Obu>, std::string> parse_obus(std::span<const std::uint8_t> unit) {
  std::vector<Obu> obus;
  std::size_t pos = 0;
  while (pos < unit.size()) {
    Obu obu;
    obu.header = unit[pos++];
    if (obu.header & OBU_FORBIDDEN) return error("malformed OBU: forbidden bit set");
    if (obu.header & OBU_EXTENSION) {
      if (pos >= unit.size()) return error("malformed OBU: extension header missing");
      obu.extension = unit[pos++];
    }
    std::size_t size = unit.size() - pos;
    if (obu.header & OBU_HAS_SIZE) {
      std::uint64_t value = 0;
      bool done = false;
      for (std::size_t i = 0; i < LEB128_MAX_BYTES && pos < unit.size(); ++i) {
        const std::uint8_t byte = unit[pos++];
        value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
        if (!(byte & 0x80)) {
          done = true;
          break;
        }
      }
      if (!done) return error("malformed OBU: bad size field");
      if (value > unit.size() - pos) return error("malformed OBU: size beyond the unit");
      size = static_cast<std::size_t>(value);
    }
    obu.payload = unit.subspan(pos, size);
    pos += size;
    obus.push_back(obu);
  }
  return obus;
}

// The largest fragment n with its length prefix that fits in `room` bytes.
std::size_t fragment_fit(std::size_t room) {
  if (room < 2) return 0;
  std::size_t n = room - 1;
  while (n > 0 && av1::leb128_size(n) + n > room) --n;
  return n;
}

}  // namespace

namespace av1 {

std::size_t leb128_size(std::uint64_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

void write_leb128(std::uint64_t value, std::vector<std::uint8_t>& out) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value & 0x7F) | 0x80);
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace av1

std::expected<Payloads, std::string> H264Payloader::payload(
    std::size_t mtu, std::span<const std::uint8_t> access_unit) const {
  if (access_unit.empty()) return error("empty access unit");
  if (mtu < MIN_MTU) return error("MTU too small");
  bool found = false;
  const auto nals = split_annexb(access_unit, found);
  if (!found) return error("no start code in the access unit");

  Payloads out;
  for (const auto nal : nals) {
    const std::uint8_t type = nal[0] & 0x1F;
    if (type == NAL_ACCESS_UNIT_DELIMITER) continue;
    if (nal.size() <= mtu) {
      out.push_back(SharedBytes::copy_of(nal));
      continue;
    }
    // FU-A: the NAL header's F and NRI in the indicator, its type in the FU header.
    const std::uint8_t indicator = (nal[0] & 0xE0) | NAL_FU_A;
    const std::size_t chunk = mtu - 2;
    const auto body = nal.subspan(1);
    for (std::size_t off = 0; off < body.size(); off += chunk) {
      const std::size_t n = std::min(chunk, body.size() - off);
      std::uint8_t header = type;
      if (off == 0) header |= FU_START;
      if (off + n == body.size()) header |= FU_END;
      std::vector<std::uint8_t> packet;
      packet.reserve(n + 2);
      packet.push_back(indicator);
      packet.push_back(header);
      packet.insert(packet.end(), body.begin() + off, body.begin() + off + n);
      out.emplace_back(std::move(packet));
    }
  }
  return out;
}

std::expected<Payloads, std::string> Av1Payloader::payload(
    std::size_t mtu, std::span<const std::uint8_t> temporal_unit) const {
  if (temporal_unit.empty()) return error("empty temporal unit");
  if (mtu < MIN_MTU) return error("MTU too small");
  auto obus = parse_obus(temporal_unit);
  if (!obus) return std::unexpected(std::move(obus.error()));

  bool sequence_start = false;
  std::vector<std::vector<std::uint8_t>> elements;
  for (const Obu& obu : *obus) {
    if (obu.type() == av1::OBU_TEMPORAL_DELIMITER || obu.type() == av1::OBU_TILE_LIST) continue;
    if (obu.type() == av1::OBU_SEQUENCE_HEADER) sequence_start = true;
    std::vector<std::uint8_t> element;
    element.reserve(2 + obu.payload.size());
    element.push_back(obu.header & ~OBU_HAS_SIZE);
    if (obu.extension) element.push_back(*obu.extension);
    element.insert(element.end(), obu.payload.begin(), obu.payload.end());
    elements.push_back(std::move(element));
  }

  Payloads out;
  std::vector<std::uint8_t> packet{0};
  bool continues = false;  // the packet begins with the rest of an element
  auto flush = [&](bool more) {
    std::uint8_t aggregation = 0;
    if (continues) aggregation |= av1::AGGREGATION_Z;
    if (more) aggregation |= av1::AGGREGATION_Y;
    if (sequence_start && out.empty()) aggregation |= av1::AGGREGATION_N;
    packet[0] = aggregation;
    out.emplace_back(std::move(packet));
    packet.assign(1, 0);
    continues = more;
  };
  for (const auto& element : elements) {
    std::size_t off = 0;
    while (off < element.size()) {
      const std::size_t room = mtu - packet.size();
      const std::size_t rest = element.size() - off;
      if (av1::leb128_size(rest) + rest <= room) {
        av1::write_leb128(rest, packet);
        packet.insert(packet.end(), element.begin() + off, element.end());
        off = element.size();
        continue;
      }
      const std::size_t n = fragment_fit(room);
      if (n == 0) {
        flush(false);
        continue;
      }
      av1::write_leb128(n, packet);
      packet.insert(packet.end(), element.begin() + off, element.begin() + off + n);
      off += n;
      flush(true);
    }
  }
  if (packet.size() > 1) flush(false);
  return out;
}

}  // namespace peerlink::proto::payloaders
