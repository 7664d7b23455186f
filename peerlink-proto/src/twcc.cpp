/*
 * Converts transport-wide congestion control feedback between RTCP bytes and a structure of status
 * chunks and receive deltas. The chunks give one status symbol per packet, and the symbols decide
 * how many deltas follow and how wide they are. Parsing therefore reads the chunks first, sizes
 * the deltas from them and then reads the deltas; marshalling checks that chunks, packet count and
 * deltas agree before it writes. Both directions walk the symbols through one shared helper, so
 * they agree on where the last chunk stops counting.
 */
#include <peerlink/proto/twcc.hpp>

#include <string>

#include <peerlink/proto/rtcp_header.hpp>

#include "bytes.hpp"
#include "rtcp_common.hpp"

namespace peerlink::proto::rtcp {

namespace {

constexpr std::size_t FIXED_SIZE = 16;  // SSRCs, base, count, reference time, fb count
// Limits in delta units: a small delta is one unsigned byte, a large one a signed 16-bit number.
constexpr std::int64_t SMALL_MAX_UNITS = 255;
constexpr std::int64_t LARGE_MIN_UNITS = -32768;
constexpr std::int64_t LARGE_MAX_UNITS = 32767;

// The two bits of a symbol can also hold 3, which has no delta here, just like NotReceived.
bool has_delta(PacketStatus s) {
  return s == PacketStatus::ReceivedSmallDelta || s == PacketStatus::ReceivedLargeDelta;
}

std::string name(PacketStatus s) {
  return std::to_string(static_cast<int>(s));
}

// Calls visit(symbol) for each of the first count symbols of the chunks; stops early
// when visit returns false.
template <class Visit>
void for_each_status(const std::vector<PacketStatusChunk>& chunks, std::size_t count,
                     Visit&& visit) {
  // Runs across all chunks, so the unused tail of the last chunk is never visited: with count 10,
  // a 14-slot vector yields its first 10 symbols.
  std::size_t done = 0;
  for (const auto& chunk : chunks) {
    if (done >= count) return;
    if (const auto* run = std::get_if<RunLengthChunk>(&chunk)) {
      for (std::size_t i = 0; i < run->run_length && done < count; ++i, ++done) {
        if (!visit(run->symbol)) return;
      }
    } else {
      const auto& vec = std::get<StatusVectorChunk>(chunk);
      const std::size_t slots = vec.two_bit ? TWO_BIT_VECTOR_SYMBOLS : ONE_BIT_VECTOR_SYMBOLS;
      for (std::size_t i = 0; i < slots && done < count; ++i, ++done) {
        // A vector may hold fewer symbols than its slots. The rest count as NotReceived, matching
        // the zero bits that encode_chunk leaves for them.
        if (!visit(i < vec.symbols.size() ? vec.symbols[i] : PacketStatus::NotReceived)) return;
      }
    }
  }
}

}  // namespace

// A vector chunk counts all its slots, even when fewer symbols are stored, because that is what
// its 16-bit word covers on the wire.
std::size_t chunk_symbol_count(const PacketStatusChunk& chunk) {
  if (const auto* run = std::get_if<RunLengthChunk>(&chunk)) return run->run_length;
  return std::get<StatusVectorChunk>(chunk).two_bit ? TWO_BIT_VECTOR_SYMBOLS
                                                    : ONE_BIT_VECTOR_SYMBOLS;
}

Result<std::uint16_t> encode_chunk(const PacketStatusChunk& chunk) {
  if (const auto* run = std::get_if<RunLengthChunk>(&chunk)) {
    // The length has 13 bits; a larger one would spill into the symbol bits above it.
    if (run->run_length > MAX_RUN_LENGTH) {
      return fail(ErrorKind::ErrRtcpFieldOutOfRange,
                  "run length " + std::to_string(run->run_length));
    }
    // The top bit stays 0 to mark a run; the symbol sits in bits 13 and 14. Symbol 1 with run
    // length 5 gives 0x2005.
    return static_cast<std::uint16_t>(static_cast<unsigned>(run->symbol) << 13 | run->run_length);
  }
  const auto& vec = std::get<StatusVectorChunk>(chunk);
  const std::size_t slots = vec.two_bit ? TWO_BIT_VECTOR_SYMBOLS : ONE_BIT_VECTOR_SYMBOLS;
  if (vec.symbols.size() > slots) {
    return fail(ErrorKind::ErrRtcpFieldOutOfRange,
                std::to_string(vec.symbols.size()) + " symbols in a status vector");
  }
  // Bit 15 marks a vector and bit 14 the two-bit form. Symbols fill the word from the high end, so
  // two-bit symbols 1 and 2 followed by nothing give 0xD800.
  unsigned word = 0x8000 | (vec.two_bit ? 0x4000 : 0);
  for (std::size_t i = 0; i < vec.symbols.size(); ++i) {
    const auto s = static_cast<unsigned>(vec.symbols[i]);
    if (vec.two_bit) {
      word |= s << (12 - 2 * i);
    } else {
      // A one-bit slot can carry 0 or 1; a larger value would overwrite its neighbour's bit.
      if (s > 1)
        return fail(ErrorKind::ErrRtcpFieldOutOfRange, "one-bit symbol " + name(vec.symbols[i]));
      word |= s << (13 - i);
    }
  }
  return static_cast<std::uint16_t>(word);
}

// Inverse of encode_chunk and cannot fail, as any 16-bit word is either a run or a vector. 0x2005
// reads as symbol 1 five times. A vector comes back with all its slots filled, including those
// past the packet count.
PacketStatusChunk decode_chunk(std::uint16_t word) {
  if ((word & 0x8000) == 0) {
    return RunLengthChunk{static_cast<PacketStatus>((word >> 13) & 0x3),
                          static_cast<std::uint16_t>(word & 0x1FFF)};
  }
  StatusVectorChunk vec;
  vec.two_bit = (word & 0x4000) != 0;
  if (vec.two_bit) {
    vec.symbols.reserve(TWO_BIT_VECTOR_SYMBOLS);
    for (int i = 0; i < 7; ++i)
      vec.symbols.push_back(static_cast<PacketStatus>((word >> (12 - 2 * i)) & 0x3));
  } else {
    vec.symbols.reserve(ONE_BIT_VECTOR_SYMBOLS);
    for (int i = 0; i < 14; ++i)
      vec.symbols.push_back(static_cast<PacketStatus>((word >> (13 - i)) & 0x1));
  }
  return vec;
}

// Expands the chunks to one status per packet, starting at base_sequence_number. The result is
// shorter than packet_status_count if the chunks cover fewer packets, which parse does not let
// through.
std::vector<PacketStatus> TransportLayerCc::statuses() const {
  std::vector<PacketStatus> out;
  out.reserve(packet_status_count);
  for_each_status(packet_chunks, packet_status_count, [&](PacketStatus s) {
    out.push_back(s);
    return true;
  });
  return out;
}

Result<TransportLayerCc> TransportLayerCc::parse(std::span<const std::uint8_t> packet) {
  auto body = wire::packet_body(packet, packet_type::TRANSPORT_SPECIFIC_FEEDBACK,
                                "transport-wide feedback");
  if (!body) return std::unexpected(body.error());
  if (body->header.count != format::TRANSPORT_CC) {
    return fail(ErrorKind::ErrRtcpInvalidPacket,
                "transport-wide feedback: format " + std::to_string(body->header.count));
  }
  const auto b = body->bytes;
  // Must precede the reads below, which use fixed offsets up to byte 15. It also starts the
  // invariant that at never exceeds b.size(), so the unsigned subtractions further down cannot
  // wrap.
  if (b.size() < FIXED_SIZE) {
    return fail(ErrorKind::ErrRtcpInvalidPacket, "transport-wide feedback: fixed fields");
  }
  TransportLayerCc cc;
  cc.sender_ssrc = detail::read_u32(b, 0);
  cc.media_ssrc = detail::read_u32(b, 4);
  cc.base_sequence_number = detail::read_u16(b, 8);
  cc.packet_status_count = detail::read_u16(b, 10);
  cc.reference_time = detail::read_u24(b, 12);
  cc.fb_pkt_count = b[15];

  std::size_t at = FIXED_SIZE;
  std::size_t covered = 0;
  // The number of chunks is not sent; they end once their symbols reach the packet count. A run of
  // length 0 adds nothing to covered but still uses two bytes, so the loop ends at the latest when
  // the bytes run out.
  while (covered < cc.packet_status_count) {
    if (b.size() - at < 2) {
      return fail(ErrorKind::ErrRtcpInvalidPacket,
                  "transport-wide feedback: chunks cover " + std::to_string(covered) + " of " +
                      std::to_string(cc.packet_status_count) + " packets");
    }
    cc.packet_chunks.push_back(decode_chunk(detail::read_u16(b, at)));
    covered += chunk_symbol_count(cc.packet_chunks.back());
    at += 2;
  }

  // Size the deltas before storing them: a short packet can claim thousands.
  std::size_t delta_bytes = 0;
  std::size_t delta_count = 0;
  // One byte per small delta and two per large one: two small and one large need 4 bytes. Using
  // the same walk as the reading pass below is what lets that pass read without checks of its own.
  for_each_status(cc.packet_chunks, cc.packet_status_count, [&](PacketStatus s) {
    if (has_delta(s)) {
      delta_bytes += s == PacketStatus::ReceivedSmallDelta ? 1 : 2;
      ++delta_count;
    }
    return true;
  });
  if (b.size() - at < delta_bytes) {
    return fail(ErrorKind::ErrRtcpInvalidPacket,
                "transport-wide feedback: " + std::to_string(delta_bytes) + " delta bytes, " +
                    std::to_string(b.size() - at) + " left");
  }
  cc.recv_deltas.reserve(delta_count);
  for_each_status(cc.packet_chunks, cc.packet_status_count, [&](PacketStatus s) {
    if (s == PacketStatus::ReceivedSmallDelta) {
      cc.recv_deltas.push_back({s, std::int64_t{b[at]} * DELTA_UNIT_US});
      at += 1;
    } else if (s == PacketStatus::ReceivedLargeDelta) {
      // The cast restores the sign: 0xFFFF is -1 unit, a packet that arrived before the one
      // preceding it.
      const auto units = static_cast<std::int16_t>(detail::read_u16(b, at));
      cc.recv_deltas.push_back({s, std::int64_t{units} * DELTA_UNIT_US});
      at += 2;
    }
    return true;
  });
  // Up to three leftover bytes are accepted, as many as filling up to a 32-bit boundary can take;
  // more means that chunks and deltas do not describe the packet.
  if (b.size() - at > 3) {
    return fail(
        ErrorKind::ErrRtcpInvalidPacket,
        "transport-wide feedback: " + std::to_string(b.size() - at) + " bytes after the deltas");
  }
  return cc;
}

// Appends one packet to out. The field checks come before the first write, and a chunk that fails
// to encode later rolls the output back.
Result<void> TransportLayerCc::marshal_to(std::vector<std::uint8_t>& out) const {
  if (reference_time > MAX_REFERENCE_TIME) {
    return fail(ErrorKind::ErrRtcpFieldOutOfRange,
                "reference time " + std::to_string(reference_time));
  }
  std::size_t covered = 0;
  for (const auto& chunk : packet_chunks) {
    // A chunk must start before the packet count is reached, since parse stops reading chunks
    // there and would take an extra one for deltas. With a count of 20, two 14-slot vectors pass
    // (0, then 14 covered) and a third is refused at 28.
    if (covered >= packet_status_count) {
      return fail(ErrorKind::ErrRtcpFieldOutOfRange, "chunk past the packet status count");
    }
    covered += chunk_symbol_count(chunk);
  }
  if (covered < packet_status_count) {
    return fail(ErrorKind::ErrRtcpFieldOutOfRange,
                "chunks cover " + std::to_string(covered) + " of " +
                    std::to_string(packet_status_count) + " packets");
  }
  // Walks symbols and deltas in step: next advances only on symbols that carry a delta, and the
  // delta's type must equal the symbol. The lambda can only stop the walk, so the reason travels
  // out through mismatch.
  std::size_t next = 0;
  std::string mismatch;
  for_each_status(packet_chunks, packet_status_count, [&](PacketStatus s) {
    if (!has_delta(s)) return true;
    if (next >= recv_deltas.size() || recv_deltas[next].type != s) {
      mismatch = "delta " + std::to_string(next) + " does not match symbol " + name(s);
      return false;
    }
    // The range applies to whole units; integer division drops a remainder smaller than
    // DELTA_UNIT_US.
    const std::int64_t units = recv_deltas[next].delta_us / DELTA_UNIT_US;
    const bool fits = s == PacketStatus::ReceivedSmallDelta
                          ? units >= 0 && units <= SMALL_MAX_UNITS
                          : units >= LARGE_MIN_UNITS && units <= LARGE_MAX_UNITS;
    if (!fits) {
      mismatch =
          "delta of " + std::to_string(recv_deltas[next].delta_us) + " us for symbol " + name(s);
      return false;
    }
    ++next;
    return true;
  });
  // The walk ended without a mismatch, yet deltas are left that no symbol accounts for.
  if (mismatch.empty() && next != recv_deltas.size()) {
    mismatch = std::to_string(recv_deltas.size()) + " deltas for " + std::to_string(next) +
               " received packets";
  }
  if (!mismatch.empty()) return fail(ErrorKind::ErrRtcpFieldOutOfRange, mismatch);

  const auto start =
      wire::begin_packet(out, format::TRANSPORT_CC, packet_type::TRANSPORT_SPECIFIC_FEEDBACK);
  detail::put_u32(out, sender_ssrc);
  detail::put_u32(out, media_ssrc);
  detail::put_u16(out, base_sequence_number);
  detail::put_u16(out, packet_status_count);
  detail::put_u24(out, reference_time);
  out.push_back(fb_pkt_count);
  for (const auto& chunk : packet_chunks) {
    auto word = encode_chunk(chunk);
    if (!word) {
      // Cuts off the partly written packet, leaving whatever out held before it.
      out.resize(start);
      return std::unexpected(word.error());
    }
    detail::put_u16(out, *word);
  }
  // The check above proved that the deltas stand in symbol order and fit their width, so the
  // narrowing casts lose nothing; -1 unit is written as FF FF.
  for (const auto& d : recv_deltas) {
    const std::int64_t units = d.delta_us / DELTA_UNIT_US;
    if (d.type == PacketStatus::ReceivedSmallDelta) {
      out.push_back(static_cast<std::uint8_t>(units));
    } else {
      detail::put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(units)));
    }
  }
  return wire::end_packet(out, start, true, "transport-wide feedback");
}

}  // namespace peerlink::proto::rtcp
