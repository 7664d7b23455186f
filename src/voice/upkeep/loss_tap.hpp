#pragma once

// The friends' view of our voice: every voice link's chain carries a LossTap that copies
// the reception report blocks of incoming RTCP into the link's ReportRing, which the
// engine reads once a second.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <peerlink/interceptor/interceptor.hpp>
#include <peerlink/interceptor/registry.hpp>
#include <peerlink/proto/rtcp_reports.hpp>

namespace zarnu::voice::upkeep::rtcp {

namespace pi = peerlink::interceptor;

// Written by the link's chain, read by the engine; each side takes the lock briefly.
class ReportRing {
 public:
  static constexpr std::size_t SLOTS = 4;
  // A sequence span beyond this is a restart, not a measurement.
  static constexpr std::uint32_t MAX_SPAN = 1'048'576;

  struct Entry {
    std::uint32_t highest_sequence = 0;
    std::int32_t lost = 0;  // the 24-bit signed cumulative count, sign-extended
  };

  void record(const peerlink::proto::rtcp::ReceptionReport& block);

  // Our voice's loss at the friend, 0..1; none before the first report.
  std::optional<double> loss() const;
  std::uint64_t reports() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t reports_ = 0;
  std::array<Entry, SLOTS> entries_{};
  std::uint8_t fraction_lost_ = 0;
};

// The chain stage: records every report block of every receiver and sender report read
// (whatever its SSRC) and passes all packets on unchanged.
class LossTap final : public pi::QueuedInterceptor {
 public:
  static constexpr std::uint64_t ORDER = 14000;

  explicit LossTap(std::shared_ptr<ReportRing> ring) : ring_(std::move(ring)) {}

  static std::string type_name() { return "zarnu_client::voice::rtcp::LossTap"; }

  peerlink::proto::Result<void> handle_read(pi::TaggedPacket packet) override;
  peerlink::proto::Result<void> handle_write(pi::TaggedPacket packet) override;

 private:
  std::shared_ptr<ReportRing> ring_;
};

// Places a LossTap feeding `ring` at Custom(14000) of a link's registry.
void register_loss_tap(pi::Registry& registry, std::shared_ptr<ReportRing> ring);

}  // namespace zarnu::voice::upkeep::rtcp
