// Video depacketizers: the RTP payloads of a stream in order, the coded bytes out. Each
// keeps the state of a fragmented unit between packets; a failure is a text and drops
// whatever unit was open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace peerlink::proto::depacketizers {

// The largest NAL unit or OBU put back together from fragments.
inline constexpr std::size_t MAX_FRAGMENTED_UNIT = 8 * 1024 * 1024;

using Bytes = std::vector<std::uint8_t>;

// H.264 in packetization mode 1 (RFC 6184): single NAL unit packets, STAP-A and FU-A. Out
// comes Annex-B: every complete NAL unit behind 00 00 00 01; a fragmented unit comes out
// whole with its last fragment, the packets before it give nothing.
class H264Depacketizer {
 public:
  explicit H264Depacketizer(std::size_t max_unit = MAX_FRAGMENTED_UNIT) : max_unit_(max_unit) {}

  std::expected<Bytes, std::string> depacketize(std::span<const std::uint8_t> payload);

 private:
  std::size_t max_unit_;
  std::optional<Bytes> fragment_;  // start code and the unit so far
};

// AV1 (the AOM RTP payload format): aggregation header Z, Y, W, N; OBU elements behind
// LEB128 lengths (all but the last one when W is 1..3); an element split across packets is
// joined. Out come the OBUs in the low-overhead form, each with its size field; a packet
// whose RTP timestamp differs from the one before begins a temporal unit, and its output
// begins with a temporal delimiter OBU. Temporal delimiters and tile lists received are
// left out.
class Av1Depacketizer {
 public:
  explicit Av1Depacketizer(std::size_t max_unit = MAX_FRAGMENTED_UNIT) : max_unit_(max_unit) {}

  std::expected<Bytes, std::string> depacketize(std::span<const std::uint8_t> payload,
                                                std::uint32_t timestamp);

 private:
  std::size_t max_unit_;
  std::optional<std::uint32_t> timestamp_;
  std::optional<Bytes> fragment_;  // the element so far
};

}  // namespace peerlink::proto::depacketizers
