#include <peerlink/proto/depacketizers.hpp>

#include <fmt/format.h>

namespace peerlink::proto::depacketizers {

namespace {

constexpr std::uint8_t START_CODE[] = {0, 0, 0, 1};

constexpr std::uint8_t NAL_FORBIDDEN = 0x80;
constexpr std::uint8_t NAL_STAP_A = 24;
constexpr std::uint8_t NAL_FU_A = 28;
constexpr std::uint8_t FU_START = 0x80;
constexpr std::uint8_t FU_END = 0x40;

constexpr std::uint8_t AGGREGATION_Z = 0x80;
constexpr std::uint8_t AGGREGATION_Y = 0x40;
constexpr std::uint8_t OBU_FORBIDDEN = 0x80;
constexpr std::uint8_t OBU_EXTENSION = 0x04;
constexpr std::uint8_t OBU_HAS_SIZE = 0x02;
constexpr std::uint8_t OBU_TEMPORAL_DELIMITER = 2;
constexpr std::uint8_t OBU_TILE_LIST = 8;
constexpr std::size_t LEB128_MAX_BYTES = 8;

std::unexpected<std::string> error(std::string text) {
  return std::unexpected(std::move(text));
}

std::string over_limit(std::string_view what, std::size_t limit) {
  if (limit % (1024 * 1024) == 0) return fmt::format("{} over {} MiB", what, limit / 1024 / 1024);
  return fmt::format("{} over {} bytes", what, limit);
}

void append_nal(Bytes& out, std::span<const std::uint8_t> nal) {
  out.insert(out.end(), std::begin(START_CODE), std::end(START_CODE));
  out.insert(out.end(), nal.begin(), nal.end());
}

void write_leb128(std::uint64_t value, Bytes& out) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value & 0x7F) | 0x80);
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// A LEB128 number from `bytes` at `pos` (moved past it); absent when it does not end within
// 8 bytes or the bytes.
std::optional<std::uint64_t> read_leb128(std::span<const std::uint8_t> bytes, std::size_t& pos) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < LEB128_MAX_BYTES && pos < bytes.size(); ++i) {
    const std::uint8_t byte = bytes[pos++];
    value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
    if (!(byte & 0x80)) return value;
  }
  return std::nullopt;
}

// One OBU element (header, optional extension, payload; a size field when the sender kept
// one) appended as a sized OBU. Temporal delimiters and tile lists are left out.
std::expected<void, std::string> append_obu(Bytes& out, std::span<const std::uint8_t> element) {
  if (element.empty()) return {};
  const std::uint8_t header = element[0];
  if (header & OBU_FORBIDDEN) return error("OBU forbidden bit set");
  std::size_t pos = 1;
  if (header & OBU_EXTENSION) {
    if (element.size() < 2) return error("OBU extension header missing");
    pos = 2;
  }
  std::size_t size = element.size() - pos;
  if (header & OBU_HAS_SIZE) {
    const auto value = read_leb128(element, pos);
    if (!value) return error("OBU size field malformed");
    if (*value != element.size() - pos) return error("OBU size differs from its element");
    size = element.size() - pos;
  }
  const std::uint8_t type = (header >> 3) & 0x0F;
  if (type == OBU_TEMPORAL_DELIMITER || type == OBU_TILE_LIST) return {};
  out.push_back(header | OBU_HAS_SIZE);
  if (header & OBU_EXTENSION) out.push_back(element[1]);
  write_leb128(size, out);
  out.insert(out.end(), element.end() - static_cast<std::ptrdiff_t>(size), element.end());
  return {};
}

}  // namespace

std::expected<Bytes, std::string> H264Depacketizer::depacketize(
    std::span<const std::uint8_t> payload) {
  if (payload.empty()) {
    fragment_.reset();
    return error("empty payload");
  }
  const std::uint8_t indicator = payload[0];
  const std::uint8_t type = indicator & 0x1F;
  if (indicator & NAL_FORBIDDEN) {
    fragment_.reset();
    return error("NAL unit forbidden bit set");
  }
  // Anything but the next fragment leaves an open unit unfinished.
  const bool continues = type == NAL_FU_A && payload.size() >= 2 && !(payload[1] & FU_START);
  if (fragment_ && !continues) {
    fragment_.reset();
    return error("fragmented NAL unit unfinished");
  }

  Bytes out;
  if (type >= 1 && type <= 23) {
    out.reserve(sizeof START_CODE + payload.size());
    append_nal(out, payload);
    return out;
  }
  if (type == NAL_STAP_A) {
    std::size_t pos = 1;
    if (pos == payload.size()) return error("STAP-A without units");
    while (pos < payload.size()) {
      if (payload.size() - pos < 2) return error("STAP-A unit size cut off");
      const std::size_t size = std::size_t{payload[pos]} << 8 | payload[pos + 1];
      pos += 2;
      if (size == 0) return error("STAP-A unit of 0 bytes");
      if (size > payload.size() - pos) return error("STAP-A unit past the packet");
      append_nal(out, payload.subspan(pos, size));
      pos += size;
    }
    return out;
  }
  if (type == NAL_FU_A) {
    if (payload.size() < 2) return error("FU-A without FU header");
    const std::uint8_t fu = payload[1];
    const bool start = fu & FU_START;
    const bool end = fu & FU_END;
    const auto body = payload.subspan(2);
    if (start && end) return error("FU-A with both start and end");
    if (start) {
      fragment_.emplace(std::begin(START_CODE), std::end(START_CODE));
      fragment_->push_back(static_cast<std::uint8_t>((indicator & 0xE0) | (fu & 0x1F)));
    } else if (!fragment_) {
      return error("FU-A fragment without a start");
    }
    if (fragment_->size() - sizeof START_CODE + body.size() > max_unit_) {
      fragment_.reset();
      return error(over_limit("fragmented NAL unit", max_unit_));
    }
    fragment_->insert(fragment_->end(), body.begin(), body.end());
    if (end) {
      out = std::move(*fragment_);
      fragment_.reset();
    }
    return out;
  }
  return error(fmt::format("unsupported NAL unit type {}", type));
}

std::expected<Bytes, std::string> Av1Depacketizer::depacketize(
    std::span<const std::uint8_t> payload, std::uint32_t timestamp) {
  const bool unit_start = timestamp_ != timestamp;
  timestamp_ = timestamp;
  if (payload.empty()) {
    fragment_.reset();
    return error("empty payload");
  }
  const std::uint8_t aggregation = payload[0];
  const bool z = aggregation & AGGREGATION_Z;
  const bool y = aggregation & AGGREGATION_Y;
  const unsigned w = (aggregation >> 4) & 0x03;
  if (fragment_ && (!z || unit_start)) {
    fragment_.reset();
    return error("OBU fragment unfinished");
  }
  if (z && !fragment_) return error("OBU fragment without its start");

  // The elements: each behind its length, except the last one of W.
  std::vector<std::span<const std::uint8_t>> elements;
  std::size_t pos = 1;
  while (pos < payload.size()) {
    if (w != 0 && elements.size() + 1 == w) {
      elements.push_back(payload.subspan(pos));
      pos = payload.size();
      break;
    }
    const auto size = read_leb128(payload, pos);
    if (!size) {
      fragment_.reset();
      return error("OBU element length malformed");
    }
    if (*size > payload.size() - pos) {
      fragment_.reset();
      return error("OBU element past the packet");
    }
    elements.push_back(payload.subspan(pos, static_cast<std::size_t>(*size)));
    pos += static_cast<std::size_t>(*size);
  }
  if (w != 0 && elements.size() != w) {
    fragment_.reset();
    return error("fewer OBU elements than W says");
  }
  if (elements.empty()) {
    fragment_.reset();
    return error("packet without OBU elements");
  }

  Bytes out;
  if (unit_start) out.insert(out.end(), {OBU_TEMPORAL_DELIMITER << 3 | OBU_HAS_SIZE, 0});
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const bool first = i == 0;
    const bool last = i + 1 == elements.size();
    std::span<const std::uint8_t> element = elements[i];
    if (first && z) {
      if (fragment_->size() + element.size() > max_unit_) {
        fragment_.reset();
        return error(over_limit("fragmented OBU", max_unit_));
      }
      fragment_->insert(fragment_->end(), element.begin(), element.end());
      if (last && y) return out;
      element = *fragment_;
    } else if (last && y) {
      fragment_.emplace(element.begin(), element.end());
      return out;
    }
    auto appended = append_obu(out, element);
    if (first && z) fragment_.reset();
    if (!appended) {
      fragment_.reset();
      return std::unexpected(std::move(appended.error()));
    }
  }
  return out;
}

}  // namespace peerlink::proto::depacketizers
