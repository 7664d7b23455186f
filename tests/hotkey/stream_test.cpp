// The stream with the scripted hook: start-up answers, the queue ending, being dropped.
// Real threads; every wait is for a condition with a generous time-out.
#include "hotkey/hook.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

namespace zarnu::hotkey {
namespace {

using namespace std::chrono_literals;
using platform::keys::RawEvent;

class Collector {
 public:
  bool send(HotkeyEvent e) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(e));
    cv_.notify_all();
    return !refuse_;
  }
  // Waits until `n` items arrived; gives them.
  std::vector<HotkeyEvent> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 20s, [&] { return items_.size() >= n; });
    return items_;
  }
  void refuse() { refuse_ = true; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<HotkeyEvent> items_;
  std::atomic<bool> refuse_{false};
};

HotkeyEvent ptt(bool held) {
  return {HotkeyEvent::PushToTalk{held}};
}

RawEvent key_event(std::uint16_t code, bool pressed) {
  return RawEvent{.code = code, .pressed = pressed};
}

std::jthread start(const HotkeyCommand& watch, Collector& out, platform::keys::FakeScript script) {
  return std::jthread([&out, watch, script = std::move(script)](std::stop_token stop) {
    run_hook_stream(watch, StreamIo{[&out](HotkeyEvent e) { return out.send(std::move(e)); }, stop,
                                    platform::keys::fake_opener(script)});
  });
}

const HotkeyCommand PTT_M{HotkeyCommand::Keys{KeyBinding::Key{'M'}, {}}};

TEST(HotkeyStream, InstalledThenPushToTalkWithItsTail) {
  test_support::LogCapture logs;
  Collector out;
  {
    auto stream = start(PTT_M, out,
                        {{key_event('N', true), key_event('M', true), key_event('M', true),
                          key_event('M', false)}});
    EXPECT_EQ(out.wait_for(3),
              (std::vector<HotkeyEvent>{{HotkeyEvent::Installed{}}, ptt(true), ptt(false)}));
  }
  EXPECT_TRUE(logs.contains("push-to-talk hook installed"));
  EXPECT_TRUE(logs.contains("push-to-talk hook removed"));
}

TEST(HotkeyStream, FailuresBecomeUnavailable) {
  struct Case {
    platform::keys::FakeScript script;
    std::vector<HotkeyEvent> items;
    bool warned;
  } cases[] = {
      {{.open_error = "the X server has no XInput 2.2"},
       {{HotkeyEvent::Unavailable{"the X server has no XInput 2.2"}}},
       true},
      {{.script = {key_event('M', true)}, .end_after_script = true},
       {{HotkeyEvent::Installed{}}, ptt(true), {HotkeyEvent::Unavailable{"the key hook stopped"}}},
       false},
  };
  for (auto& c : cases) {
    test_support::LogCapture logs;
    Collector out;
    auto stream = start(PTT_M, out, c.script);
    EXPECT_EQ(out.wait_for(c.items.size()), c.items);
    EXPECT_EQ(logs.contains("push-to-talk hook unavailable"), c.warned);
    // Idle afterwards: nothing more, and the stream ends only when dropped.
    stream.request_stop();
    stream.join();
    EXPECT_EQ(out.wait_for(0).size(), c.items.size());
  }
}

TEST(HotkeyStream, EndsWhenTheReceiverIsGone) {
  test_support::LogCapture logs;
  Collector out;
  out.refuse();
  auto stream = start(PTT_M, out, {});
  stream.join();  // returns by itself after the refused Installed
  EXPECT_EQ(out.wait_for(1), std::vector<HotkeyEvent>{{HotkeyEvent::Installed{}}});
  EXPECT_TRUE(logs.contains("push-to-talk hook removed"));
}

TEST(HotkeyStream, ReportsOnlyReachableCodes) {
  Collector out;
  auto stream =
      start(HotkeyCommand{HotkeyCommand::Capture{}}, out,
            {{key_event(7, true), key_event(255, true), key_event(8, true),
              RawEvent{.mouse = true, .button = platform::keys::Button::X1, .pressed = true}}});
  EXPECT_EQ(out.wait_for(3), (std::vector<HotkeyEvent>{
                                 {HotkeyEvent::Installed{}},
                                 {HotkeyEvent::Captured{KeyBinding::Key{8}}},
                                 {HotkeyEvent::Captured{KeyBinding::Mouse{MouseButton::X1}}}}));
}

}  // namespace
}  // namespace zarnu::hotkey
