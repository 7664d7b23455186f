#include <peerlink/interceptor/twcc/recorder.hpp>

#include <algorithm>

namespace peerlink::interceptor::twcc::recorder {

using proto::rtcp::PacketStatus;

bool ChunkBuilder::can_add(PacketStatus symbol) const {
  const std::size_t m = symbols_.size();
  if (m < proto::rtcp::TWO_BIT_VECTOR_SYMBOLS) return true;
  if (m < proto::rtcp::ONE_BIT_VECTOR_SYMBOLS && !has_large_delta_ &&
      symbol != PacketStatus::ReceivedLargeDelta) {
    return true;
  }
  return m < proto::rtcp::MAX_RUN_LENGTH && !has_mixed_symbols_ && symbol == symbols_.front();
}

void ChunkBuilder::add(PacketStatus symbol) {
  if (!symbols_.empty() && symbol != symbols_.front()) has_mixed_symbols_ = true;
  if (symbol == PacketStatus::ReceivedLargeDelta) has_large_delta_ = true;
  symbols_.push_back(symbol);
}

void ChunkBuilder::recompute() {
  has_mixed_symbols_ = false;
  has_large_delta_ = false;
  for (const auto s : symbols_) {
    if (s != symbols_.front()) has_mixed_symbols_ = true;
    if (s == PacketStatus::ReceivedLargeDelta) has_large_delta_ = true;
  }
}

proto::rtcp::PacketStatusChunk ChunkBuilder::encode() {
  const std::size_t m = symbols_.size();
  if (!has_mixed_symbols_) {
    proto::rtcp::RunLengthChunk run{symbols_.front(), static_cast<std::uint16_t>(m)};
    symbols_.clear();
    recompute();
    return run;
  }
  if (m == proto::rtcp::ONE_BIT_VECTOR_SYMBOLS) {
    proto::rtcp::StatusVectorChunk vec{false, std::move(symbols_)};
    symbols_.clear();
    recompute();
    return vec;
  }
  const std::size_t take = std::min(proto::rtcp::TWO_BIT_VECTOR_SYMBOLS, m);
  proto::rtcp::StatusVectorChunk vec{
      true, std::vector<PacketStatus>(symbols_.begin(), symbols_.begin() + take)};
  symbols_.erase(symbols_.begin(), symbols_.begin() + take);
  recompute();
  return vec;
}

FeedbackBuilder::FeedbackBuilder(std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                                 std::uint16_t base_seq, std::int64_t reference_time,
                                 std::uint8_t feedback_count)
    : reference_time_(reference_time),
      last_timestamp_us_(reference_time * proto::rtcp::REFERENCE_TIME_UNIT_US),
      sender_ssrc_(sender_ssrc),
      media_ssrc_(media_ssrc),
      base_seq_(base_seq),
      next_seq_(base_seq),
      feedback_count_(feedback_count) {}

bool FeedbackBuilder::add_received(std::uint16_t seq, std::int64_t arrival_us) {
  const std::int64_t delta = arrival_us - last_timestamp_us_;
  const std::int64_t rounded = delta >= 0 ? delta + 125 : delta - 125;
  const std::int64_t k = rounded / proto::rtcp::DELTA_UNIT_US;
  if (k < -32768 || k > 32767) return false;
  while (next_seq_ != seq) {
    if (!pending_.can_add(PacketStatus::NotReceived)) chunks_.push_back(pending_.encode());
    pending_.add(PacketStatus::NotReceived);
    ++next_seq_;
    ++status_count_;
  }
  const PacketStatus symbol =
      k >= 0 && k <= 255 ? PacketStatus::ReceivedSmallDelta : PacketStatus::ReceivedLargeDelta;
  if (!pending_.can_add(symbol)) chunks_.push_back(pending_.encode());
  pending_.add(symbol);
  deltas_.push_back({symbol, k * proto::rtcp::DELTA_UNIT_US});
  last_timestamp_us_ += k * proto::rtcp::DELTA_UNIT_US;
  ++next_seq_;
  ++status_count_;
  return true;
}

proto::rtcp::TransportLayerCc FeedbackBuilder::finish() {
  while (!pending_.empty()) chunks_.push_back(pending_.encode());
  proto::rtcp::TransportLayerCc cc;
  cc.sender_ssrc = sender_ssrc_;
  cc.media_ssrc = media_ssrc_;
  cc.base_sequence_number = base_seq_;
  cc.packet_status_count = status_count_;
  cc.reference_time = static_cast<std::uint32_t>(reference_time_) & proto::rtcp::MAX_REFERENCE_TIME;
  cc.fb_pkt_count = feedback_count_;
  cc.packet_chunks = std::move(chunks_);
  cc.recv_deltas = std::move(deltas_);
  return cc;
}

void Recorder::record(std::uint32_t media_ssrc, std::uint16_t seq, std::int64_t arrival_us) {
  media_ssrc_ = media_ssrc;
  std::int64_t u = seq;
  if (last_unwrapped_) {
    std::int64_t d = static_cast<std::int64_t>(seq) - (*last_unwrapped_ & 0xFFFF);
    if (d < -32768) d += 65536;
    if (d > 32768) d -= 65536;
    u = *last_unwrapped_ + d;
  }
  last_unwrapped_ = u;
  if (!window_start_) {
    window_start_ = u;
  } else {
    if (arrival_us >= 500'000 && *window_start_ >= arrivals_.end_seq()) {
      arrivals_.remove_old_packets(u, arrival_us - 500'000);
    }
    if (u < *window_start_) window_start_ = u;
  }
  if (arrivals_.has_received(u)) return;
  arrivals_.add_packet(u, arrival_us);
  if (*window_start_ < arrivals_.begin_seq()) window_start_ = arrivals_.begin_seq();
}

std::vector<proto::rtcp::TransportLayerCc> Recorder::build_feedback_packets() {
  std::vector<proto::rtcp::TransportLayerCc> out;
  if (!window_start_) return out;
  std::int64_t pos = *window_start_;
  while (pos < arrivals_.end_seq()) {
    auto q = arrivals_.find_next_received(pos);
    if (!q) break;
    const std::int64_t reference_time =
        q->second >= 0 ? q->second / proto::rtcp::REFERENCE_TIME_UNIT_US
                       : (q->second - proto::rtcp::REFERENCE_TIME_UNIT_US + 1) /
                             proto::rtcp::REFERENCE_TIME_UNIT_US;
    const auto base = static_cast<std::uint16_t>(std::max(q->first - 32766, pos) & 0xFFFF);
    FeedbackBuilder builder(sender_ssrc_, media_ssrc_, base, reference_time, feedback_count_++);
    builder.add_received(static_cast<std::uint16_t>(q->first & 0xFFFF), q->second);
    pos = q->first + 1;
    while (true) {
      q = arrivals_.find_next_received(pos);
      if (!q || !builder.add_received(static_cast<std::uint16_t>(q->first & 0xFFFF), q->second)) {
        break;
      }
      pos = q->first + 1;
    }
    out.push_back(builder.finish());
  }
  window_start_ = pos;
  return out;
}

}  // namespace peerlink::interceptor::twcc::recorder
