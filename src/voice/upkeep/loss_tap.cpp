#include "voice/upkeep/loss_tap.hpp"

#include <algorithm>
#include <variant>

namespace zarnu::voice::upkeep::rtcp {

namespace {

std::int32_t sign_extend_24(std::uint32_t v) {
  v &= 0xFFFFFF;
  return (v & 0x800000) ? static_cast<std::int32_t>(v | 0xFF000000u) : static_cast<std::int32_t>(v);
}

}  // namespace

void ReportRing::record(const peerlink::proto::rtcp::ReceptionReport& block) {
  std::lock_guard lock(mutex_);
  entries_[reports_ % SLOTS] = {block.last_sequence_number, sign_extend_24(block.total_lost)};
  fraction_lost_ = block.fraction_lost;
  ++reports_;
}

std::uint64_t ReportRing::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

std::optional<double> ReportRing::loss() const {
  std::lock_guard lock(mutex_);
  if (reports_ == 0) return std::nullopt;
  double loss = fraction_lost_ / 256.0;
  if (reports_ >= 2) {
    const Entry& newest = entries_[(reports_ - 1) % SLOTS];
    const Entry& oldest = reports_ < SLOTS ? entries_[0] : entries_[reports_ % SLOTS];
    const std::uint32_t span = newest.highest_sequence - oldest.highest_sequence;
    if (span != 0 && span <= MAX_SPAN) {
      // Duplicates can lower the cumulative count: a fall is no loss, not a wrap.
      const std::int64_t lost = std::int64_t{newest.lost} - std::int64_t{oldest.lost};
      loss = std::min(static_cast<double>(std::max<std::int64_t>(lost, 0)) / span, 1.0);
    }
  }
  return loss;
}

peerlink::proto::Result<void> LossTap::handle_read(pi::TaggedPacket packet) {
  if (const auto* compound = packet.rtcp()) {
    for (const auto& p : *compound) {
      if (const auto* rr = std::get_if<peerlink::proto::rtcp::ReceiverReport>(&p)) {
        for (const auto& block : rr->reports) ring_->record(block);
      } else if (const auto* sr = std::get_if<peerlink::proto::rtcp::SenderReport>(&p)) {
        for (const auto& block : sr->reports) ring_->record(block);
      }
    }
  }
  read_queue_.push_back(std::move(packet));
  return {};
}

peerlink::proto::Result<void> LossTap::handle_write(pi::TaggedPacket packet) {
  write_queue_.push_back(std::move(packet));
  return {};
}

void register_loss_tap(pi::Registry& registry, std::shared_ptr<ReportRing> ring) {
  registry.add(pi::InterceptorOrder::custom(LossTap::ORDER),
               std::make_unique<LossTap>(std::move(ring)));
}

}  // namespace zarnu::voice::upkeep::rtcp
