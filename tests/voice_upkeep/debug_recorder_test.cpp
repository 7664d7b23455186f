/*
 * Tests the debug recorder from the frames it takes in to the files it leaves on disk. Most cases
 * drive the loop directly: frames go in through a real ring, time is whatever instant the test
 * passes to poll or handle, and finished recordings come back through a callback. One case saves
 * such a recording and reads it with outside tools, another checks the time stamp used in file
 * names, and the last runs the real thread on a clock the test moves by hand.
 */
#include "voice/upkeep/debug_recorder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "audio/sample_ring.hpp"
#include "support/log_capture.hpp"

namespace zarnu::voice::upkeep::debugaudio {
namespace {

using namespace std::chrono_literals;

// Frames numbered by their first microphone sample.
DebugFrame frame(std::size_t n, bool leaking = false, bool unremoved = false) {
  DebugFrame f;
  f.microphone[0] = static_cast<std::int16_t>(n);
  f.leaking = leaking;
  f.unremoved = unremoved;
  return f;
}

std::int16_t first_sample(const std::vector<std::uint8_t>& wav) {
  // Samples start after the 44-byte WAV header, low byte first, with the microphone as first
  // channel. 500 is stored as F4 01: 244 + 256.
  return static_cast<std::int16_t>(wav[44] | (wav[45] << 8));
}

// Member order matters: the loop's initialiser moves the consumer out of ring, and its callback
// fills recordings, so both are declared before it.
struct DebugRecorderLoop : ::testing::Test {
  test_support::LogCapture logs{"zarnu_client=trace"};
  std::pair<audio::RingProducer<DebugFrame>, audio::RingConsumer<DebugFrame>> ring =
      audio::make_ring<DebugFrame>(audio::debugtap::TAP_FRAMES);
  std::vector<DebugRecording> recordings;
  RecorderLoop loop{std::move(ring.second), recording_meta("Headset", "Speakers"),
                    [this](DebugRecording r) {
                      recordings.push_back(std::move(r));
                      return true;
                    }};
  Instant t0{};
  std::size_t pushed = 0;

  // Pushes `n` frames, polling the loop as the tap ring fills; the last may carry flags.
  void push(std::size_t n, Instant now, bool leaking = false, bool unremoved = false) {
    for (std::size_t i = 0; i < n; ++i) {
      const bool last = i + 1 == n;
      // A full ring refuses the frame, though pushed has already moved on. The retry after the
      // poll therefore uses pushed - 1, so no number is skipped.
      if (!ring.first.push_one(frame(pushed++, last && leaking, last && unremoved))) {
        loop.poll(now);
        ASSERT_TRUE(ring.first.push_one(frame(pushed - 1, last && leaking, last && unremoved)));
      }
    }
    // Whatever is still in the ring is taken in at this instant, so a flag on the last frame
    // counts as rising at now.
    loop.poll(now);
  }
};

TEST_F(DebugRecorderLoop, LeakingRiseCutsFiveSecondsLaterFromTheLastTwentySeconds) {
  // A frame is 10 ms, so these 2,500 frames are 25 s, and the recorder keeps the latest 2,000.
  push(2499, t0);
  push(1, t0, /*leaking=*/true);
  EXPECT_EQ(logs.count("audio debug: something to record"), 1u);
  EXPECT_TRUE(logs.contains("reason=leaking"));
  loop.poll(t0 + 4900ms);
  EXPECT_TRUE(recordings.empty());
  loop.poll(t0 + 5s);
  ASSERT_EQ(recordings.size(), 1u);
  const auto& r = recordings[0];
  EXPECT_EQ(r.reason, DebugReason::Leaking);
  EXPECT_EQ(r.seconds, 20u);
  // A frame takes 480 samples x 3 channels x 2 bytes = 2,880 bytes.
  EXPECT_EQ(r.wav.size(), 44u + 2000u * 2880u);
  EXPECT_EQ(first_sample(r.wav), 500);  // the oldest 500 frames were overwritten
  EXPECT_TRUE(logs.contains("audio debug: recording cut"));
  EXPECT_FALSE(loop.flags().something_to_record);
}

TEST_F(DebugRecorderLoop, TwoRisesWithinASecondScheduleOneCut) {
  push(100, t0, /*leaking=*/true);
  // The second rise is logged, but the cut already pending keeps its reason and its time.
  push(100, t0 + 500ms, false, /*unremoved=*/true);
  EXPECT_EQ(logs.count("audio debug: something to record"), 2u);
  ASSERT_TRUE(loop.pending());
  EXPECT_EQ(loop.pending()->reason, DebugReason::Leaking);
  // Well past the 5 s delay. The next poll shows that no second cut was queued behind the first.
  loop.poll(t0 + 10s);
  loop.poll(t0 + 20s);
  ASSERT_EQ(recordings.size(), 1u);
  EXPECT_EQ(recordings[0].reason, DebugReason::Leaking);
  EXPECT_EQ(recordings[0].seconds, 2u);
}

TEST_F(DebugRecorderLoop, CutsAreAtLeastTwoMinutesApart) {
  push(700, t0);
  // A requested cut falls due 2 s after the request, not 5 s as after a rise.
  loop.handle({Request::Kind::Cut, DebugReason::HeardEcho, false}, t0);
  loop.handle({Request::Kind::Cut, DebugReason::Dev, false}, t0 + 1s);  // one pending at a time
  loop.poll(t0 + 2s);
  ASSERT_EQ(recordings.size(), 1u);
  EXPECT_EQ(recordings[0].reason, DebugReason::HeardEcho);
  EXPECT_EQ(recordings[0].seconds, 7u);  // 700 frames, not 20 s

  // 60 s later: scheduled for 2 s later, then dropped.
  loop.handle({Request::Kind::Cut, DebugReason::FriendHeard, false}, t0 + 62s);
  // Due now, but only 62 s after the cut at 2 s. It is dropped and not put off, so the poll at 200
  // s, beyond the two minutes, still finds nothing.
  loop.poll(t0 + 64s);
  EXPECT_FALSE(loop.pending());
  loop.poll(t0 + 200s);
  EXPECT_EQ(recordings.size(), 1u);

  loop.handle({Request::Kind::Cut, DebugReason::Dev, false}, t0 + 200s);
  // 200 s after the first cut, so the spacing rule lets this one through.
  loop.poll(t0 + 202s);
  ASSERT_EQ(recordings.size(), 2u);
  EXPECT_EQ(recordings[1].reason, DebugReason::Dev);
}

TEST_F(DebugRecorderLoop, StopCutsACallEndRecordingOnlyAfterSomethingRose) {
  push(300, t0, /*leaking=*/true);
  // This cut clears the mark left by the rise. The stop comes at 200 s, so it is the missing rise
  // and not the two-minute spacing that keeps it from recording.
  loop.poll(t0 + 5s);
  ASSERT_EQ(recordings.size(), 1u);
  // Nothing rose since that cut: nothing more.
  EXPECT_TRUE(loop.handle({Request::Kind::Stop, DebugReason::CallEnd, true}, t0 + 200s));
  EXPECT_EQ(recordings.size(), 1u);
}

TEST_F(DebugRecorderLoop, StopAfterARiseCutsCallEnd) {
  push(300, t0);
  // The stop drains the taps once more: this rise is seen by the stop itself.
  ASSERT_TRUE(ring.first.push_one(frame(300, false, true)));
  EXPECT_TRUE(loop.handle({Request::Kind::Stop, DebugReason::CallEnd, true}, t0 + 1s));
  ASSERT_EQ(recordings.size(), 1u);
  EXPECT_EQ(recordings[0].reason, DebugReason::CallEnd);
  // 301 frames are 3.01 s, given as whole seconds.
  EXPECT_EQ(recordings[0].seconds, 3u);

  // Without a call-end recording asked for, a stop cuts nothing.
  RecorderLoop other(audio::RingConsumer<DebugFrame>{}, recording_meta(std::nullopt, std::nullopt),
                     [this](DebugRecording r) {
                       recordings.push_back(std::move(r));
                       return true;
                     });
  EXPECT_TRUE(other.handle({Request::Kind::Stop, DebugReason::CallEnd, false}, t0));
  EXPECT_EQ(recordings.size(), 1u);
  // Ending the loop lets go of its consumer, which the producer's side can then see.
  loop.end();
  EXPECT_TRUE(ring.first.consumer_gone());
  EXPECT_TRUE(logs.contains("audio debug recorder ending"));
}

std::string run(const std::string& command) {
  // Stays empty if the command cannot be started, so callers see that as no output.
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

bool have(const char* tool) {
  // The shell prints something for a tool it finds and nothing for one it does not.
  return run(std::string("command -v ") + tool).size() > 0;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp writes the final name over the X's, so it needs a string it may change.
    std::string pattern = (std::filesystem::temp_directory_path() / "zarnu-debug-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

unsigned mode_of(const std::filesystem::path& p) {
  // Zeroed first, so a failed stat gives mode 0 and the comparison fails. The mask below leaves
  // only the permission bits.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(DebugRecorderLoop, SavedFilesArePrivateNewAndReadableByTheTools) {
  push(700, t0);
  loop.handle({Request::Kind::Cut, DebugReason::HeardEcho, false}, t0);
  loop.poll(t0 + 2s);
  ASSERT_EQ(recordings.size(), 1u);

  TempDir tmp;
  // Neither level exists yet, so saving has to make the parent as well.
  const auto folder = tmp.path / "nested" / "debug";
  // 2026-10-16T14:25:30Z
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1792160730));
  const auto saved = save_files(folder, recordings[0], when);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->wav, folder / "20261016T142530Z-heard-echo.wav");
  EXPECT_EQ(saved->json, folder / "20261016T142530Z-heard-echo.json");
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(saved->wav), 0600u);
  EXPECT_EQ(mode_of(saved->json), 0600u);

  // An existing file is never overwritten.
  const auto again = save_files(folder, recordings[0], when);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("20261016T142530Z-heard-echo.wav"), std::string::npos);
  // A folder that cannot be made is the error.
  std::ofstream(tmp.path / "file") << "x";
  EXPECT_FALSE(save_files(tmp.path / "file" / "sub", recordings[0], when));

  // Placed after the checks of names, modes and refusals, so those still count on a machine
  // without the tools.
  if (!have("soxi") || !have("jq")) GTEST_SKIP() << "soxi or jq missing";
  const std::string wav = saved->wav.string(), json = saved->json.string();
  EXPECT_EQ(run("soxi -c '" + wav + "'"), "3");
  EXPECT_EQ(run("soxi -r '" + wav + "'"), "48000");
  EXPECT_EQ(run("soxi -b '" + wav + "'"), "16");
  EXPECT_EQ(run("soxi -s '" + wav + "'"), "336000");  // 7 s
  EXPECT_EQ(run("jq -r .meta.version '" + json + "'"), ZARNU_VERSION);
  EXPECT_EQ(run("jq -r .meta.reason '" + json + "'"), "heard-echo");
  EXPECT_EQ(run("jq -r '.meta.channels | join(\",\")' '" + json + "'"),
            "microphone,reference,canceller output");
  EXPECT_EQ(run("jq -r .meta.input '" + json + "'"), "Headset");
  // The numbers hold one entry per frame: 700 for 7 s.
  EXPECT_EQ(run("jq -r '.numbers.leaking | length' '" + json + "'"), "700");
}

TEST(UtcStamp, MatchesDateAndStartsAt1970) {
  EXPECT_EQ(utc_stamp(std::chrono::system_clock::time_point(std::chrono::seconds(1792160730))),
            "20261016T142530Z");
  // Times before 1970 are held at the epoch, even by a single millisecond as in the next check.
  EXPECT_EQ(utc_stamp(std::chrono::system_clock::time_point(std::chrono::seconds(-5))),
            "19700101T000000Z");
  EXPECT_EQ(utc_stamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1))),
            "19700101T000000Z");
  // The date command runs between two stamps of our own, so if the second changes meanwhile it
  // still matches one of them.
  const auto before = utc_stamp(std::chrono::system_clock::now());
  const auto date = run("date -u +%Y%m%dT%H%M%SZ");
  const auto after = utc_stamp(std::chrono::system_clock::now());
  EXPECT_TRUE(date == before || date == after) << date;
}

TEST(RecorderThread, RunsNamedCutsOnRequestAndEndsOnStop) {
  test_support::LogCapture logs{"zarnu_client=trace"};
  auto [producer, consumer] = audio::make_ring<DebugFrame>(audio::debugtap::TAP_FRAMES);
  // Atomic because the recorder thread reads it as its clock while the test moves it on.
  std::atomic<std::int64_t> virtual_ns{0};
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<DebugRecording> got;
  // The callbacks hold references to the locals above. Those are declared earlier and so destroyed
  // later than the recorder, even when an ASSERT leaves the test early.
  auto recorder = spawn_recorder(
      std::move(consumer), recording_meta("in", "out"),
      [&](DebugRecording r) {
        {
          std::lock_guard lock(mutex);
          got.push_back(std::move(r));
        }
        arrived.notify_all();
        return true;
      },
      [&] { return Instant(std::chrono::nanoseconds(virtual_ns.load())); });
  ASSERT_TRUE(recorder) << recorder.error();

  // The thread names itself as it starts.
  bool named = false;
  // Gives the thread up to about 5 s to start, in steps of 10 ms.
  for (int i = 0; i < 500 && !named; ++i) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      // Linux keeps only 15 characters of a thread name, and this is exactly 15.
      named = named || name == "zarnu-audio-deb";
    }
    if (!named) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(named);

  for (std::size_t i = 0; i < 300; ++i)
    while (!producer.push_one(frame(i))) std::this_thread::sleep_for(1ms);
  // Requested only once all 300 frames are in the ring, which is why the recording below is 3 s
  // long.
  recorder->cut(DebugReason::Dev);
  // Virtual time runs on until the cut arrives, whenever the thread takes the request.
  {
    std::unique_lock lock(mutex);
    for (int i = 0; i < 1000 && got.empty(); ++i) {
      // Each round adds half a second, so the 2 s delay has passed four rounds after the thread
      // takes the request.
      virtual_ns += std::chrono::nanoseconds(500ms).count();
      arrived.wait_for(lock, 10ms, [&] { return !got.empty(); });
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].reason, DebugReason::Dev);
    EXPECT_EQ(got[0].seconds, 3u);
  }
  recorder->stop(true);
  *recorder = Recorder(nullptr, std::thread());  // joins the recorder
  // The recorder thread has been joined by now, so got can be read below without the mutex.
  EXPECT_TRUE(producer.consumer_gone());
  EXPECT_TRUE(logs.contains("audio debug recorder ending"));
  EXPECT_EQ(got.size(), 1u);  // nothing rose: no call-end recording
}

}  // namespace
}  // namespace zarnu::voice::upkeep::debugaudio
