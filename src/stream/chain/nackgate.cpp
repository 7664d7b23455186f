/*
 * Thins out repeated retransmission requests and turns the rest into a loss figure. Incoming RTCP
 * goes through handle_read, where gate strips recently passed numbers; outgoing RTP goes through
 * handle_write, where count_sent counts new packets. Both counters meet in count_sent, which folds
 * them into loss_ once a window is over; handle_read publishes the result to the shared cell.
 */
#include "stream/chain/nackgate.hpp"

#include <algorithm>
#include <variant>

#include "switches/switches.hpp"

namespace zarnu::stream::chain::nackgate {

namespace rtcp = peerlink::proto::rtcp;
using peerlink::proto::saturating_since;

namespace {

// The sequence number fills the low 16 bits, so keys of different streams cannot collide: SSRC 1
// with number 5 gives 65541.
std::uint64_t key_of(std::uint32_t ssrc, std::uint16_t seq) {
  return (std::uint64_t{ssrc} << 16) | seq;
}

}  // namespace

NackGate::NackGate(std::shared_ptr<std::atomic<float>> loss_cell,
                   std::vector<std::uint32_t> media_ssrcs)
    : NackGate(std::move(loss_cell), std::move(media_ssrcs), !switches::no_loss_recovery()) {}

NackGate::NackGate(std::shared_ptr<std::atomic<float>> loss_cell,
                   std::vector<std::uint32_t> media_ssrcs, bool enabled)
    : loss_cell_(std::move(loss_cell)), media_ssrcs_(std::move(media_ssrcs)), enabled_(enabled) {}

bool NackGate::own(std::uint32_t ssrc) const {
  return std::find(media_ssrcs_.begin(), media_ssrcs_.end(), ssrc) != media_ssrcs_.end();
}

pi::Result<void> NackGate::handle_read(pi::TaggedPacket packet) {
  auto* compound = packet.rtcp();
  if (compound && enabled_) {
    const pi::Instant now = packet.instant;
    pi::RtcpCompound kept;
    kept.reserve(compound->size());
    for (auto& p : *compound) {
      auto* nack = std::get_if<rtcp::TransportLayerNack>(&p);
      if (!nack || !own(nack->media_ssrc)) {
        kept.push_back(std::move(p));
      } else if (auto gated = gate(std::move(*nack), now)) {
        kept.emplace_back(std::move(*gated));
      }
    }
    *compound = std::move(kept);
    // A compound with nothing left is dropped instead of being queued empty.
    if (!compound->empty()) read_queue_.push_back(std::move(packet));
  } else {
    read_queue_.push_back(std::move(packet));
  }
  // Stored on each read, whatever the packet, so a figure worked out while sending reaches the
  // cell with the next incoming packet.
  if (loss_cell_) loss_cell_->store(loss_, std::memory_order_relaxed);
  return {};
}

void NackGate::expire(pi::Instant now) {
  // Entries are appended as they pass, so the oldest is in front and the loop can stop at the
  // first one still held.
  while (!passed_order_.empty() && saturating_since(now, passed_order_.front().at) >= REPEAT_HOLD) {
    const Passed old = passed_order_.take_front();
    // A later pass of the same request keeps its newer entry.
    if (auto it = recent_.find(old.key); it != recent_.end() && it->second == old.at) {
      recent_.erase(it);
    }
  }
}

std::optional<rtcp::TransportLayerNack> NackGate::gate(rtcp::TransportLayerNack nack,
                                                       pi::Instant now) {
  expire(now);
  const std::vector<std::uint16_t> asked = nack.sequence_numbers();
  std::vector<std::uint16_t> through;
  through.reserve(asked.size());
  for (const std::uint16_t seq : asked) {
    const std::uint64_t key = key_of(nack.media_ssrc, seq);
    // A held repeat does not renew the instant: asked for at 0, 60 and 110 ms, a number passes at
    // 0 and 110. A number listed twice in one NACK passes once.
    auto [it, fresh] = recent_.try_emplace(key, now);
    if (!fresh && saturating_since(now, it->second) < REPEAT_HOLD) continue;
    it->second = now;
    passed_order_.push_back({now, key});
    ++passed_;
    through.push_back(seq);
  }
  // Checked before the empty case, so a NACK that names no numbers goes on unchanged instead of
  // vanishing.
  if (through.size() == asked.size()) return nack;
  if (through.empty()) return std::nullopt;
  nack.nacks = rtcp::nack_pairs_from_sequence_numbers(through);
  return nack;
}

pi::Result<void> NackGate::handle_write(pi::TaggedPacket packet) {
  if (const auto* rtp = packet.rtp()) count_sent(*rtp, packet.instant);
  write_queue_.push_back(std::move(packet));
  return {};
}

void NackGate::count_sent(const peerlink::proto::rtp::Packet& rtp, pi::Instant now) {
  const std::uint32_t ssrc = rtp.header.ssrc;
  const std::uint16_t seq = rtp.header.sequence_number;
  if (own(ssrc)) {
    auto [it, fresh] = highest_sent_.try_emplace(ssrc, seq);
    // Only a number ahead of the highest one counts, so packets sent again or out of order do not
    // inflate sent_.
    if (fresh || pi::seq_after(seq, it->second)) {
      it->second = seq;
      ++sent_;
    }
  }
  if (!window_start_) {
    window_start_ = now;
    return;
  }
  if (saturating_since(now, *window_start_) < LOSS_WINDOW) return;
  // A number can pass again after the hold, so passed_ may exceed sent_ and the ratio is capped.
  // With 10 passed of 200 sent it is 0.05, and loss_ goes from 0 to 0.025, then to 0.0375 after a
  // second such window.
  const float ratio =
      sent_ == 0 ? 0.0f : std::min(static_cast<float>(passed_) / static_cast<float>(sent_), 1.0f);
  loss_ = loss_ * 0.5f + ratio * 0.5f;
  window_start_ = now;
  passed_ = 0;
  sent_ = 0;
}

pi::Registry& register_gate(pi::Registry& registry, std::shared_ptr<std::atomic<float>> loss_cell,
                            std::vector<std::uint32_t> media_ssrcs) {
  return registry.add(pi::InterceptorOrder::custom(ORDER),
                      std::make_unique<NackGate>(std::move(loss_cell), std::move(media_ssrcs)));
}

}  // namespace zarnu::stream::chain::nackgate
