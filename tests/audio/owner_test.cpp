// The audio owner thread: jobs run there in order, in place when already there, held
// values are released there, and AudioUse names its sets.

#include <gtest/gtest.h>

#include <thread>

#include "audio/owner.hpp"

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
