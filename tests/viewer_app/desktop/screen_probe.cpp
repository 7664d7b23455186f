// The whole viewer (line protocol, window, decode thread, renderer) with a stand-in for the
// peer connection that plays a recorded stream: the offer's answer starts a thread handing
// the units of ZARNU_SCREEN_STREAM (H.264 Annex-B with access unit delimiters, or AV1
// low-overhead OBUs when ZARNU_SCREEN_AV1=1) to the decode path at 60 frames a second,
// over and over, until the viewer lets go.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "viewer/app/main.hpp"
#include "viewer/media/assembler.hpp"

namespace {

using namespace zarnu::viewer;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// One sixtieth of a second, rounded to whole microseconds.
constexpr auto FRAME = std::chrono::microseconds(16667);
// Video RTP timestamps run at 90 kHz: 90,000 / 60 = 1500.
constexpr std::uint32_t RTP_TICKS_PER_FRAME = 1500;
constexpr std::size_t PAYLOAD_BYTES = 1188;

// A file that cannot be opened gives an empty result, which main then reports as a stream without
// units.
Bytes read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Matches the four-byte start code 0, 0, 0, 1 followed by a NAL unit whose low five bits are 9,
// the access unit delimiter. The length test keeps all five reads inside the stream.
bool h264_delimiter_at(const Bytes& s, std::size_t i) {
  return i + 4 < s.size() && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 &&
         (s[i + 4] & 0x1f) == 9;
}

// Access units, each from its delimiter to the next.
std::vector<Bytes> h264_units(const Bytes& stream) {
  std::vector<Bytes> units;
  // Bytes ahead of the first delimiter are dropped, and a stream without delimiters yields no
  // units. Each start code stays at the head of its unit.
  for (std::size_t i = 0; i < stream.size(); ++i) {
    if (h264_delimiter_at(stream, i)) units.emplace_back();
    if (!units.empty()) units.back().push_back(stream[i]);
  }
  return units;
}

// Temporal units, each from its temporal delimiter OBU to the next.
std::vector<Bytes> av1_units(const Bytes& stream) {
  std::vector<Bytes> units;
  std::size_t i = 0;
  while (i < stream.size()) {
    const std::size_t begin = i;
    const std::uint8_t header = stream[i];
    // Skips the header byte and, when the extension flag 0x04 is set, the extension byte. The size
    // is then read without testing the has-size flag, so every OBU in the stream must carry one.
    std::size_t at = i + 1 + ((header & 0x04) != 0 ? 1 : 0);
    std::uint64_t size = 0;
    // LEB128: seven bits a byte, lowest first, with the top bit set while more follow. Bytes 0x96
    // 0x01 give 22 + (1 << 7) = 150.
    for (int shift = 0; at < stream.size() && shift < 64; shift += 7) {
      const std::uint8_t byte = stream[at++];
      size |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
    }
    // A last OBU cut short is kept up to the end of the stream.
    i = std::min<std::size_t>(at + size, stream.size());
    // Type 2 is the temporal delimiter. The empty test opens a unit for OBUs that come before the
    // first one, so they are kept, unlike in h264_units.
    if (((header >> 3) & 0x0f) == 2 || units.empty()) units.emplace_back();
    units.back().insert(units.back().end(), stream.begin() + static_cast<std::ptrdiff_t>(begin),
                        stream.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return units;
}

class Recording final : public app::Connection {
 public:
  Recording() : stats_(std::make_shared<media::ConnStats>()) {
    // The clock gets the same stats object that stats() hands out, so both work on one set of
    // counters.
    keyframes_ = std::make_shared<media::PliClock>(stats_);
  }
  std::expected<void, std::string> add_candidate(
      const zarnu::net::proto::RTCIceCandidateInit&) override {
    return {};
  }
  void close() override { closed = true; }
  std::shared_ptr<media::PliClock> keyframes() const override { return keyframes_; }
  std::shared_ptr<media::ConnStats> stats() const override { return stats_; }
  void set_hold(std::chrono::milliseconds) override {}
  std::optional<std::string> route(bool) override { return std::string("recorded"); }

  // Set by close() and polled by the playback thread before each unit, hence atomic.
  std::atomic<bool> closed{false};

 private:
  std::shared_ptr<media::ConnStats> stats_;
  std::shared_ptr<media::PliClock> keyframes_;
};

// Runs on a detached thread, so it holds its own share of the connection and its own copy of the
// units. The units must not be empty, because the index is taken modulo their count.
void play(std::shared_ptr<Recording> connection, app::ConnectionSinks sinks,
          std::vector<Bytes> units, bool av1) {
  using app::ConnEvent;
  sinks.events(ConnEvent{ConnEvent::State{app::LinkState::Connected}});
  sinks.events(ConnEvent{ConnEvent::VideoTrack{}});
  sinks.events(ConnEvent{ConnEvent::AudioTrack{}});
  std::uint64_t bytes = 0;
  std::uint32_t rtp_time = 0;
  auto due = Clock::now();
  for (std::uint64_t n = 0; !connection->closed; ++n) {
    const Bytes& unit = units[n % units.size()];
    media::AssembledFrame frame;
    frame.arrival = Clock::now();
    frame.data = peerlink::proto::SharedBytes(unit);
    frame.rtp_time = rtp_time;
    frame.av1 = av1;
    // Has to come before the frame is moved into the sink below.
    frame.keyframe = media::is_keyframe(frame.data.span(), av1);
    frame.reader = 1;
    bytes += unit.size();
    // As the packets of a stream at the sender's 1,188-byte payloads would count.
    const std::uint64_t packets = (unit.size() + PAYLOAD_BYTES - 1) / PAYLOAD_BYTES;
    auto& stats = *connection->stats();
    // Packets round up: a unit of 1,189 bytes counts as 2. Received and expected grow by the same
    // amount, so the counters show no loss.
    stats.packets_received.fetch_add(packets, std::memory_order_relaxed);
    stats.packets_expected.fetch_add(packets, std::memory_order_relaxed);
    stats.frames_assembled.fetch_add(1, std::memory_order_relaxed);
    // Keeps rising when the recording starts over, so the viewer sees one continuous stream.
    rtp_time += RTP_TICKS_PER_FRAME;
    // A sink that refuses a frame ends playback, as closing the connection does.
    if (!sinks.frames(std::move(frame))) break;
    // Ten times a second, starting with the first unit; bytes is the running total.
    if (n % 6 == 0) sinks.events(ConnEvent{ConnEvent::VideoPackets{bytes, 0, 0}});
    // The deadline advances from the previous deadline, not from the current time, so small delays
    // do not add up; after a stall, units go out without sleeping until the schedule is met again.
    due += FRAME;
    std::this_thread::sleep_until(due);
  }
}

}  // namespace

int main() {
  const char* path = std::getenv("ZARNU_SCREEN_STREAM");
  if (path == nullptr) {
    std::fputs("ERROR ZARNU_SCREEN_STREAM is not set\n", stderr);
    return 2;
  }
  const char* av1_switch = std::getenv("ZARNU_SCREEN_AV1");
  const bool av1 = av1_switch != nullptr && std::string(av1_switch) == "1";
  const Bytes stream = read_file(path);
  std::vector<Bytes> units = av1 ? av1_units(stream) : h264_units(stream);
  if (units.empty()) {
    std::fputs("ERROR the recorded stream holds no units\n", stderr);
    return 2;
  }

  app::EntrySeams seams = app::wired_seams();
  // Only the answer step is replaced; the other seams stay as wired_seams set them. The lambda
  // keeps the units and copies them for each offer, so each playback begins at the first unit.
  seams.answer = [units = std::move(units),
                  av1](app::OfferRequest request) -> std::expected<app::Answered, std::string> {
    auto connection = std::make_shared<Recording>();
    std::thread(play, connection, std::move(request.sinks), units, av1).detach();
    return app::Answered{connection, "v=0\r\n"};
  };
  return app::run(std::move(seams));
}
