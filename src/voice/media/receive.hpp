#pragma once

// The receive path of one friend's remote audio track: RTP timestamps to 10 ms frame
// numbers, loss and late arrivals, RED unpacked, copies already delivered skipped, frames
// pushed into the friend's packet ring through its hand-over slot.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "audio/packet_ring.hpp"
#include "voice/media/red.hpp"
#include "voice/media/ring_slot.hpp"

namespace peerlink::media_stream::track_remote {
class TrackRemote;
}

namespace zarnu::voice::media {

// What the reader counts for a friend, shared with the engine (the pipeline's own figures
// of the friend are in audio::pipeline::FriendStats).
struct ReaderCounters {
  using Counter = std::atomic<uint64_t>;
  Counter pushed{0};     // frames handed to the ring
  Counter dropped{0};    // frames that found no ring, a full ring, or were over 512 bytes
  Counter lost{0};       // sequence numbers given up as lost
  Counter late{0};       // missing sequence numbers that arrived after all
  Counter red_used{0};   // frames delivered from redundant blocks
  Counter red_depth{0};  // 0 after a plain packet, else the widest RED span since (at most 8)
};

// Missing RTP sequence numbers: at most the 50 nearest to the newest are waited for.
class LossTracker {
 public:
  static constexpr std::size_t WINDOW = 50;

  struct Result {
    uint64_t lost = 0;
    uint64_t late = 0;
  };

  LossTracker() { missing_.reserve(2 * WINDOW + 1); }
  Result observe(uint16_t seq);
  void clear();

 private:
  std::optional<uint16_t> last_;
  std::vector<uint16_t> missing_;  // oldest first
};

// RTP timestamps (48 kHz) to 10 ms frame numbers; the base moves only forward.
class FrameClock {
 public:
  uint16_t frame(uint32_t timestamp);
  void clear() { base_.reset(), frame_at_base_ = 0; }

 private:
  std::optional<uint32_t> base_;
  uint16_t frame_at_base_ = 0;
};

// The per-packet work of the reader, without the track.
class ReceivePath {
 public:
  ReceivePath(std::shared_ptr<RingSlot> slot, std::shared_ptr<ReaderCounters> counters);

  void handle(uint8_t payload_type, uint16_t seq, uint32_t timestamp,
              std::span<const uint8_t> payload);
  // Lets go of the ring it pushes to.
  void release() { producer_.reset(); }

 private:
  void deliver(std::span<const uint8_t> payload, uint16_t frame);
  bool push(std::span<const uint8_t> payload, uint16_t frame);

  std::shared_ptr<RingSlot> slot_;
  std::shared_ptr<ReaderCounters> counters_;
  std::optional<audio::packet::PacketProducer> producer_;
  uint64_t seen_generation_ = 0;
  FrameClock clock_;
  LossTracker loss_;
  red::SeenRing seen_;
};

// Reads the friend's track until it ends; `first_audio` is called on the first RTP packet.
boost::asio::awaitable<void> remote_track_reader(
    uint64_t friend_id, uint64_t link_generation,
    std::shared_ptr<peerlink::media_stream::track_remote::TrackRemote> track,
    std::shared_ptr<RingSlot> slot, std::shared_ptr<ReaderCounters> counters,
    std::function<void(uint64_t friend_id, uint64_t link_generation)> first_audio);

}  // namespace zarnu::voice::media
