// The stream link's retransmission gate: lets a viewer's request for a packet of the
// link's own streams reach the NACK responder at most once per 100 ms, and measures the
// link's loss as the share of sent packets asked for again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <peerlink/interceptor/interceptor.hpp>
#include <peerlink/interceptor/registry.hpp>

namespace zarnu::stream::chain::nackgate {

namespace pi = peerlink::interceptor;

// Between the pacer (3000) and the NACK responder (4000).
inline constexpr std::uint64_t ORDER = 3500;
// A request let through suppresses its repeats for this long.
inline constexpr pi::Duration REPEAT_HOLD = pi::Duration::from_millis(100);
// The loss is measured over windows of this length.
inline constexpr pi::Duration LOSS_WINDOW = pi::Duration::from_secs(1);

class NackGate final : public pi::QueuedInterceptor {
 public:
  // Gates NACKs whose media SSRC is one of `media_ssrcs` (the link's video and sound) and
  // counts the RTP sent on them; NACKs for any other SSRC pass untouched. The loss is
  // kept in `loss_cell`. Enabled unless ZARNU_NO_LOSS_RECOVERY is "1".
  NackGate(std::shared_ptr<std::atomic<float>> loss_cell, std::vector<std::uint32_t> media_ssrcs);
  // The same with the switch given.
  NackGate(std::shared_ptr<std::atomic<float>> loss_cell, std::vector<std::uint32_t> media_ssrcs,
           bool enabled);

  static std::string type_name() { return "zarnu_client::stream::nackgate::NackGate"; }

  pi::Result<void> handle_read(pi::TaggedPacket packet) override;
  pi::Result<void> handle_write(pi::TaggedPacket packet) override;

  bool enabled() const { return enabled_; }
  // The smoothed loss, 0..1.
  float loss() const { return loss_; }
  // Numbers let through and new RTP packets sent in the current window.
  std::uint32_t passed() const { return passed_; }
  std::uint32_t sent() const { return sent_; }
  // Requests held for repeat suppression.
  std::size_t held() const { return recent_.size(); }

 private:
  struct Passed {
    pi::Instant at;
    std::uint64_t key;
  };

  bool own(std::uint32_t ssrc) const;
  void expire(pi::Instant now);
  // The NACK reduced to the numbers let through; none when nothing is left of it.
  std::optional<peerlink::proto::rtcp::TransportLayerNack> gate(
      peerlink::proto::rtcp::TransportLayerNack nack, pi::Instant now);
  void count_sent(const peerlink::proto::rtp::Packet& rtp, pi::Instant now);

  std::shared_ptr<std::atomic<float>> loss_cell_;
  std::vector<std::uint32_t> media_ssrcs_;
  bool enabled_;
  // (SSRC << 16 | sequence number) to the instant it was last let through.
  std::unordered_map<std::uint64_t, pi::Instant> recent_;
  pi::RingQueue<Passed> passed_order_;
  std::uint32_t passed_ = 0;
  std::unordered_map<std::uint32_t, std::uint16_t> highest_sent_;
  std::uint32_t sent_ = 0;
  std::optional<pi::Instant> window_start_;
  float loss_ = 0.0f;
};

// Adds a NackGate at Custom(3500) of a link's registry.
pi::Registry& register_gate(pi::Registry& registry, std::shared_ptr<std::atomic<float>> loss_cell,
                            std::vector<std::uint32_t> media_ssrcs);

}  // namespace zarnu::stream::chain::nackgate
