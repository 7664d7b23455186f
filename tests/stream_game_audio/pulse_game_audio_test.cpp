// Game sound on a private PulseAudio daemon: paplay children play 440 Hz and 1,000 Hz, this
// process plays 700 Hz itself; the tones heard are told apart by their spectra.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <mutex>
#include <numbers>
#include <optional>

#include <platform/audio.hpp>
#include <platform/loopback.hpp>

#include "audio/opus.hpp"
#include "audio/pulse_daemon.hpp"
#include "stream/game_audio/game_audio.hpp"
#include "threads/channel.hpp"

namespace zarnu::stream::game_audio {
namespace {

using namespace std::chrono_literals;
using audio::test::PulseDaemon;
using audio::test::wait_for;

// Writes a 44-byte WAV header and then 16-bit mono samples. The integers go out in the machine's
// own byte order, which matches the format on a little-endian machine.
void write_tone(const std::string& path, double frequency, int seconds) {
  const std::uint32_t rate = 48000, frames = rate * static_cast<std::uint32_t>(seconds);
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first eight bytes: 36 bytes of header remain, plus two per
  // sample. Thirty seconds are 1,440,000 samples, so the value is 2,880,036.
  u32(36 + frames * 2);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(rate);
  // Bytes per second, then bytes per sample frame, then bits per sample; all three follow from one
  // 16-bit channel.
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(frames * 2);
  // The peak of 9,000 is about 0.27 of full scale. Going through a signed 16-bit value keeps the
  // negative half of the wave, since turning a negative double straight into an unsigned type is
  // undefined.
  for (std::uint32_t i = 0; i < frames; ++i)
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(
        9000.0 * std::sin(2.0 * std::numbers::pi * frequency * i / rate))));
}

// Power of one frequency in the left channel of interleaved stereo (Goertzel).
double power_at(const std::vector<float>& stereo, double frequency) {
  const double k = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / 48000.0);
  double s1 = 0, s2 = 0;
  // Steps by two to read the left samples; the two states carry all that the result needs, so no
  // transform is stored.
  for (std::size_t i = 0; i < stereo.size(); i += 2) {
    const double s = stereo[i] + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double n = static_cast<double>(stereo.size() / 2);
  // Dividing by n squared makes the result independent of the length: a tone of amplitude A gives
  // about A * A / 4, so 0.27 gives about 0.018. Empty input gives 0 / 0, a NaN, and every
  // threshold comparison with it is false.
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / (n * n);
}

struct Spectrum {
  double f440, f700, f1000;
};

Spectrum spectrum(const std::vector<float>& stereo) {
  return {power_at(stereo, 440), power_at(stereo, 700), power_at(stereo, 1000)};
}

// Runs a program as a direct child, so it belongs to this process's tree, and ends it with the
// object.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    // The pointers lead into `args`, which lives until the constructor returns; the list must end
    // with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = 0;
  }
  ~Child() {
    // The guard matters because kill with pid 0 would signal this process's whole group. After the
    // kill, waitpid collects the child so that no zombie stays behind.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid_t pid = 0;
};

// A paplay outside this process's tree: started through a shell that leaves at once.
class Orphan {
 public:
  explicit Orphan(const std::string& wav) {
    // The shell prints the pid of the paplay it left in the background. The player's own output
    // goes to /dev/null, so that number is the text to parse.
    const std::string out =
        PulseDaemon::run("sh -c 'paplay -d ci_sink " + wav + " >/dev/null 2>&1 & echo $!'");
    // Text without a number parses as 0, which the destructor skips and the test's pid check
    // catches.
    pid = static_cast<pid_t>(std::atol(out.c_str()));
  }
  // There is no waitpid here, because the player is not a child of this process.
  ~Orphan() {
    if (pid > 0) kill(pid, SIGKILL);
  }
  pid_t pid = 0;
};

// This process playing a tone itself, through the program's own sound devices.
class OwnTone {
 public:
  explicit OwnTone(double frequency) {
    auto host = platform::audio::open_host();
    if (!host) return;
    host_ = std::move(*host);
    auto stream = host_->build_output(
        {"ci_sink", "PulseAudio:ci_sink"}, {48000, 2, platform::audio::SampleFormat::F32, 0},
        [this, frequency](void* data, std::size_t samples, const platform::audio::CallbackTiming&) {
          auto* out = static_cast<float*>(data);
          // `samples` counts both channels, so one pass writes a left and a right value. `n_`
          // counts sample frames across callbacks, which keeps the wave unbroken from one buffer
          // to the next.
          for (std::size_t i = 0; i < samples; i += 2, ++n_)
            out[i] = out[i + 1] = static_cast<float>(
                0.3 * std::sin(2.0 * std::numbers::pi * frequency * n_ / 48000.0));
        },
        [](const platform::audio::StreamError&) {});
    if (stream && (*stream)->start()) stream_ = std::move(*stream);
  }
  bool playing() const { return stream_ != nullptr; }

 private:
  std::unique_ptr<platform::audio::Host> host_;
  std::unique_ptr<platform::audio::Stream> stream_;
  std::uint64_t n_ = 0;
};

// pactl prints one line per stream, so the newlines are the count.
std::size_t sink_inputs(const PulseDaemon& pulse) {
  const std::string list = pulse.pactl("list short sink-inputs");
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), '\n'));
}

// What a loopback of the target hears over one second, from a quarter second after the
// first sound (a null sink takes up to its old latency, two seconds, to start delivering
// at the new one). All of it when nothing is ever heard.
std::vector<float> hear(const platform::loopback::Target& target) {
  std::mutex mutex;
  std::vector<float> heard;
  std::optional<std::size_t> first_sound;
  // Starts at 0, so the first delivery has to be at position 0 for the timeline to count as
  // contiguous.
  std::uint64_t next = 0;
  bool contiguous = true;
  // The callback and the waiting test share these locals under the mutex. Once a position is off,
  // `contiguous` stays false.
  auto capture = platform::loopback::start(target, [&](std::span<const float> s, std::uint64_t at) {
    std::lock_guard lock(mutex);
    contiguous = contiguous && at == next;
    next = at + s.size() / 2;
    heard.insert(heard.end(), s.begin(), s.end());
    // The search covers all that was heard until a nonzero sample turns up. Its index is rounded
    // down to an even one, 4,801 to 4,800 for example, so that the cut starts on a left sample.
    if (!first_sound)
      if (auto it = std::ranges::find_if(heard, [](float v) { return v != 0.0f; });
          it != heard.end())
        first_sound = static_cast<std::size_t>(it - heard.begin()) & ~std::size_t{1};
  });
  EXPECT_TRUE(capture) << capture.error();
  if (!capture) return {};
  // Counted in floats of both channels: 24,000 for the quarter second and 96,000 for the second.
  constexpr std::size_t QUARTER = 2 * 48000 / 4, SECOND = 2 * 48000;
  std::size_t from = 0;
  wait_for(
      [&] {
        std::lock_guard lock(mutex);
        // With the first sound at 4,800 the cut starts at 28,800, and the wait ends once 124,800
        // floats are there.
        from = first_sound.value_or(0) + QUARTER;
        return first_sound && heard.size() >= from + SECOND;
      },
      10s);
  // The capture goes first, because the reads below use `contiguous` and `heard` without the lock.
  capture->reset();
  EXPECT_TRUE(contiguous) << "the timeline moves on by what it delivered";
  if (heard.size() < from + SECOND) return heard;
  return std::vector<float>(heard.begin() + static_cast<std::ptrdiff_t>(from),
                            heard.begin() + static_cast<std::ptrdiff_t>(from + SECOND));
}

TEST(PulseGameSound, ProcessHearsItsTreeAndAllButNeverThisProgram) {
  PulseDaemon pulse;
  if (!pulse.ready) GTEST_SKIP() << "no PulseAudio daemon";
  // Thirty seconds outlast both listens, whose waits are at most ten seconds each, so the streams
  // are still there for the last routing comparison.
  write_tone(pulse.root + "/a440.wav", 440, 30);
  write_tone(pulse.root + "/a1000.wav", 1000, 30);
  Child child({"paplay", "-d", "ci_sink", pulse.root + "/a440.wav"});
  Orphan orphan(pulse.root + "/a1000.wav");
  OwnTone own(700);
  ASSERT_GT(child.pid, 0);
  ASSERT_GT(orphan.pid, 0);
  ASSERT_TRUE(own.playing());
  // The routing is noted once all three players are connected; a stream that joined later would
  // change the list by itself.
  ASSERT_TRUE(wait_for([&] { return sink_inputs(pulse) == 3; }));
  const std::string routing = pulse.pactl("list short sink-inputs");

  // Heard must stand well above what is not: a hundredfold in power.
  const auto process = spectrum(
      hear({platform::loopback::Mode::IncludeTree, static_cast<std::uint32_t>(child.pid)}));
  // 1e-4 is the power of a tone of amplitude 0.02, far below the 0.27 that is played.
  EXPECT_GT(process.f440, 1e-4);
  EXPECT_LT(process.f700 * 100, process.f440) << "not this program's own playback";
  EXPECT_LT(process.f1000 * 100, process.f440) << "not a program outside the tree";

  // Leaving out this process's tree takes away its own 700 Hz and the child's 440 Hz; the orphan's
  // 1,000 Hz remains.
  const auto all_but =
      spectrum(hear({platform::loopback::Mode::ExcludeTree, static_cast<std::uint32_t>(getpid())}));
  EXPECT_GT(all_but.f1000, 1e-4);
  EXPECT_LT(all_but.f700 * 100, all_but.f1000) << "never this program's own playback";
  EXPECT_LT(all_but.f440 * 100, all_but.f1000) << "nor its children's";

  EXPECT_EQ(pulse.pactl("list short sink-inputs"), routing) << "the user's routing untouched";
}

// A target that plays nothing for a second, then a tone: the packets keep their pace
// through the silence and carry the tone once it plays.
TEST(PulseGameSound, PacketsNineHundredSixtyTicksApartThroughSilence) {
  PulseDaemon pulse;
  if (!pulse.ready) GTEST_SKIP() << "no PulseAudio daemon";
  write_tone(pulse.root + "/a440.wav", 440, 30);
  // exec puts paplay in the shell's place under the same pid, so the loopback can be aimed at it
  // before it plays.
  Child late({"sh", "-c", "sleep 1; exec paplay -d ci_sink " + pulse.root + "/a440.wav"});
  ASSERT_GT(late.pid, 0);

  auto stats = std::make_shared<GameAudioStats>();
  auto [sender, receiver] = threads::channel<GameAudioPacket>(1024, threads::Full::Drop);
  auto audio = start(
      LoopbackTarget::process(static_cast<std::uint32_t>(late.pid)),
      [sender = std::move(sender)](GameAudioPacket p) { return sender.send(std::move(p)); }, stats);
  ASSERT_TRUE(audio) << audio.error();

  std::vector<GameAudioPacket> packets;
  // Decodes the newest 25 packets, half a second of sound, and looks for the tone. The decoder is
  // new for each try, so packets decoded in an earlier try leave no state behind.
  const auto decoded_has_tone = [&] {
    if (packets.size() < 25) return false;
    auto decoder = audio::opus::Decoder::create(2);
    std::vector<float> pcm, frame(FRAME_FLOATS);
    for (std::size_t i = packets.size() - 25; i < packets.size(); ++i) {
      const auto& p = *packets[i].payload;
      // A packet that does not decode is left out; if none does, the power is a NaN and the answer
      // is false.
      if (decoder->decode(p, frame)) pcm.insert(pcm.end(), frame.begin(), frame.end());
    }
    return power_at(pcm, 440) > 1e-4;
  };
  // The number of packets there when a stream was first seen on the sink; 0 means none has been
  // seen yet.
  std::size_t silent_first = 0;
  ASSERT_TRUE(wait_for([&] {
    while (auto p = receiver.receive_for(0ms)) packets.push_back(std::move(*p));
    if (silent_first == 0 && sink_inputs(pulse) > 0) silent_first = packets.size();
    // Fifty packets more are one second, so the pace is also checked well past the change from
    // silence to sound.
    return decoded_has_tone() && packets.size() >= silent_first + 50;
  }));
  // Stopping comes before the last drain, so that the packets collected can be compared with the
  // final count.
  audio->stop();
  while (auto p = receiver.receive_for(0ms)) packets.push_back(std::move(*p));

  // Twenty packets are 400 ms, well inside the second that the target sleeps.
  EXPECT_GE(silent_first, 20u) << "packets came while nothing played";
  // The 32-bit difference also holds where the stamp wraps: from 4,294,967,000 to 664 it is still
  // 960.
  for (std::size_t i = 1; i < packets.size(); ++i)
    ASSERT_EQ(static_cast<std::uint32_t>(packets[i].timestamp - packets[i - 1].timestamp), 960u)
        << "packet " << i;
  EXPECT_EQ(stats->packets.load(), packets.size());
}

}  // namespace
}  // namespace zarnu::stream::game_audio
