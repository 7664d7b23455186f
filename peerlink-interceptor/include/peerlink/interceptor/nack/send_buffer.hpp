// The most recent packets written on one local stream, by sequence number; payloads are
// shared with the packets that went out, not copied.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <peerlink/proto/rtp.hpp>

namespace peerlink::interceptor::nack::send_buffer {

class SendBuffer {
 public:
  // size: a power of two, 1 .. 32768; see usable_size.
  SendBuffer(std::uint16_t size, std::optional<std::uint32_t> rtx_ssrc,
             std::optional<std::uint8_t> rtx_payload_type);
  static bool usable_size(std::uint16_t size) { return size != 0 && (size & (size - 1)) == 0; }

  void add(const proto::rtp::Packet& packet);
  // The stored packet with this number, when it is at most size - 1 behind the newest.
  const proto::rtp::Packet* get(std::uint16_t seq) const;
  // The resend of a stored packet: an RFC 4588 packet when the stream has an RTX SSRC and
  // payload type, else an exact copy.
  proto::rtp::Packet resend(const proto::rtp::Packet& stored);

 private:
  std::vector<std::optional<proto::rtp::Packet>> slots_;
  std::uint16_t size_;
  std::uint16_t mask_;
  std::uint16_t last_added_ = 0;
  bool started_ = false;
  std::optional<std::uint32_t> rtx_ssrc_;
  std::optional<std::uint8_t> rtx_payload_type_;
  std::uint16_t rtx_sequence_ = 0;
};

}  // namespace peerlink::interceptor::nack::send_buffer
