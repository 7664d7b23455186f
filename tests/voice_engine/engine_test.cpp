/*
 * Runs the voice engine on its real threads and checks how it starts, takes commands and ends,
 * then tests its queues and timeouts on their own. Commands go in through a sender and reach a
 * hook on the engine's side, which records them for the test to compare. An engine ends on a
 * shutdown command or once its last sender is dropped, so the tests must let go of their sender
 * before they join. Checks for leftover threads read the thread names of the whole process, so an
 * engine left running by one test would disturb the next.
 */
#include "voice/engine/engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/log_capture.hpp"

namespace zarnu::voice::engine {
namespace {

namespace asio = boost::asio;
namespace cmd = commands::cmd;
using namespace std::chrono_literals;

// Has a STUN server but no TURN server, which is why setting force_relay on it makes the start
// fail.
config::IceConfig plain_ice() {
  config::IceConfig ice;
  ice.stun = {std::string(config::BUILT_IN_STUN)};
  return ice;
}

// The names of the process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // Linux lists one folder per thread here, with the thread's name in `comm`. The kernel keeps at
  // most 15 characters of a name; "zarnu-voice-rt" has 14 and so reads back whole.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread may end between the listing and this read; the read then fails and the thread is
    // skipped.
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

// Compares whole names, so "zarnu-voice" does not count the "zarnu-voice-rt" workers.
std::size_t engine_count_named(const std::string& name) {
  std::size_t n = 0;
  for (const auto& each : thread_names()) n += each == name;
  return n;
}

// Threads name themselves as they start: waits (a while at most) for the count.
bool engine_soon_named(const std::string& name, std::size_t count) {
  // A steady clock keeps the deadline right even if the system time is changed during the wait.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (engine_count_named(name) != count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Commands the engine took, in order, with a wait for a given count.
struct Taken {
  // The hook adds commands while the test thread waits, so both take this lock. The tests read
  // `commands` without it only after the engine's thread has been joined.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<VoiceCmd> commands;

  // The hook keeps a pointer to this object, so a Taken must outlive the engine it is given to.
  // The tests declare it before the engine for that reason.
  Hooks hooks() {
    return {.command = [this](const VoiceCmd& command) {
      std::lock_guard lock(mutex);
      commands.push_back(command);
      changed.notify_all();
    }};
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    // The condition is checked before sleeping, so commands that arrived before the call count
    // too. At least n is enough; an exact match is left to the comparison afterwards.
    return changed.wait_for(lock, 10s, [&] { return commands.size() >= n; });
  }
};

// Six commands with SetSilenced twice, true and then false: a swapped order shows in the
// comparison, and the log must name that command exactly twice.
std::vector<VoiceCmd> sample_commands() {
  return {VoiceCmd{cmd::SetSilenced{true}},     VoiceCmd{cmd::SetDeafened{false}},
          VoiceCmd{cmd::SetLevelMeter{true}},   VoiceCmd{cmd::TestTone{}},
          VoiceCmd{cmd::SetSoundsVolume{0.5f}}, VoiceCmd{cmd::SetSilenced{false}}};
}

// Waits until the thread has ended, without hanging the test run when it never does.
bool joins(std::thread& thread) {
  auto ended = std::async(std::launch::async, [&] { thread.join(); });
  return ended.wait_for(10s) == std::future_status::ready;
}

TEST(VoiceEngine, TakesCommandsInOrderAndEndsWhenEverySenderIsGone) {
  test_support::LogCapture log("zarnu_client::voice::engine=debug");
  Taken taken;
  auto started = start(plain_ice(), taken.hooks());
  ASSERT_TRUE(started) << started.error();
  const auto sent = sample_commands();
  for (const auto& command : sent) ASSERT_TRUE(started->sender->try_send(command));
  // Waits for the commands to be handled before the sender goes, so the test does not depend on
  // what happens to commands still queued at the end.
  ASSERT_TRUE(taken.wait_for(sent.size()));
  // This is the last sender, and dropping it is what ends the engine; joining while still holding
  // it would wait in vain.
  started->sender.reset();
  ASSERT_TRUE(joins(started->thread));
  EXPECT_EQ(taken.commands, sent);
  EXPECT_EQ(log.count("voice command"), sent.size());
  EXPECT_EQ(log.count("command=SetSilenced"), 2u);
  EXPECT_EQ(log.count("voice engine thread ending"), 1u);
  // The engine's end closes the event channel.
  EXPECT_FALSE(started->events.receive());
}

TEST(CommandQueue, HoldsTwoHundredFiftySixThenRefusesAndClosesWithItsReceiver) {
  auto [tx, rx] = make_queue<VoiceCmd>(COMMAND_SLOTS);
  CommandHandle handle(tx);
  // Nothing reads from the queue, so each send uses up a slot and the next one after COMMAND_SLOTS
  // is refused.
  for (std::size_t i = 0; i < COMMAND_SLOTS; ++i)
    ASSERT_TRUE(handle.try_send(VoiceCmd{cmd::TestTone{}}));
  auto full = handle.try_send(VoiceCmd{cmd::TestTone{}});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), commands::SendError::Full);
  { auto gone = std::move(rx); }
  // The queue was still full when its receiver went, yet the error is now Closed: a missing
  // receiver takes precedence over a lack of room.
  auto closed = handle.try_send(VoiceCmd{cmd::TestTone{}});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), commands::SendError::Closed);
}

// The window's event queue is bounded: a window that stops reading costs one warning and a
// count, not the engine's memory.
TEST(EventQueue, ABoundedQueueCountsItsHighWaterAndWarnsOnceWhenFull) {
  test_support::LogCapture log("zarnu_client::voice::engine=debug");
  auto [tx, rx] = make_queue<VoiceEvent>(EVENT_SLOTS);
  // The loop is never run. The engine needs its executor to be built, and emit puts events in the
  // queue directly.
  asio::io_context io;
  VoiceEngine engine(config::IceConfig{}, tx, Hooks{}, io.get_executor());
  // Five more than fit: the high water stops at EVENT_SLOTS, five are counted as dropped, and the
  // log still has a single warning.
  for (std::size_t i = 0; i < EVENT_SLOTS + 5; ++i)
    emit(engine, VoiceEvent{commands::event::Notice{std::nullopt, "n"}});
  EXPECT_EQ(tx.channel().high_water(), EVENT_SLOTS);
  EXPECT_EQ(tx.dropped(), 5u);
  EXPECT_EQ(log.count("voice events dropped: the window is not taking them"), 1u);
  std::size_t taken = 0;
  while (rx.try_receive()) ++taken;
  // Events already queued survive the overflow, so a full queue's worth can still be read.
  EXPECT_EQ(taken, EVENT_SLOTS);
}

TEST(VoiceEngine, ShutdownCommandEndsTheEngineAndLaterCommandsFindTheQueueClosed) {
  Taken taken;
  auto started = start(plain_ice(), taken.hooks());
  ASSERT_TRUE(started);
  ASSERT_TRUE(started->sender->try_send(VoiceCmd{cmd::TestTone{}}));
  ASSERT_TRUE(started->sender->try_send(VoiceCmd{cmd::Shutdown{}}));
  ASSERT_TRUE(joins(started->thread));
  // Shutdown ends the engine without being passed to the hook, so only the TestTone is recorded.
  EXPECT_EQ(taken.commands, std::vector<VoiceCmd>{VoiceCmd{cmd::TestTone{}}});
  // The test still holds its sender, so the engine ended through the command, and the refusal
  // comes from the closed queue.
  auto late = started->sender->try_send(VoiceCmd{cmd::TestTone{}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), commands::SendError::Closed);
}

// The program waits for detached engines before it exits: the wait holds while one runs
// and ends when the last sender goes.
TEST(VoiceEngine, WaitForEnginesHoldsUntilTheLastEngineHasEnded) {
  auto started = start(plain_ice());
  ASSERT_TRUE(started);
  // Once detached the thread can't be joined, which leaves wait_for_engines as the way to learn
  // that it has ended.
  started->thread.detach();
  EXPECT_FALSE(wait_for_engines(std::chrono::milliseconds(50)));
  started->sender.reset();
  EXPECT_TRUE(wait_for_engines(std::chrono::seconds(10)));
  EXPECT_TRUE(engine_soon_named("zarnu-voice", 0));
  // With no engine left the wait succeeds at once, even when given no time.
  EXPECT_TRUE(wait_for_engines(std::chrono::milliseconds(0)));
}

TEST(VoiceEngine, ForceRelayWithoutTurnDoesNotStart) {
  auto ice = plain_ice();
  ice.force_relay = true;
  auto started = start(ice);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "force_relay needs a TURN server");
  // A refused start must not leave a thread behind.
  EXPECT_TRUE(engine_soon_named("zarnu-voice", 0));
}

TEST(VoiceEngine, ThreadNamesWhileRunning) {
  auto started = start(plain_ice());
  ASSERT_TRUE(started);
  EXPECT_TRUE(engine_soon_named("zarnu-voice", 1));
  // The workers are counted apart from the engine's own thread, which they run beside.
  EXPECT_TRUE(engine_soon_named("zarnu-voice-rt", RUNTIME_WORKERS));
  started->sender.reset();
  ASSERT_TRUE(joins(started->thread));
  // No polling here: the join must mean that the workers have gone as well as the engine's thread.
  EXPECT_EQ(engine_count_named("zarnu-voice"), 0u);
  EXPECT_EQ(engine_count_named("zarnu-voice-rt"), 0u);
}

TEST(VoiceFeedEvents, ReadyFirstThenTheWindowsSenderRunsTheEngine) {
  Taken taken;
  // Guards `items` and `sender`, which the feed's callback writes on the stream thread and the
  // test uses on its own.
  std::mutex mutex;
  std::vector<VoiceFeed> items;
  std::shared_ptr<commands::CommandSender> sender;
  std::promise<void> ready;
  // feed_events stays in its call until the engine ends, so it needs a thread of its own while the
  // test sends commands.
  std::thread stream([&] {
    feed_events(
        plain_ice(),
        [&](VoiceFeed item) {
          std::lock_guard lock(mutex);
          if (auto* r = std::get_if<commands::feed::Ready>(&item)) {
            // Moved out, not copied: the item stored in `items` below is left with an empty
            // sender. A copy there would keep the engine alive after the test drops its own.
            sender = std::move(r->sender);
            // Set after the sender is stored, so a test woken by it finds the sender there.
            ready.set_value();
          }
          items.push_back(std::move(item));
          return true;
        },
        taken.hooks());
  });
  ASSERT_EQ(ready.get_future().wait_for(10s), std::future_status::ready);
  const auto sent = sample_commands();
  {
    std::lock_guard lock(mutex);
    for (const auto& command : sent) ASSERT_TRUE(sender->try_send(command));
  }
  ASSERT_TRUE(taken.wait_for(sent.size()));
  {
    std::lock_guard lock(mutex);
    sender.reset();
  }
  // The engine ends with the window's sender, so the stream ends too.
  ASSERT_TRUE(joins(stream));
  EXPECT_EQ(taken.commands, sent);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<commands::feed::Ready>(items[0]));
  EXPECT_TRUE(engine_soon_named("zarnu-voice", 0));
}

TEST(VoiceFeedEvents, ForceRelayWithoutTurnYieldsOnlyFailed) {
  auto ice = plain_ice();
  ice.force_relay = true;
  std::vector<VoiceFeed> items;
  // Can be called on the test's own thread, because a failed start gives its one item and returns.
  feed_events(ice, [&](VoiceFeed item) {
    items.push_back(std::move(item));
    return true;
  });
  ASSERT_EQ(items.size(), 1u);
  auto* failed = std::get_if<commands::feed::Failed>(&items[0]);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->text, "force_relay needs a TURN server");
}

TEST(VoiceFeedEvents, ForceRelayWithTurnStarts) {
  auto ice = plain_ice();
  ice.force_relay = true;
  ice.turn = config::TurnServer{"turn:turn.example.org:3478", "user", platform::Secret("pw")};
  std::vector<VoiceFeed> items;
  feed_events(ice, [&](VoiceFeed item) {
    // Unlike in the earlier test, the sender stays inside the stored item, so the engine can't end
    // for want of senders.
    items.push_back(std::move(item));
    return false;  // the window is gone at once
  });
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<commands::feed::Ready>(items[0]));
  // The window went at once: the feed tells the engine to shut down, though the sender
  // it was handed is still held.
  EXPECT_TRUE(engine_soon_named("zarnu-voice", 0));
  // Releases the sender only after the check, so that dropping it can't be what ended the engine.
  items.clear();
}

// Offers just the message() call that the timeout wrappers need to turn an error into text.
struct FakeError {
  std::string message() const { return "no such transceiver"; }
};
using Outcome = std::expected<int, FakeError>;

asio::awaitable<Outcome> never_ends() {
  // One hour is far beyond the test deadlines. The loop runs until no work is left, so the timeout
  // must also cancel this timer, or the test would wait for it.
  asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
  co_await forever.async_wait(asio::use_awaitable);
  co_return 0;
}
// Takes the outcome by value, so it lives in the coroutine's own frame and is still there when the
// coroutine first runs.
asio::awaitable<Outcome> gives(Outcome outcome) {
  co_return outcome;
}

std::expected<int, std::string> await_on_loop(asio::awaitable<std::expected<int, std::string>> op) {
  asio::io_context io;
  std::optional<std::expected<int, std::string>> result;
  // An exception leaves `result` empty, which comes out as "not finished" and so can't be mistaken
  // for a timeout or an operation's own error.
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr error, auto value) {
    if (!error) result = std::move(value);
  });
  io.run();
  return result.value_or(std::unexpected(std::string("not finished")));
}

TEST(WithTimeout, ValueErrorTextOrTimedOut) {
  // Covers the three ways out: a value passes through as 7, an error becomes its message text, and
  // an operation that outlasts its 20 ms gives "timed out".
  EXPECT_EQ(await_on_loop(with_timeout(gives(7), 50ms)), 7);
  EXPECT_EQ(await_on_loop(with_timeout(gives(std::unexpected(FakeError{})), 50ms)),
            std::unexpected(std::string("no such transceiver")));
  EXPECT_EQ(await_on_loop(with_timeout(never_ends(), 20ms)),
            std::unexpected(std::string("timed out")));
}

TEST(WithTimeout, UnitOperation) {
  asio::io_context io;
  std::optional<std::expected<void, std::string>> result;
  // An operation with no value to return has its own wrapper, so the deadline is checked
  // separately here.
  auto never = []() -> asio::awaitable<std::expected<void, FakeError>> {
    asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
    co_await forever.async_wait(asio::use_awaitable);
    co_return std::expected<void, FakeError>{};
  };
  asio::co_spawn(io, with_timeout_unit(never(), 20ms),
                 [&](std::exception_ptr error, std::expected<void, std::string> value) {
                   if (!error) result = value;
                 });
  io.run();
  // An empty result would mean that the coroutine threw or did not finish; it must be ruled out
  // before the value is read.
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::unexpected(std::string("timed out")));
}

TEST(WithTimeout, DefaultDeadlineIsFiveSeconds) {
  EXPECT_EQ(OP_DEADLINE, 5s);
}

}  // namespace
}  // namespace zarnu::voice::engine
