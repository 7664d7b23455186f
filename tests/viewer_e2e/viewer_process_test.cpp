// The real `zarnu-client --viewer` against the test sender, through the viewer host: the
// answer, the status it reports while the stream plays under loss, and its close.
#include <gtest/gtest.h>

#include <algorithm>

#include "netsim/impair.hpp"
#include "support/log_capture.hpp"
#include "viewer_e2e/viewer_process.hpp"

namespace zarnu::viewer::e2e {
namespace {

using test_support::LogCapture;

// The PLIs the sender read came no faster than one a second.
struct StreamCase {
  const char* name;
  bool av1;
  bool no_av1;  // the viewer is started with ZARNU_VIEWER_NO_AV1=1
  const char* codec;
};

TEST(ViewerProcessStream, ShowsTheSendersStreamUnderFivePercentLoss) {
  constexpr int W = 640, H = 360, FRAMES = 120;
  const StreamCase cases[] = {
      {"H.264", false, false, "H.264"},
      {"AV1", true, false, "AV1"},
      {"H.264 without AV1", false, true, "H.264"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx::TempDir dir;
    auto stream = make_stream(dir, c.av1, W, H, FRAMES, 60);
    if (!stream) GTEST_SKIP() << "ffmpeg without its encoders";
    Loop loop;
    auto sender = make_sender(loop, Script{.loss = 0.05, .seed = 7});
    ASSERT_TRUE(sender);
    ViewerRun viewer(c.no_av1);
    ASSERT_TRUE(viewer.process);
    viewer.send({to::Offer{sender->offer()}});
    ASSERT_TRUE(viewer.pump_until(loop, sender.get(), [&] { return sender->connected(); }));
    ASSERT_TRUE(viewer.answer);
    EXPECT_EQ(viewer.answer->find("AV1/90000") != std::string::npos, !c.no_av1) << *viewer.answer;
    EXPECT_EQ(sender->av1_taken(), !c.no_av1);

    // Five seconds at 60 frames a second.
    const std::size_t before = viewer.statuses.size();
    const auto started = Clock::now();
    stream_units(*sender, *stream, 300, 90'000, true, [&] { viewer.pump(loop, sender.get()); });
    const auto streamed = Clock::now() - started;
    const std::size_t during = viewer.statuses.size();
    // The first status with a picture; a loaded machine may show it only after the stream.
    const auto shown = [](const from::Status& s) { return s.width != 0; };
    ASSERT_TRUE(viewer.pump_until(loop, sender.get(), [&] {
      return viewer.statuses.size() >= during + 1 && std::ranges::any_of(viewer.statuses, shown);
    })) << "a picture is shown";
    const from::Status& playing = *std::ranges::find_if(viewer.statuses, shown);
    EXPECT_EQ(playing.link, "Connected");
    EXPECT_EQ(playing.width, std::uint32_t{W});
    EXPECT_EQ(playing.height, std::uint32_t{H});
    EXPECT_EQ(playing.codec, c.codec);

    // The rates of the whole seconds while the stream played (the first status with a
    // picture covers the start, the ones after the stream the end). How many a second
    // depends on the machine's load (a sanitized build on a shared machine): printed, not
    // judged.
    std::vector<float> fps;
    bool first = true;
    for (std::size_t i = before; i < during; ++i) {
      if (viewer.statuses[i].codec.empty()) continue;
      if (!std::exchange(first, false)) fps.push_back(viewer.statuses[i].fps);
    }
    std::ranges::sort(fps);
    if (!fps.empty())
      std::cout << c.name << ": " << fps[fps.size() / 2] << " fps in the middle second\n";

    // The loss was repaired by retransmissions: nothing for the decoder to give up on.
    const Counts counts = sender->counts();
    EXPECT_GT(counts.dropped, 0u);
    EXPECT_GT(counts.resent, 0u);
    EXPECT_GT(counts.nacks, 0u);
    EXPECT_EQ(viewer.statuses.back().decode_errors, 0u);
    // At most one a second by the viewer's clock; arrivals may bunch by one.
    const auto plis_while_streaming = std::ranges::count_if(
        sender->pli_times(),
        [&](Clock::time_point t) { return t >= started && t <= started + streamed; });
    EXPECT_LE(plis_while_streaming, 2 + std::chrono::ceil<std::chrono::seconds>(streamed).count());

    viewer.send({to::Stop{}});
    ASSERT_TRUE(viewer.pump_until(loop, sender.get(), [&] { return viewer.ended_at.has_value(); }));
    EXPECT_EQ(viewer.closes, std::vector<std::string>{"stop"});
    loop.wait_on_runtime(sender->close());
  }
}

// What makes the viewer close, and the reason it gives.
struct CloseCase {
  const char* reason;
  std::function<void(ViewerRun&, TestSender&)> act;
};

void expect_closes_once(const CloseCase& c) {
  SCOPED_TRACE(c.reason);
  LogCapture log("warn");
  Loop loop;
  auto sender = make_sender(loop);
  ASSERT_TRUE(sender);
  {
    ViewerRun viewer;
    ASSERT_TRUE(viewer.process);
    // A status line comes about once a second from the start: the window runs.
    ASSERT_TRUE(viewer.pump_until(loop, nullptr, [&] { return !viewer.statuses.empty(); }));
    c.act(viewer, *sender);
    ASSERT_TRUE(viewer.pump_until(loop, nullptr, [&] { return viewer.closed_at.has_value(); }));
    // Asked again after the close: still one "closed" line.
    viewer.send({to::Stop{}});
    ASSERT_TRUE(viewer.pump_until(loop, nullptr, [&] { return viewer.ended_at.has_value(); }));
    EXPECT_EQ(viewer.closes, std::vector<std::string>{c.reason});
    // The process ends by itself about 500 ms after its line, before the host would kill
    // it (checked below by the host's log); the time itself is printed, not judged.
    const auto after = *viewer.ended_at - *viewer.closed_at;
    std::cout << c.reason << ": output ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(after).count()
              << " ms after the closed line\n";
  }
  host::finish_reaping();
  EXPECT_EQ(log.count("viewer did not exit in time; killing it"), 0u);
  loop.wait_on_runtime(sender->close());
}

TEST(ViewerProcessClose, StopEofAndAFailedAnswerCloseOnce) {
  const CloseCase cases[] = {
      {"stop", [](ViewerRun& v, TestSender&) { v.send({to::Stop{}}); }},
      {"eof", [](ViewerRun& v, TestSender&) { v.process->reap(); }},
      {"failed", [](ViewerRun& v, TestSender&) { v.send({to::Offer{"this is not SDP"}}); }},
  };
  for (const auto& c : cases) expect_closes_once(c);
}

TEST(ViewerProcessNotice, EndedAndNoPacketsCloseOnceAfterTheirNotice) {
  const CloseCase cases[] = {
      {"ended", [](ViewerRun& v, TestSender&) { v.send({to::Ended{}}); }},
      // Answered, but no candidate ever reaches either side: no packet comes.
      {"no_packets", [](ViewerRun& v, TestSender& s) { v.send({to::Offer{s.offer()}}); }},
  };
  for (const auto& c : cases) expect_closes_once(c);
}

// Quitting while the stream plays with its sound: the main client quits ("stop", then it
// lets go) or goes away (the viewer's input ends); each time the viewer ends by itself with
// one "closed" line, and nothing in its log says it aborted.
TEST(ViewerProcessQuit, QuitsWhilePlayingWithSoundEndCleanly) {
  constexpr int ROUNDS = 4;
  fx::TempDir dir;
  auto stream = make_stream(dir, false, 320, 180, 60, 30);
  if (!stream) GTEST_SKIP() << "ffmpeg without its encoders";
  // An Opus frame of stereo silence (CELT, 20 ms).
  const std::uint8_t silence[] = {0xFC, 0xFF, 0xFE};
  LogCapture log("warn");
  Loop loop;
  for (int round = 0; round < ROUNDS; ++round) {
    const bool by_stop = round % 2 == 0;
    SCOPED_TRACE(by_stop ? "stop" : "eof");
    auto sender = make_sender(loop);
    ASSERT_TRUE(sender);
    {
      ViewerRun viewer;
      ASSERT_TRUE(viewer.process);
      viewer.send({to::Offer{sender->offer()}});
      ASSERT_TRUE(viewer.pump_until(loop, sender.get(), [&] { return sender->connected(); }));
      std::uint32_t sound_time = 0;
      auto next_sound = Clock::now();
      stream_units(*sender, *stream, 60, 90'000, true, [&] {
        viewer.pump(loop, sender.get());
        if (Clock::now() < next_sound) return;
        (void)sender->send_sound(silence, sound_time);
        sound_time += 960;
        next_sound += 20ms;
      });
      if (by_stop) viewer.send({to::Stop{}});
      viewer.process->reap();
      ASSERT_TRUE(viewer.pump_until(loop, nullptr, [&] { return viewer.ended_at.has_value(); }));
      EXPECT_EQ(viewer.closes, std::vector<std::string>{by_stop ? "stop" : "eof"});
    }
    host::finish_reaping();
    loop.wait_on_runtime(sender->close());
  }
  EXPECT_EQ(log.count("viewer did not exit in time; killing it"), 0u);
  for (const char* abort : {"AddressSanitizer", "double free", "corruption", "invalid chunk",
                            "terminate called", "runtime error", "Aborted"})
    EXPECT_EQ(log.count(abort), 0u) << abort;
}

// A second offer while the stream plays: one that cannot be answered closes the viewer with
// "failed" and its error logged, never an abort; a readable one is answered and the stream
// goes on over the new link.
TEST(ViewerProcessOffer, ASecondOfferIsAnsweredOrRefusedWithoutAnAbort) {
  fx::TempDir dir;
  auto stream = make_stream(dir, false, 320, 180, 60, 30);
  if (!stream) GTEST_SKIP() << "ffmpeg without its encoders";
  LogCapture log("warn");
  Loop loop;
  // The garbage: not SDP, SDP without media, and the real offer cut inside its first media
  // line or with its codec lines mangled.
  const auto mangle = [](std::string sdp) {
    for (std::size_t at = sdp.find("a=rtpmap:"); at != std::string::npos;
         at = sdp.find("a=rtpmap:", at + 1))
      sdp.replace(at + 9, 3, "x y");
    return sdp;
  };
  const std::vector<std::function<std::string(const std::string&)>> garbage = {
      [](const std::string&) { return std::string("\x01\x02 garbage {\"sdp\": 7}"); },
      [](const std::string&) { return std::string("v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=-\r\n"); },
      [](const std::string& offer) { return offer.substr(0, offer.find("m=video") + 9); },
      mangle,
  };
  for (std::size_t g = 0; g <= garbage.size(); ++g) {
    const bool readable = g == garbage.size();
    SCOPED_TRACE(readable ? "a readable second offer" : "garbage " + std::to_string(g));
    auto first = make_sender(loop);
    ASSERT_TRUE(first);
    {
      ViewerRun viewer;
      ASSERT_TRUE(viewer.process);
      viewer.send({to::Offer{first->offer()}});
      ASSERT_TRUE(viewer.pump_until(loop, first.get(), [&] { return first->connected(); }));
      stream_units(*first, *stream, 20, 90'000, true, [&] { viewer.pump(loop, first.get()); });
      if (readable) {
        auto second = make_sender(loop);
        ASSERT_TRUE(second);
        viewer.answer.reset();
        viewer.send({to::Offer{second->offer()}});
        ASSERT_TRUE(viewer.pump_until(loop, second.get(), [&] { return second->connected(); }));
        const std::size_t before = viewer.statuses.size();
        stream_units(*second, *stream, 60, 200'000, true,
                     [&] { viewer.pump(loop, second.get()); });
        ASSERT_TRUE(viewer.pump_until(loop, second.get(),
                                      [&] { return viewer.statuses.size() > before + 1; }));
        EXPECT_EQ(viewer.statuses.back().link, "Connected");
        EXPECT_TRUE(viewer.closes.empty());
        viewer.send({to::Stop{}});
        ASSERT_TRUE(
            viewer.pump_until(loop, second.get(), [&] { return viewer.ended_at.has_value(); }));
        EXPECT_EQ(viewer.closes, std::vector<std::string>{"stop"});
        loop.wait_on_runtime(second->close());
      } else {
        viewer.send({to::Offer{garbage[g](first->offer())}});
        ASSERT_TRUE(
            viewer.pump_until(loop, first.get(), [&] { return viewer.ended_at.has_value(); }));
        EXPECT_EQ(viewer.closes, std::vector<std::string>{"failed"});
      }
    }
    host::finish_reaping();
    loop.wait_on_runtime(first->close());
  }
  EXPECT_EQ(log.count("could not answer the stream offer"), garbage.size());
  EXPECT_EQ(log.count("viewer did not exit in time; killing it"), 0u);
  for (const char* abort : {"AddressSanitizer", "double free", "corruption", "invalid chunk",
                            "terminate called", "runtime error", "Aborted"})
    EXPECT_EQ(log.count(abort), 0u) << abort;
}

// The streamer's client killed: from one moment on nothing comes from it and nothing reaches
// it (a blackout of this process's sockets, which the sender's runtime judges). The viewer
// closes on the silent link, with the notice's reason, before the ICE agent would declare
// it failed (25 s after it went Disconnected). The blackout holds this process's sockets
// for good: under ctest this suite runs in a process of its own, and it comes last here.
TEST(ViewerProcessStreamerKilled, ClosesOnASilentLinkBeforeItFails) {
  constexpr int W = 320, H = 180, FRAMES = 60;
  fx::TempDir dir;
  auto stream = make_stream(dir, false, W, H, FRAMES, 60);
  if (!stream) GTEST_SKIP() << "ffmpeg without its encoders";
  if (netsim::armed()) GTEST_SKIP() << "a network impairment is already armed";
  Loop loop;
  auto sender = make_sender(loop);
  ASSERT_TRUE(sender);
  ViewerRun viewer;
  ASSERT_TRUE(viewer.process);
  viewer.send({to::Offer{sender->offer()}});
  ASSERT_TRUE(viewer.pump_until(loop, sender.get(), [&] { return sender->connected(); }));
  const auto shown = [](const from::Status& s) { return s.width != 0; };
  Sent sent;
  while (!std::ranges::any_of(viewer.statuses, shown) && !viewer.ended_at) {
    sent = stream_units(*sender, *stream, 60, sent.next_time, true,
                        [&] { viewer.pump(loop, sender.get()); });
  }
  ASSERT_FALSE(viewer.ended_at) << "the viewer ended while the stream played";

  netsim::ImpairProfile silence;
  silence.blackouts = {{0, 3600}};
  ASSERT_TRUE(netsim::arm(silence));
  const auto killed = Clock::now();
  const std::size_t before = viewer.statuses.size();
  ASSERT_TRUE(viewer.pump_until(loop, nullptr, [&] { return viewer.closed_at.has_value(); }));
  EXPECT_EQ(viewer.closes, std::vector<std::string>{"ended"});
  std::vector<std::string> links;
  for (std::size_t i = before; i < viewer.statuses.size(); ++i)
    links.push_back(viewer.statuses[i].link);
  EXPECT_TRUE(std::ranges::find(links, "Disconnected") != links.end())
      << ::testing::PrintToString(links);
  EXPECT_TRUE(std::ranges::find(links, "Failed") == links.end()) << ::testing::PrintToString(links);
  std::cout
      << "closed "
      << std::chrono::duration_cast<std::chrono::milliseconds>(*viewer.closed_at - killed).count()
      << " ms after the streamer went silent\n";
  viewer.send({to::Stop{}});
  ASSERT_TRUE(viewer.pump_until(loop, nullptr, [&] { return viewer.ended_at.has_value(); }));
  // Closed on its runtime, so no task of its link outlives the loop.
  loop.wait_on_runtime(sender->close());
}

}  // namespace
}  // namespace zarnu::viewer::e2e
