// The audio owner thread: jobs run there in order, in place when already there, held
// values are released there, and AudioUse names its sets.

#include <gtest/gtest.h>

#include <thread>

#include "audio/owner.hpp"
#include "audio/priority.hpp"
#include "log/log.hpp"

namespace zarnu::audio::owner {
namespace {

TEST(AudioOwnerThread, JobsRunThereAndHeldValuesAreReleasedThere) {
  ASSERT_TRUE(start());
  auto where = run<std::thread::id>([] { return std::this_thread::get_id(); });
  ASSERT_TRUE(where);
  EXPECT_NE(*where, std::this_thread::get_id());
  // A job that runs a job does not wait on its own thread.
  auto nested = run<int>([] { return *run<int>([] { return 7; }); });
  EXPECT_EQ(*nested, 7);
  auto thrown = run<int>([]() -> int { throw std::runtime_error("x"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().display(), "audio device error: the audio owner's job panicked");

  struct Probe {
    std::thread::id* released_on;
    ~Probe() { *released_on = std::this_thread::get_id(); }
  };
  std::thread::id released_on;
  auto key = run<uint64_t>([&] { return hold(std::make_shared<Probe>(Probe{&released_on})); });
  ASSERT_TRUE(key);
  {
    HeldStream held(*key);
    EXPECT_EQ(held.key(), *key);
  }
  EXPECT_EQ(released_on, *where);
  EXPECT_TRUE(*run<bool>([&] { return take_held(*key) == nullptr; }));
  HeldStream unknown(999'999);  // releasing a key not held is no error
}

TEST(AudioOwnerUse, Names) {
  struct Case {
    AudioUse use;
    std::string_view name;
  };
  const Case cases[] = {
      {{false, false, false, false}, "none"},
      {{false, false, false, true}, "cue"},
      {{false, false, true, true}, "clip"},
      {{false, true, false, true}, "monitor"},
      {{false, true, true, false}, "monitor+clip"},
      {{true, false, false, true}, "call"},
      {{true, false, true, false}, "call+clip"},
      {{true, true, false, false}, "both"},
      {{true, true, true, true}, "all"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.use.name(), c.name);
}

}  // namespace
}  // namespace zarnu::audio::owner

namespace zarnu::audio::priority {
namespace {

class Lines : public log::Output {
 public:
  explicit Lines(std::vector<std::string>& out) : out_(out) {}
  void write(std::string_view line) override { out_.emplace_back(line); }

 private:
  std::vector<std::string>& out_;
};

TEST(AudioPriority, SwitchDecidesWhetherToAsk) {
  std::vector<std::string> lines;
  std::vector<std::unique_ptr<log::Output>> outputs;
  outputs.push_back(std::make_unique<Lines>(lines));
  log::install(log::Filter::parse("debug").value(), std::move(outputs));
  struct Case {
    const char* value;
    bool asks;
  };
  for (Case c : {Case{"1", false}, Case{"yes", false}, Case{"0", true}, Case{"", true}}) {
    lines.clear();
    setenv("ZARNU_NO_MMCSS", c.value, 1);
    auto guard = join_pro_audio();
    const bool skipped = !lines.empty() && lines[0].find(
                                               "ZARNU_NO_MMCSS set: audio pipeline thread "
                                               "keeps normal priority") != std::string::npos;
    EXPECT_EQ(skipped, !c.asks) << c.value;
    if (c.asks && !guard) {
      // Refused both ways: the one DEBUG line says so.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("MMCSS Pro Audio unavailable; the thread keeps normal priority"),
                std::string::npos);
    }
    if (!c.asks) EXPECT_FALSE(guard);
  }
  unsetenv("ZARNU_NO_MMCSS");
  log::install(log::Filter::parse("off").value(), {});
}

// Which scheduling each task asks for and what it settles on, the system's answers scripted.
TEST(AudioPriority, AudioTasksOutrankTheStreamsThreadsWhateverTheSystemAllows) {
  struct Case {
    const char* name;
    std::string task;
    bool realtime_allowed;
    int most_favoured;  // the lowest nice value a high-priority request may set
    int floor;          // RLIMIT_NICE's floor for a direct setpriority
    int before;
    // Expected: joined at all, real time, nice after.
    bool joined;
    bool realtime;
    int after;
  };
  const std::vector<Case> cases = {
      {"real time allowed", "Pro Audio", true, -20, -20, 0, true, true, 0},
      {"real time refused, nice allowed", "Pro Audio", false, -20, -20, 0, true, false, AUDIO_NICE},
      {"the send thread alike", "Audio", false, -20, -20, -5, true, false, AUDIO_NICE},
      {"only the nice limit's floor", "Audio", false, 0, -8, 0, true, false, -8},
      {"a floor no better than the thread's own", "Pro Audio", false, 0, 0, 0, false, false, 0},
      {"already more favoured", "Audio", false, -20, -20, -18, true, false, -18},
      {"the stream never real time", "Capture", true, -20, -20, 0, true, false, CAPTURE_NICE},
      {"the stream refused", "Capture", true, 0, 0, 0, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int nice = c.before;
    bool realtime = false;
    Scheduler s;
    s.realtime = [&](int) -> std::expected<void, std::string> {
      if (!c.realtime_allowed) return std::unexpected(std::string("SCHED_FIFO: refused"));
      realtime = true;
      return {};
    };
    s.high = [&](int value) -> std::expected<void, std::string> {
      if (value < c.most_favoured) return std::unexpected(std::string("nice: refused"));
      nice = value;
      return {};
    };
    s.nice = [&]() -> std::optional<int> { return nice; };
    s.nice_floor = [&] { return c.floor; };
    s.set_nice = [&](int value) {
      if (value < c.floor) return false;
      nice = value;
      return true;
    };
    // On a thread of its own: the guard sets that thread back when it goes.
    std::thread([&] {
      auto guard = join_mmcss(c.task, s);
      EXPECT_EQ(guard.has_value(), c.joined);
      if (guard) {
        EXPECT_EQ(guard->realtime(), c.realtime);
      }
    }).join();
    EXPECT_EQ(realtime, c.realtime);
    EXPECT_EQ(nice, c.after);
  }
}

}  // namespace
}  // namespace zarnu::audio::priority
