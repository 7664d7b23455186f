#include <peerlink/interceptor/cc/feedback_adapter.hpp>

#include <algorithm>

namespace peerlink::interceptor::cc {

FeedbackAdapter::FeedbackAdapter() : ring_(64), by_transport_seq_(65536, NONE) {}

std::optional<PacketResult>* FeedbackAdapter::find(std::uint64_t index) {
  if (index < first_ || index >= next_index_) return nullptr;
  auto& slot = ring_[index & (ring_.size() - 1)];
  return slot ? &slot : nullptr;
}

std::uint64_t FeedbackAdapter::record_sent(std::uint32_t ssrc, std::uint16_t rtp_seq,
                                           std::optional<std::uint16_t> transport_seq,
                                           std::uint64_t size, Instant send_time) {
  if (next_index_ - first_ == ring_.size()) {
    std::vector<std::optional<PacketResult>> grown(ring_.size() * 2);
    for (std::uint64_t i = first_; i < next_index_; ++i) {
      grown[i & (grown.size() - 1)] = std::move(ring_[i & (ring_.size() - 1)]);
    }
    ring_ = std::move(grown);
  }
  const std::uint64_t index = next_index_++;
  if (transport_seq) by_transport_seq_[*transport_seq] = index;
  auto [table, fresh] = by_ssrc_seq_.try_emplace(ssrc);
  if (fresh) table->second.assign(65536, NONE);
  table->second[rtp_seq] = index;
  PacketResult r;
  r.send_time = send_time;
  r.index = index;
  r.size = size;
  r.ssrc = ssrc;
  r.rtp_seq = rtp_seq;
  r.transport_seq = transport_seq.value_or(0);
  r.has_transport_seq = transport_seq.has_value();
  ring_[index & (ring_.size() - 1)] = r;
  ++live_;
  return index;
}

void FeedbackAdapter::apply(std::uint64_t index, const FeedbackEntry& entry) {
  auto* slot = find(index);
  if (!slot) return;
  auto& r = **slot;
  r.received = entry.received;
  r.arrival_time = entry.arrival_time;
  r.ecn = entry.ecn;
  if (entry.received) highest_acked_ = std::max(highest_acked_.value_or(0), index);
}

void FeedbackAdapter::apply_by_transport_seq(const FeedbackEntry& entry) {
  if (const auto index = by_transport_seq_[entry.seq]; index != NONE) apply(index, entry);
}

void FeedbackAdapter::apply_by_ssrc_seq(std::uint32_t ssrc, const FeedbackEntry& entry) {
  auto it = by_ssrc_seq_.find(ssrc);
  if (it == by_ssrc_seq_.end()) return;
  if (const auto index = it->second[entry.seq]; index != NONE) apply(index, entry);
}

// Removes the record and its keys, whatever index the keys map to now.
void FeedbackAdapter::remove(std::optional<PacketResult>& slot) {
  if (slot->has_transport_seq) by_transport_seq_[slot->transport_seq] = NONE;
  if (auto it = by_ssrc_seq_.find(slot->ssrc); it != by_ssrc_seq_.end()) {
    it->second[slot->rtp_seq] = NONE;
  }
  slot.reset();
  --live_;
}

void FeedbackAdapter::skip_empty_front() {
  while (first_ < next_index_ && !ring_[first_ & (ring_.size() - 1)]) ++first_;
}

void FeedbackAdapter::drain_acknowledged(std::vector<PacketResult>& out) {
  out.clear();
  if (!highest_acked_ || *highest_acked_ < next_to_drain_) return;
  for (std::uint64_t i = std::max(next_to_drain_, first_); i <= *highest_acked_; ++i) {
    if (auto* slot = find(i)) {
      out.push_back(**slot);
      remove(*slot);
    }
  }
  next_to_drain_ = *highest_acked_ + 1;
  skip_empty_front();
}

// Records are in send order, and the stage stamps them with the instants the pacer
// released them at, so the walk stops at the first one sent at or after the cutoff.
void FeedbackAdapter::expire(Instant cutoff) {
  for (std::uint64_t i = first_; i < next_index_; ++i) {
    auto* slot = find(i);
    if (!slot) continue;
    if ((*slot)->send_time >= cutoff) break;
    if (!(*slot)->received) remove(*slot);
  }
  skip_empty_front();
}

std::vector<FeedbackEntry> entries_of(const proto::rtcp::TransportLayerCc& feedback) {
  std::vector<FeedbackEntry> out;
  std::int64_t running_us =
      static_cast<std::int64_t>(feedback.reference_time) * proto::rtcp::REFERENCE_TIME_UNIT_US;
  std::size_t next_delta = 0;
  std::uint16_t seq = feedback.base_sequence_number;
  for (const auto status : feedback.statuses()) {
    FeedbackEntry e;
    e.seq = seq++;
    switch (status) {
      case proto::rtcp::PacketStatus::ReceivedSmallDelta:
      case proto::rtcp::PacketStatus::ReceivedLargeDelta:
        e.received = true;
        if (next_delta < feedback.recv_deltas.size()) {
          running_us =
              std::max<std::int64_t>(running_us + feedback.recv_deltas[next_delta++].delta_us, 0);
          e.arrival_time = Duration::from_nanos(static_cast<std::uint64_t>(running_us) * 1000);
        }
        break;
      case proto::rtcp::PacketStatus::ReceivedWithoutDelta:
        e.received = true;
        break;
      case proto::rtcp::PacketStatus::NotReceived:
        break;
    }
    out.push_back(e);
  }
  return out;
}

std::int64_t ReportClock::unwrap(std::uint32_t report_timestamp) {
  if (!last_) {
    last_ = report_timestamp;
  } else {
    const auto last32 = static_cast<std::uint32_t>(*last_);
    *last_ += static_cast<std::int32_t>(report_timestamp - last32);
  }
  return *last_;
}

std::map<std::uint32_t, std::vector<FeedbackEntry>> entries_of(
    const proto::rtcp::CongestionControlFeedback& feedback, ReportClock& clock) {
  std::map<std::uint32_t, std::vector<FeedbackEntry>> out;
  const std::int64_t report = clock.unwrap(feedback.report_timestamp);
  for (const auto& block : feedback.report_blocks) {
    std::vector<FeedbackEntry> entries;
    entries.reserve(block.metric_blocks.size());
    std::uint16_t seq = block.begin_sequence;
    for (const auto& m : block.metric_blocks) {
      FeedbackEntry e;
      e.seq = seq++;
      if (m.received) {
        e.received = true;
        e.ecn = m.ecn;
        if (m.arrival_time_offset != proto::rtcp::ARRIVAL_TIME_OFFSET_UNAVAILABLE) {
          // 1/1024 s is 64 units of 1/65536 s.
          const std::int64_t units =
              std::max<std::int64_t>(report - std::int64_t{m.arrival_time_offset} * 64, 0);
          const auto u = static_cast<std::uint64_t>(units);
          e.arrival_time =
              Duration{u / 65536, static_cast<std::uint32_t>(u % 65536 * 1'000'000'000 / 65536)};
        }
      }
      entries.push_back(e);
    }
    out.insert_or_assign(block.media_ssrc, std::move(entries));
  }
  return out;
}

}  // namespace peerlink::interceptor::cc
