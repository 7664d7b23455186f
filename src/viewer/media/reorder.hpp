// Puts the video RTP packets back into sequence order. A packet after a gap waits until the
// gap is filled, the oldest waiting packet has waited the hold time, or 512 packets wait;
// then the gap is given up and counted as lost. Every instant comes from the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <peerlink/proto/rtp.hpp>

#include "viewer/media/conn_stats.hpp"

namespace zarnu::viewer::media {

class ReorderBuffer {
 public:
  using Packet = peerlink::proto::rtp::Packet;
  static constexpr std::size_t MAX_WAITING = 512;
  static constexpr Duration DEFAULT_HOLD = std::chrono::milliseconds(600);

  explicit ReorderBuffer(Duration hold = DEFAULT_HOLD) : hold_(hold) {}

  Duration hold() const { return hold_; }
  void set_hold(Duration hold) { hold_ = hold; }

  // The packets now in order, ascending; possibly none.
  std::vector<Packet> push(std::uint16_t sequence, Packet packet, Instant arrival);
  // Gives up every gap whose oldest waiting packet has waited the hold.
  std::vector<Packet> pop_expired(Instant now);
  // Gives up the gap in front of the waiting packets; releases the run behind it.
  std::vector<Packet> flush();
  // The oldest waiting arrival plus the hold; absent when nothing waits.
  std::optional<Instant> deadline() const;

  std::optional<std::uint64_t> next() const { return next_; }
  std::optional<std::uint64_t> first() const { return first_; }
  std::optional<std::uint64_t> highest() const { return highest_; }
  std::size_t waiting() const { return waiting_.size(); }
  std::uint64_t late() const { return late_; }
  std::uint64_t recovered() const { return recovered_; }
  std::uint64_t flushes() const { return flushes_; }
  std::uint64_t lost() const { return lost_; }
  // highest − first + 1, or 0 before the first packet.
  std::uint64_t expected() const;

 private:
  std::uint64_t unwrap(std::uint16_t sequence);
  void release_run(std::vector<Packet>& out);
  std::map<std::uint64_t, std::pair<Instant, Packet>>::const_iterator oldest() const;

  Duration hold_;
  std::optional<std::uint64_t> next_;
  std::optional<std::uint64_t> last_;
  std::optional<std::uint64_t> first_;
  std::optional<std::uint64_t> highest_;
  std::map<std::uint64_t, std::pair<Instant, Packet>> waiting_;
  std::uint64_t late_ = 0;
  std::uint64_t recovered_ = 0;
  std::uint64_t flushes_ = 0;
  std::uint64_t lost_ = 0;
};

}  // namespace zarnu::viewer::media
