// RTCP feedback: generic NACK and picture-loss indication (RFC 4585), full intra
// request (RFC 5104).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <peerlink/proto/error.hpp>

namespace peerlink::proto::rtcp {

// One packet id and a bitmask of the 16 numbers after it: bit j names pid + 1 + j.
struct NackPair {
  std::uint16_t packet_id = 0;
  std::uint16_t lost_packets = 0;  // BLP
  bool operator==(const NackPair&) const = default;
};

// Pairs naming exactly the given numbers, taken in their order: a number up to 16 after
// the current pair's packet id (modulo 2^16) goes into its bitmask, any other starts a
// new pair. Increasing numbers give the fewest pairs.
std::vector<NackPair> nack_pairs_from_sequence_numbers(std::span<const std::uint16_t> numbers);
// Each pair's packet id, then the numbers of its set bits, pair by pair.
std::vector<std::uint16_t> sequence_numbers_from_nack_pairs(std::span<const NackPair> pairs);

struct TransportLayerNack {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<NackPair> nacks;

  std::vector<std::uint16_t> sequence_numbers() const {
    return sequence_numbers_from_nack_pairs(nacks);
  }

  static Result<TransportLayerNack> parse(std::span<const std::uint8_t> packet);
  Result<void> marshal_to(std::vector<std::uint8_t>& out) const;
  bool operator==(const TransportLayerNack&) const = default;
};

struct PictureLossIndication {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;

  static Result<PictureLossIndication> parse(std::span<const std::uint8_t> packet);
  Result<void> marshal_to(std::vector<std::uint8_t>& out) const;
  bool operator==(const PictureLossIndication&) const = default;
};

struct FirEntry {
  std::uint32_t ssrc = 0;
  std::uint8_t sequence_number = 0;
  bool operator==(const FirEntry&) const = default;
};

struct FullIntraRequest {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;  // 0 on the wire by RFC 5104; kept as read
  std::vector<FirEntry> fir;

  static Result<FullIntraRequest> parse(std::span<const std::uint8_t> packet);
  Result<void> marshal_to(std::vector<std::uint8_t>& out) const;
  bool operator==(const FullIntraRequest&) const = default;
};

}  // namespace peerlink::proto::rtcp
