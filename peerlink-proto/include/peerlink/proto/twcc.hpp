// Transport-wide congestion-control feedback (RTPFB, FMT 15), as defined by
// draft-holmer-rmcat-transport-wide-cc-extensions-01 section 3.1.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include <peerlink/proto/error.hpp>

namespace peerlink::proto::rtcp {

enum class PacketStatus : std::uint8_t {
  NotReceived = 0,
  ReceivedSmallDelta = 1,  // one-byte delta, 0..255 units
  ReceivedLargeDelta = 2,  // two-byte signed delta
  ReceivedWithoutDelta = 3,
};

inline constexpr std::uint16_t MAX_RUN_LENGTH = 8191;
inline constexpr std::size_t ONE_BIT_VECTOR_SYMBOLS = 14;
inline constexpr std::size_t TWO_BIT_VECTOR_SYMBOLS = 7;
inline constexpr std::int64_t DELTA_UNIT_US = 250;
inline constexpr std::int64_t REFERENCE_TIME_UNIT_US = 64000;
inline constexpr std::uint32_t MAX_REFERENCE_TIME = 0xFFFFFF;

// One symbol repeated run_length times.
struct RunLengthChunk {
  PacketStatus symbol = PacketStatus::NotReceived;
  std::uint16_t run_length = 0;  // 13 bits
  bool operator==(const RunLengthChunk&) const = default;
};

// Up to 14 one-bit symbols (not received or small delta) or up to 7 two-bit symbols. On
// the wire every slot is present: missing ones are written as not received, and a parsed
// chunk always holds 14 or 7.
struct StatusVectorChunk {
  bool two_bit = false;
  std::vector<PacketStatus> symbols;
  bool operator==(const StatusVectorChunk&) const = default;
};

using PacketStatusChunk = std::variant<RunLengthChunk, StatusVectorChunk>;

// The symbols a chunk stands for on the wire (a vector chunk: all 14 or 7 slots).
std::size_t chunk_symbol_count(const PacketStatusChunk& chunk);
// ErrRtcpFieldOutOfRange for a run above 8191, too many symbols, or a one-bit vector with
// a symbol other than 0 and 1.
Result<std::uint16_t> encode_chunk(const PacketStatusChunk& chunk);
PacketStatusChunk decode_chunk(std::uint16_t word);

struct RecvDelta {
  PacketStatus type = PacketStatus::ReceivedSmallDelta;  // small or large
  std::int64_t delta_us = 0;  // written in units of 250 us, truncated toward zero
  bool operator==(const RecvDelta&) const = default;
};

struct TransportLayerCc {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::uint16_t base_sequence_number = 0;
  std::uint16_t packet_status_count = 0;
  std::uint32_t reference_time = 0;  // 24 bits, in 64 ms
  std::uint8_t fb_pkt_count = 0;
  std::vector<PacketStatusChunk> packet_chunks;
  // One per received symbol with a delta, in status order.
  std::vector<RecvDelta> recv_deltas;

  // The status of each of the packet_status_count packets from the base number on.
  std::vector<PacketStatus> statuses() const;

  // Chunks are read until they cover the status count; each symbol with a delta then
  // takes one (small) or two (large) bytes, which must be there. At most 3 bytes of zero
  // padding may follow without the padding bit.
  static Result<TransportLayerCc> parse(std::span<const std::uint8_t> packet);
  // The chunks must cover the status count with no chunk wholly past it, and the deltas
  // must match the received symbols in number, type and range (ErrRtcpFieldOutOfRange).
  // The packet is padded to a multiple of 4 with RTCP padding.
  Result<void> marshal_to(std::vector<std::uint8_t>& out) const;
  bool operator==(const TransportLayerCc&) const = default;
};

}  // namespace peerlink::proto::rtcp
