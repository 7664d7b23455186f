// The loop's note source: a note posted from another thread wakes the waiting loop, and the
// channel refuses notes once the loop has ended.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <peerlink/runtime/async_runtime.hpp>

#include "support/log_capture.hpp"
#include "voice/engine/engine.hpp"
#include "voice/engine/notes.hpp"

namespace zarnu::voice::engine {
namespace {

using namespace std::chrono_literals;

bool soon(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(LinksLoop, ANotePostedFromAnotherThreadReachesTheLoopUntilItEnds) {
  test_support::LogCapture log("zarnu_client::voice::engine=debug");
  auto runtime = peerlink::runtime::AsyncRuntime::build().value();
  auto [event_tx, event_rx] = make_queue<VoiceEvent>(1 << 20);
  auto [command_sender, command_rx] = make_queue<VoiceCmd>(COMMAND_SLOTS);
  std::optional<Tx<VoiceCmd>> command_tx(std::move(command_sender));
  auto notes = std::make_shared<std::shared_ptr<NoteChannel>>();
  std::atomic<bool> ready{false};

  std::thread loop([&, event_tx = event_tx, command_rx = std::move(command_rx)]() mutable {
    peerlink::runtime::AsyncRuntime::Enter enter(*runtime);
    boost::asio::io_context io;
    VoiceEngine engine(config::IceConfig{}, event_tx, Hooks{}, runtime->io().get_executor());
    *notes = engine.links.notes;
    // A recording under way, so that its level note shows as an event.
    engine.clips.recording = ClipState::Recording{std::make_shared<std::atomic<uint8_t>>(0), 7};
    ready = true;
    boost::asio::co_spawn(io, run(engine, command_rx), boost::asio::detached);
    io.run();
  });
  ASSERT_TRUE(soon([&] { return ready.load(); }));
  auto channel = *notes;

  // A note of an older recording changes nothing; the current one's level is an event.
  EXPECT_TRUE(channel->post(note::NoteLevel{6, -30.0f}));
  EXPECT_TRUE(channel->post(note::NoteLevel{7, -20.0f}));
  std::vector<float> levels;
  ASSERT_TRUE(soon([&] {
    while (auto event = event_rx.try_receive())
      if (auto* level = std::get_if<commands::event::VoiceNoteLevel>(&event->value))
        levels.push_back(level->db);
    return !levels.empty();
  }));
  EXPECT_EQ(levels, std::vector<float>{-20.0f});

  // Every command sender gone: the loop hangs up and ends; the channel is closed.
  command_tx.reset();
  loop.join();
  EXPECT_FALSE(channel->post(note::NoteLevel{0, -20.0f}));
  runtime->shutdown();
}

}  // namespace
}  // namespace zarnu::voice::engine
