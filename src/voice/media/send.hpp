#pragma once

// The send path: the thread "zarnu-voice-tx" drains the outgoing packet ring and writes each
// Opus frame to every active friend's local track, in RED on links that need it, keeping the
// RTP numbering continuous across reopens of the devices.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <peerlink/media_stream/track_local/static_rtp.hpp>
#include <peerlink/proto/rtp.hpp>

#include "audio/packet_ring.hpp"
#include "audio/wake.hpp"

namespace zarnu::voice::media {

using Clock = std::chrono::steady_clock;
using peerlink::media_stream::track_local::static_rtp::TrackLocalStaticRTP;

inline constexpr uint32_t SAMPLES_PER_FRAME = 480;
inline constexpr uint32_t MAX_RESUME_GAP_FRAMES = 6000;

struct TxTrack {
  uint64_t friend_id = 0;
  std::shared_ptr<TrackLocalStaticRTP> track;
  std::shared_ptr<std::atomic<uint8_t>> red_copies;  // 0 or 2, written by the engine's tick
  uint32_t ssrc = 0;
  bool active = false;  // the link's media is negotiated
  uint8_t opus_payload_type = 0;
  bool red_negotiated = false;
  uint8_t red_payload_type = 0;
};

// Changed only through `change`, which steps the version: the send thread copies the list
// again only when the version moved, so its packets take no lock of the list.
struct TxTrackList {
  std::mutex mutex;
  std::vector<TxTrack> tracks;
  std::atomic<uint64_t> version{0};

  template <class F>
  void change(F&& f) {
    std::lock_guard lock(mutex);
    f(tracks);
    version.fetch_add(1, std::memory_order_release);
  }
};

// One active entry as the send thread copies it; `red_copies` is read for each packet.
struct TxTarget {
  std::shared_ptr<TrackLocalStaticRTP> track;
  std::shared_ptr<std::atomic<uint8_t>> red_cell;
  uint32_t ssrc = 0;
  uint8_t opus_payload_type = 0;
  bool red_negotiated = false;
  uint8_t red_payload_type = 0;
  uint8_t red_copies = 0;
};

// Copies the active entries into `out` (cleared first); gives the version copied.
uint64_t snapshot(TxTrackList& list, std::vector<TxTarget>& out);

// The send thread's copy of the list: taken again only after a change; the RED setting of
// each target read fresh for each packet.
class TxTargets {
 public:
  // Brings the copy up to date for a packet; true when the list had changed.
  bool refresh(TxTrackList& list);
  const std::vector<TxTarget>& targets() const { return targets_; }

 private:
  std::optional<uint64_t> version_;
  std::vector<TxTarget> targets_;
};

// The send thread's writers, one per track it writes: each hands packets to its connection
// without waiting.
class TrackWriters {
 public:
  // The writer of `track`, made at its first use.
  peerlink::media_stream::track_local::static_rtp::RtpWriter& of(
      const std::shared_ptr<TrackLocalStaticRTP>& track);
  // Drops the writers of tracks no longer among `targets`.
  void keep_only(const std::vector<TxTarget>& targets);
  std::size_t size() const { return writers_.size(); }

 private:
  std::vector<std::pair<std::shared_ptr<TrackLocalStaticRTP>,
                        peerlink::media_stream::track_local::static_rtp::RtpWriter>>
      writers_;
};

struct TrackNumbering {
  uint32_t timestamp_base = 0;
  uint16_t sequence = 0;
  bool started = false;

  // Random base and first sequence number.
  static TrackNumbering fresh();
};

struct TxNumbering {
  std::unordered_map<uint32_t, TrackNumbering> tracks;
  std::optional<uint16_t> last_pipeline_seq;
  uint32_t frame_counter = 0;
  uint32_t resume_gap = 0;
  bool resume_pending = false;
  std::optional<Clock::time_point> last_send;
};

// Outlives every send thread: each takes the numbering at its first packet and gives it
// back when it ends.
struct NumberingSlot {
  std::mutex mutex;
  TxNumbering numbering;
};

struct SendStalls {
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> longest_us{0};
  // RTP payload bytes the connections took, over every link.
  std::atomic<uint64_t> bytes_sent{0};
};

// A new thread's take-over: the time since the last send becomes the resume gap.
void take_over(TxNumbering& n, Clock::time_point now);

// Moves the frame counter for one pipeline packet; true when the packet carries the marker.
bool advance_frame(TxNumbering& n, uint16_t pipeline_seq, bool no_gap);

// The last five frames sent, for the RED copies.
class SendHistory {
 public:
  static constexpr std::size_t DEPTH = 5;
  void push(uint32_t frame, std::span<const uint8_t> payload);
  std::optional<std::span<const uint8_t>> find(uint32_t frame) const;

 private:
  struct Entry {
    bool used = false;
    uint32_t frame = 0;
    uint16_t len = 0;
    std::array<uint8_t, audio::packet::PACKET_CAPACITY> data{};
  };
  std::array<Entry, DEPTH> entries_{};
  std::size_t next_ = 0;
};

// The evenness of the sends over 10 s windows.
class SendSpacing {
 public:
  struct Window {
    uint64_t sends = 0;
    uint64_t max_gap_ms = 0;
    uint64_t gaps_over_20ms = 0;
    uint64_t stalls_200ms = 0;
    uint64_t longest_stall_ms = 0;
  };
  // One send started at `now`; a finished window when one ends here.
  std::optional<Window> observe(Clock::time_point now, SendStalls& stalls);

 private:
  std::optional<Clock::time_point> previous_;
  std::optional<Clock::time_point> window_start_;
  Clock::duration max_gap_{};
  Clock::duration longest_stall_{};
  Window window_;
};

// The RTP packet of one frame for one target; steps the target's numbering. The plain
// payload is shared by every target's packet.
peerlink::proto::rtp::Packet build_packet(const TxTarget& target, TxNumbering& n, bool marker,
                                          const peerlink::proto::SharedBytes& payload,
                                          const SendHistory& history, std::vector<uint8_t>& red);

// Hands one frame to every target in order, waiting on none: a packet a connection has no
// room for is dropped (its number is spent, as a loss on the way would). Gives the payload
// bytes the connections took.
uint64_t write_to_tracks(const std::vector<TxTarget>& targets, TrackWriters& writers,
                         TxNumbering& numbering, bool marker, std::span<const uint8_t> payload,
                         const SendHistory& history, std::vector<uint8_t>& red);

struct SenderParts {
  audio::packet::PacketConsumer ring;
  std::shared_ptr<TxTrackList> tracks;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<NumberingSlot> numbering;
  std::shared_ptr<SendStalls> stalls;
  audio::WakeHandle wake;  // the pipeline wakes it after each push
};

// The body of "zarnu-voice-tx".
void send_thread(SenderParts parts);

// Starts "zarnu-voice-tx"; the error is the system's text.
std::expected<std::thread, std::string> start_send_thread(SenderParts parts);
// Clears the running flag, wakes the thread and waits for it to end.
void stop_send_thread(std::atomic<bool>& running, const audio::WakeHandle& wake,
                      std::thread& thread);

// True when ZARNU_NO_VOICE_BOOST, trimmed, is exactly "1".
bool voice_boost_disabled();

// How the calling thread was raised for voice.
enum class BoostKind : uint8_t { None, Realtime, AboveNormal };

// Keeps the raise until the thread ends (or another outcome replaces it), then undoes it.
class ThreadBoost {
 public:
  virtual ~ThreadBoost() = default;
  virtual BoostKind kind() const = 0;
};
void keep_thread_boost(std::unique_ptr<ThreadBoost> outcome);

// Real-time scheduling for the calling thread, else nice -5, logged; kept until it ends.
BoostKind raise_voice_thread();

}  // namespace zarnu::voice::media
