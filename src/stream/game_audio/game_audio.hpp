#pragma once

// Game sound of a live stream: what the shared program plays (or, for a monitor, all but
// this program) cut into 20 ms stereo frames, encoded with Opus and handed on with RTP
// timestamps 960 apart on the 48 kHz clock. Silence keeps the pace: the loopback delivers
// zeros in real time when nothing is heard.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <platform/loopback.hpp>

namespace zarnu::stream::game_audio {

inline constexpr std::uint32_t FRAME_SAMPLES = 960;             // per channel, 20 ms
inline constexpr std::size_t FRAME_FLOATS = 2 * FRAME_SAMPLES;  // stereo
inline constexpr std::uint32_t RESYNC_FRAMES = 1920;            // 40 ms

struct LoopbackTarget {
  enum class Kind : std::uint8_t { Process, AllBut };
  Kind kind = Kind::Process;
  std::uint32_t pid = 0;

  static LoopbackTarget process(std::uint32_t pid) { return {Kind::Process, pid}; }
  static LoopbackTarget all_but(std::uint32_t pid) { return {Kind::AllBut, pid}; }
  // "Process(1234)", "AllBut(1234)".
  std::string text() const;
  bool operator==(const LoopbackTarget&) const = default;
};

struct GameAudioPacket {
  std::shared_ptr<const std::vector<std::uint8_t>> payload;
  std::uint32_t timestamp = 0;  // 48 kHz
};

// Takes each packet on the capture's thread; false once nothing takes them any more (the
// capture then stops).
using PacketSink = std::function<bool(GameAudioPacket)>;

// Shared with the stream pipeline's statistics.
struct GameAudioStats {
  std::atomic<std::uint64_t> packets{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint32_t> level{0};  // peak |sample| of the last delivery × 1,000
};

// The first RTP timestamp: the wall clock's nanoseconds within its second times 0x1E3779B1,
// low 32 bits; 0 before 1970.
std::uint32_t initial_timestamp(std::chrono::system_clock::time_point now);

// Turns the loopback's deliveries into timestamped 20 ms frames. The first delivery fixes
// the timeline; a delivery more than 40 ms off the end of the pending samples drops them
// and jumps the timestamp to where the delivery belongs.
class Framer {
 public:
  using Frame = std::function<void(std::span<const float> frame, std::uint32_t timestamp)>;

  explicit Framer(std::uint32_t first_timestamp);
  void push(std::span<const float> samples, std::uint64_t position, const Frame& frame);
  std::uint32_t level() const { return level_; }

 private:
  std::uint32_t timestamp_;  // of the first pending frame
  std::optional<std::uint64_t> base_position_;
  std::uint32_t base_timestamp_ = 0;
  std::vector<float> pending_;
  std::uint32_t level_ = 0;
};

// How the capture reaches the system; the real loopback by default.
struct Options {
  using Open =
      std::function<std::expected<std::unique_ptr<platform::loopback::Capture>, std::string>(
          const platform::loopback::Target&, platform::loopback::Callback)>;
  Open open = platform::loopback::start;
  std::chrono::milliseconds ready_wait{5000};
  std::function<std::chrono::system_clock::time_point()> wall_clock =
      std::chrono::system_clock::now;
};

struct RunState;

// The running capture; stops (waiting up to 1 s) when dropped.
class GameAudio {
 public:
  GameAudio(GameAudio&&) noexcept = default;
  GameAudio& operator=(GameAudio&& other) noexcept;
  GameAudio(const GameAudio&) = delete;
  GameAudio& operator=(const GameAudio&) = delete;
  ~GameAudio() { stop(); }

  // Ends the thread; one that has not ended within 1 s is logged and left to end alone.
  void stop();

 private:
  friend std::expected<GameAudio, std::string> start(const LoopbackTarget&, PacketSink,
                                                     std::shared_ptr<GameAudioStats>, Options);
  GameAudio(std::shared_ptr<RunState> state, std::thread thread)
      : state_(std::move(state)), thread_(std::move(thread)) {}

  std::shared_ptr<RunState> state_;
  std::thread thread_;
};

// Starts "zarnu-game-audio" and waits (up to 5 s) until it captures or fails.
std::expected<GameAudio, std::string> start(const LoopbackTarget& target, PacketSink packets,
                                            std::shared_ptr<GameAudioStats> stats,
                                            Options options = {});

// The body of "zarnu-game-audio".
void run(const LoopbackTarget& target, const std::shared_ptr<RunState>& state,
         const PacketSink& packets, const std::shared_ptr<GameAudioStats>& stats,
         const Options& options);

}  // namespace zarnu::stream::game_audio
