// Two running engines, each on its own thread, linked through their command queues: the
// test carries each Signal to the other engine as the server would.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/log_capture.hpp"
#include "voice/engine/engine.hpp"

namespace zarnu::voice::engine {
namespace {

using namespace std::chrono_literals;
namespace cmd = commands::cmd;
namespace ev = commands::event;
namespace client = net::proto::client;

// The command the other engine gets for a signal from user `from`.
std::optional<VoiceCmd> as_command(const net::proto::ClientMsg& msg, commands::UserId from) {
  // Offers, answers and candidates keep their text unchanged; only the sender's id is added,
  // because the receiving engine looks up its link by that id.
  if (auto* o = std::get_if<client::RtcOffer>(&msg.value)) return cmd::RemoteOffer{o->sdp, from};
  if (auto* a = std::get_if<client::RtcAnswer>(&msg.value)) return cmd::RemoteAnswer{a->sdp, from};
  if (auto* c = std::get_if<client::RtcIce>(&msg.value))
    return cmd::RemoteCandidate{c->candidate, from};
  // Other messages have no command for the far engine, and the test's loop skips them.
  return std::nullopt;
}

// std::thread has no timed join, so the join runs in an async task and the time limit is put on
// its future.
bool joins(std::thread& thread) {
  auto ended = std::async(std::launch::async, [&] { thread.join(); });
  return ended.wait_for(10s) == std::future_status::ready;
}

TEST(LinksEngines, ACallThroughTheCommandQueuesConnectsBothAndShutdownClosesTheLinks) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  auto a = start(config::IceConfig{});
  auto b = start(config::IceConfig{});
  ASSERT_TRUE(a && b);
  struct End {
    Started* self;
    Started* other;
    commands::UserId id;
    bool connected = false;
  };
  // The id is the one the other engine sees as the sender: what a signals reaches b as coming from
  // user 1.
  std::array<End, 2> ends = {End{&*a, &*b, commands::UserId{1}},
                             End{&*b, &*a, commands::UserId{2}}};
  // Only a is told to call; b first hears of the link through the carried offer.
  ASSERT_TRUE(a->sender->try_send(VoiceCmd{cmd::Call{commands::UserId{2}}}));

  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!(ends[0].connected && ends[1].connected) && std::chrono::steady_clock::now() < until) {
    bool idle = true;
    for (auto& end : ends) {
      while (auto event = end.self->events.try_receive()) {
        idle = false;
        if (auto* s = std::get_if<ev::Signal>(&event->value)) {
          if (auto command = as_command(s->msg, end.id))
            EXPECT_TRUE(end.other->sender->try_send(std::move(*command)));
        } else if (auto* state = std::get_if<ev::LinkState>(&event->value)) {
          // The flag latches, so a later change of phase does not undo it.
          if (state->phase == commands::LinkPhase::Connected) end.connected = true;
        } else if (auto* n = std::get_if<ev::Notice>(&event->value)) {
          ADD_FAILURE() << "notice: " << n->text;
        }
      }
    }
    // Sleeps only after a pass that found both queues empty, so a burst of signals is carried
    // without delay.
    if (idle) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(ends[0].connected);
  EXPECT_TRUE(ends[1].connected);

  // Dropping the command senders is what ends the engines' threads, so it must come before the
  // joins.
  a->sender.reset();
  b->sender.reset();
  ASSERT_TRUE(joins(a->thread));
  ASSERT_TRUE(joins(b->thread));
  // Counted after both joins, when neither thread can still log: one line from each engine.
  EXPECT_EQ(log.count("peer connection closed"), 2u);
  EXPECT_EQ(log.count("audio devices are not open; this call will carry no sound"), 2u);
}

}  // namespace
}  // namespace zarnu::voice::engine
