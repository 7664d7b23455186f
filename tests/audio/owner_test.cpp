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

}  // namespace
}  // namespace zarnu::audio::priority
