#include <peerlink/interceptor/interceptor.hpp>
#include <peerlink/interceptor/nack/send_buffer.hpp>

namespace peerlink::interceptor::nack::send_buffer {

SendBuffer::SendBuffer(std::uint16_t size, std::optional<std::uint32_t> rtx_ssrc,
                       std::optional<std::uint8_t> rtx_payload_type)
    : slots_(size),
      size_(size),
      mask_(static_cast<std::uint16_t>(size - 1)),
      rtx_ssrc_(rtx_ssrc),
      rtx_payload_type_(rtx_payload_type) {}

void SendBuffer::add(const proto::rtp::Packet& packet) {
  const std::uint16_t seq = packet.header.sequence_number;
  if (!started_) {
    slots_[seq & mask_] = packet;
    last_added_ = seq;
    started_ = true;
    return;
  }
  if (seq == last_added_) return;
  if (!seq_after(seq, last_added_)) {
    slots_[seq & mask_] = packet;
    return;
  }
  // Empty the numbers skipped over; at most size slots need it.
  const std::uint16_t gap = static_cast<std::uint16_t>(seq - last_added_ - 1);
  if (gap >= size_) {
    for (auto& slot : slots_) slot.reset();
  } else {
    for (auto s = static_cast<std::uint16_t>(last_added_ + 1); s != seq; ++s)
      slots_[s & mask_].reset();
  }
  last_added_ = seq;
  slots_[seq & mask_] = packet;
}

const proto::rtp::Packet* SendBuffer::get(std::uint16_t seq) const {
  if (!started_) return nullptr;
  const std::uint16_t d = static_cast<std::uint16_t>(last_added_ - seq);
  if (d >= 32768 || d >= size_) return nullptr;
  const auto& slot = slots_[seq & mask_];
  if (!slot || slot->header.sequence_number != seq) return nullptr;
  return &*slot;
}

proto::rtp::Packet SendBuffer::resend(const proto::rtp::Packet& stored) {
  if (!rtx_ssrc_ || !rtx_payload_type_) return stored;
  proto::rtp::Packet rtx;
  rtx.header.marker = stored.header.marker;
  rtx.header.payload_type = *rtx_payload_type_;
  rtx.header.sequence_number = rtx_sequence_++;
  rtx.header.timestamp = stored.header.timestamp;
  rtx.header.ssrc = *rtx_ssrc_;
  std::vector<std::uint8_t> payload;
  payload.reserve(2 + stored.payload.size());
  payload.push_back(static_cast<std::uint8_t>(stored.header.sequence_number >> 8));
  payload.push_back(static_cast<std::uint8_t>(stored.header.sequence_number));
  payload.insert(payload.end(), stored.payload.begin(), stored.payload.end());
  rtx.payload = proto::SharedBytes(std::move(payload));
  return rtx;
}

}  // namespace peerlink::interceptor::nack::send_buffer
