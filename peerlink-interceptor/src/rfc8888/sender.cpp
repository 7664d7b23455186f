#include <peerlink/interceptor/report/sender_stream.hpp>
#include <peerlink/interceptor/rfc8888/sender.hpp>

#include <algorithm>

namespace peerlink::interceptor::rfc8888::sender {

void SsrcArrivals::add(Instant arrival, std::uint16_t seq, std::uint8_t ecn) {
  std::int64_t u = seq;
  if (!last_unwrapped_) {
    last_unwrapped_ = u;
  } else {
    const auto diff =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - (*last_unwrapped_ & 0xFFFF)));
    u = std::max<std::int64_t>(*last_unwrapped_ + diff, 0);
    last_unwrapped_ = std::max(*last_unwrapped_, u);
  }
  if (!started_) {
    begin_seq_ = u;
    started_ = true;
  } else if (u < begin_seq_) {
    return;
  }
  arrivals_[u] = Arrival{arrival, ecn};
  highest_seq_ = std::max(highest_seq_, u);
}

proto::rtcp::CcfbReportBlock SsrcArrivals::build_block(Instant now, std::int64_t max_reports) {
  proto::rtcp::CcfbReportBlock block;
  block.media_ssrc = ssrc_;
  if (arrivals_.empty()) {
    block.begin_sequence = static_cast<std::uint16_t>(begin_seq_ & 0xFFFF);
    return block;
  }
  std::int64_t count = highest_seq_ - begin_seq_ + 1;
  if (count > max_reports) {
    begin_seq_ = highest_seq_ - max_reports + 1;
    std::erase_if(arrivals_, [&](const auto& entry) { return entry.first < begin_seq_; });
    count = max_reports;
  }
  const std::int64_t first = begin_seq_;
  block.begin_sequence = static_cast<std::uint16_t>(first & 0xFFFF);
  if (count <= 0) return block;
  block.metric_blocks.reserve(static_cast<std::size_t>(count));
  for (std::int64_t q = first; q <= highest_seq_; ++q) {
    auto it = arrivals_.find(q);
    if (it == arrivals_.end()) {
      block.metric_blocks.push_back({false, 0, 0});
      continue;
    }
    std::uint16_t offset = proto::rtcp::ARRIVAL_TIME_OFFSET_UNAVAILABLE;
    if (it->second.at <= now) {
      const double a = proto::saturating_since(now, it->second.at).as_secs_f64() * 1024.0;
      offset = a > 8189.0 ? proto::rtcp::MAX_ARRIVAL_TIME_OFFSET : static_cast<std::uint16_t>(a);
    }
    block.metric_blocks.push_back({true, it->second.ecn, offset});
    if (q == begin_seq_) {
      arrivals_.erase(it);
      ++begin_seq_;
    }
  }
  return block;
}

void CcfbRecorder::record(Instant arrival, std::uint32_t ssrc, std::uint16_t seq,
                          std::uint8_t ecn) {
  streams_.try_emplace(ssrc, ssrc).first->second.add(arrival, seq, ecn);
}

bool CcfbRecorder::has_arrivals() const {
  return std::ranges::any_of(streams_, [](const auto& s) { return s.second.has_arrivals(); });
}

proto::rtcp::CongestionControlFeedback CcfbRecorder::build_report(Instant now,
                                                                  std::uint32_t sender_ssrc,
                                                                  std::uint32_t report_timestamp,
                                                                  std::uint64_t size) {
  proto::rtcp::CongestionControlFeedback report;
  report.sender_ssrc = sender_ssrc;
  report.report_timestamp = report_timestamp;
  const auto n = static_cast<std::int64_t>(streams_.size());
  if (n == 0) return report;
  const std::int64_t body = std::max<std::int64_t>(static_cast<std::int64_t>(size) - 12, 0);
  const std::int64_t room = std::max<std::int64_t>(body - 8 * n, 0);
  const std::int64_t max_reports = std::min<std::int64_t>(
      room / 2 / n, static_cast<std::int64_t>(proto::rtcp::MAX_METRIC_BLOCKS));
  for (auto& [_, arrivals] : streams_)
    report.report_blocks.push_back(arrivals.build_block(now, max_reports));
  return report;
}

Result<void> Rfc8888Interceptor::handle_read(TaggedPacket packet) {
  if (const auto* rtp = packet.rtp(); rtp && !bound_ssrcs_.empty()) {
    if (bound_ssrcs_.contains(rtp->header.ssrc)) {
      recorder_.record(packet.instant, rtp->header.ssrc, rtp->header.sequence_number, 0);
      if (!next_report_at_ && !settings_.interval.is_zero()) {
        next_report_at_ = proto::saturating_after(packet.instant, settings_.interval);
      }
    }
  }
  read_queue_.push_back(std::move(packet));
  return {};
}

Result<void> Rfc8888Interceptor::handle_write(TaggedPacket packet) {
  write_queue_.push_back(std::move(packet));
  return {};
}

Result<void> Rfc8888Interceptor::handle_timeout(Instant now) {
  if (!next_report_at_) {
    if (!bound_ssrcs_.empty() && !settings_.interval.is_zero()) {
      next_report_at_ = proto::saturating_after(now, settings_.interval);
    }
    return {};
  }
  if (now < *next_report_at_) return {};
  next_report_at_ = proto::saturating_after(now, settings_.interval);
  if (!recorder_.has_arrivals()) return {};
  if (!wall_time_) {
    wall_instant_ = now;
    wall_time_ = wall_clock_();
  }
  const Duration wall =
      proto::saturating_sum(*wall_time_, proto::saturating_since(now, wall_instant_));
  const auto timestamp =
      static_cast<std::uint32_t>(report::sender_stream::ntp_timestamp(wall) >> 16);
  auto report = recorder_.build_report(now, settings_.sender_ssrc, timestamp, settings_.max_size);
  if (!report.report_blocks.empty()) {
    write_queue_.push_back(TaggedPacket::made(std::move(report), now));
  }
  return {};
}

void Rfc8888Interceptor::bind_remote_stream(const StreamInfo& info) {
  bound_ssrcs_.insert(info.ssrc);
}

void Rfc8888Interceptor::unbind_remote_stream(const StreamInfo& info) {
  bound_ssrcs_.erase(info.ssrc);
  recorder_.drop(info.ssrc);
  if (bound_ssrcs_.empty()) next_report_at_.reset();
}

}  // namespace peerlink::interceptor::rfc8888::sender
