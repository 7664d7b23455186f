// The stream model on its own: going live and stopping, the engine command builders, the
// server's, the engine's and the viewers' messages as tables of cases, the resets, the
// queries and the drop report's game line.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/stream_model.hpp"
#include "support/log_capture.hpp"

namespace zarnu::app {
namespace {
namespace stream_model_test {

using net::proto::ChannelId;
using net::proto::ServerMsg;
using net::proto::User;
using net::proto::UserId;
using test_support::LogCapture;
namespace server = net::proto::server;
namespace ev = stream_event;
namespace from = viewer::host::from_viewer;

// The numeric values show up again in the expected strings: "viewer 3" and "open 3" are bo, "open
// 4" is cy and "viewer=9" is eve. Changing an id means changing those lines too.
constexpr UserId ME{1};
constexpr UserId BO{3};
constexpr UserId CY{4};
constexpr UserId EVE{9};
constexpr ChannelId LOUNGE{10};
constexpr ChannelId DEN{11};
// The people in the own room, passed with each server message. EVE is left out on purpose, so a
// message from her stands for one from outside the room.
const std::vector<UserId> ROOM{BO, CY, ME};

// One effect as a short line: "server stream_start", "engine Watch", "open 3",
// "viewer 3 ended", "notice …".
std::string describe(const StreamEffect& effect) {
  // The chain below ends in a plain else that reads e.text. A new effect kind without a text
  // member therefore fails to compile until it gets its own branch, rather than being printed as a
  // notice.
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        // The tag is looked up by the variant's index, so TAGS has to list its names in the same
        // order as the message alternatives.
        if constexpr (std::is_same_v<E, stream_effect::ToServer>)
          return fmt::format("server {}", net::proto::ClientMsg::TAGS[e.msg.value.index()]);
        else if constexpr (std::is_same_v<E, stream_effect::Engine>)
          return fmt::format("engine {}", e.cmd.name());
        else if constexpr (std::is_same_v<E, stream_effect::OpenViewer>)
          return fmt::format("open {}{}", e.streamer.value, e.no_av1 ? " no_av1" : "");
        else if constexpr (std::is_same_v<E, stream_effect::ToViewer>)
          return fmt::format("viewer {} {}", e.user.value, e.msg.tag());
        else
          return "notice " + e.text;
      },
      effect.value);
}
// Keeps the order of the effects, so comparing the result checks the sequence as well as the
// content.
std::vector<std::string> describe(const StreamEffects& effects) {
  std::vector<std::string> out;
  for (const StreamEffect& e : effects) out.push_back(describe(e));
  return out;
}
using Lines = std::vector<std::string>;

// Gives typed access to the effect at index i, for checking fields that describe() leaves out. A
// missing index or an effect of another kind throws and fails the test. The reference points into
// the caller's list, so keep that list in a named variable while using it.
template <class T>
const T& only(const StreamEffects& effects, std::size_t i = 0) {
  return std::get<T>(effects.at(i).value);
}

server::Ready ready_with_streams(std::vector<net::proto::LiveStream> streams) {
  server::Ready r;
  r.me = {ME, "me"};
  r.streams = std::move(streams);
  return r;
}

// The stream title and the title of the captured source differ on purpose ("Chess" and "Chess -
// game"), so a test can tell which of the two reached the engine command.
StreamStart start_of(std::string title = "Chess") {
  return {std::move(title), CaptureSource{.title = "Chess - game"}, {}, ME, {}, true, false, {}};
}

// The default sound is On, because a failed one would add a notice to the effects of going live.
ev::Live live_event(std::uint32_t fps = 60, SoundState sound = sound::On{}) {
  return {"x264", 1920, 1080, fps, std::move(sound)};
}

// How far the own stream has come. Starting means start() was called but the engine has not
// reported Live; Live means it has; Confirmed means the server has also echoed the stream back in
// a StreamState.
enum class Phase { Idle, Starting, Live, Confirmed };

// A model whose server supports streams, BO live in the lounge and watched, and the own
// stream in the given phase.
StreamModel model_in(Phase phase) {
  // The phases build on each other: each one runs the steps of those before it and returns at its
  // own point. The effects of these steps are dropped, so a test sees only what its own calls
  // produce.
  StreamModel m;
  // This has to come first: start() does nothing until a "ready" has announced streams.
  m.on_server_msg({ready_with_streams({{BO, LOUNGE, "Doom", {}}})}, ME, ROOM);
  // The watch is made in every phase, which is why resets from any phase also end bo's viewer.
  m.watch({BO, "bo"}, "Doom");
  if (phase == Phase::Idle) return m;
  m.start(start_of());
  if (phase == Phase::Starting) return m;
  m.on_event({live_event()}, {});
  if (phase == Phase::Confirmed)
    m.on_server_msg({server::StreamState{ME, LOUNGE, true, "Chess"}}, ME, ROOM);
  return m;
}

// Walks one model through its states in order, so each check relies on the calls before it. Going
// live takes two steps: start() asks the engine, and only the engine's Live event tells the
// server.
TEST(StreamModel, GoesLiveOnceAndStopsByWhatRuns) {
  StreamModel m;
  EXPECT_TRUE(m.start(start_of()).empty()) << "the server has not announced streams";
  m.on_server_msg({ready_with_streams({})}, ME, ROOM);
  const StreamEffects started = m.start(start_of());
  // An ASSERT, because the next line takes the first effect as an engine command and would throw
  // if it were something else.
  ASSERT_EQ(describe(started), Lines{"engine Start"});
  const auto& cmd = std::get<stream_cmd::Start>(only<stream_effect::Engine>(started).cmd.value);
  EXPECT_EQ(cmd.source.title, "Chess - game");
  EXPECT_EQ(cmd.user, ME);
  EXPECT_EQ(m.starting_title(), "Chess");
  EXPECT_TRUE(m.start(start_of("Again")).empty()) << "a start is pending";

  // The server hears of the stream here and not at start(), so a start that fails in the engine
  // never has to be taken back at the server.
  EXPECT_EQ(describe(m.on_event({live_event()}, {})), Lines{"server stream_start"});
  ASSERT_TRUE(m.mine());
  EXPECT_EQ(m.mine()->title, "Chess");
  // Live moves the title from the pending start to the running stream, so the two are not set
  // together.
  EXPECT_FALSE(m.starting_title());
  EXPECT_TRUE(m.start(start_of("Again")).empty()) << "live";

  EXPECT_EQ(describe(m.stop()), (Lines{"engine Stop", "server stream_stop"}));
  // The first stop() already cleared the stream, so a repeated one sends neither command again.
  EXPECT_TRUE(m.stop().empty());
  m.start(start_of());
  // No "server stream_stop" here: without a Live event the server was never told of a stream.
  EXPECT_EQ(describe(m.stop()), Lines{"engine Stop"}) << "only the start was pending";
}

TEST(StreamModel, BuildersOnlyWhileAStreamRunsOrStarts) {
  for (const Phase phase : {Phase::Idle, Phase::Starting, Phase::Live}) {
    StreamModel m = model_in(phase);
    // Each builder gives exactly one command while a stream is starting or running, and none when
    // idle.
    const std::size_t n = phase == Phase::Idle ? 0 : 1;
    EXPECT_EQ(m.quality_cmd({30, 4'000'000, config::ResolutionCap::P720}).size(), n);
    EXPECT_EQ(m.game_audio_cmd(false).size(), n);
    EXPECT_EQ(m.codec_cmd(config::CodecChoice::Av1).size(), n);
    EXPECT_EQ(m.boost_cmd(true).size(), n);
    EXPECT_EQ(m.voice_share_cmd(0.5f).size(), n);
  }
  // A share set before the stream reaches it with the next Live.
  StreamModel m = model_in(Phase::Idle);
  // Idle, so no command comes back, but the share is still remembered in the model.
  m.voice_share_cmd(0.35f);
  // Yielding follows from the share: 0.35 counts as yielding, and the full 1.0 set further down
  // does not.
  EXPECT_TRUE(m.yielding_to_voice());
  m.start(start_of());
  const StreamEffects live = m.on_event({live_event()}, {});
  // The remembered share comes after "stream_start", hence index 1 in the lookup below.
  ASSERT_EQ(describe(live), (Lines{"server stream_start", "engine VoiceShare"}));
  EXPECT_EQ(std::get<stream_cmd::VoiceShare>(only<stream_effect::Engine>(live, 1).cmd.value).share,
            0.35f);
  m.voice_share_cmd(1.0f);
  EXPECT_FALSE(m.yielding_to_voice());
}

// Each row gives a starting phase, one message and the full list of expected effects; an empty
// list means the message is dropped. Messages about the own stream go to the engine and those
// about a watched stream go to its viewer.
TEST(StreamModel, ServerMessages) {
  struct Case {
    const char* name;
    Phase phase;
    ServerMsg msg;
    Lines effects;
  };
  // StreamIce names its sender first and the streamer second. {CY, ME} is a viewer of my stream,
  // so it goes to the engine; {BO, BO} is the watched streamer, so it goes to viewer 3; {CY, BO}
  // is another viewer of bo and is dropped. An "already_live" error counts as a refusal only until
  // the server has echoed the stream.
  const std::vector<Case> cases = {
      {"watch while live", Phase::Live, {server::StreamWatch{CY}}, {"engine Watch"}},
      {"watch while starting is dropped", Phase::Starting, {server::StreamWatch{CY}}, {}},
      {"watch from outside the room", Phase::Live, {server::StreamWatch{EVE}}, {}},
      {"leave while live", Phase::Live, {server::StreamLeave{CY}}, {"engine Leave"}},
      {"leave while idle", Phase::Idle, {server::StreamLeave{CY}}, {}},
      {"answer while live", Phase::Live, {server::StreamAnswer{CY, "v=0"}}, {"engine Answer"}},
      {"answer while starting", Phase::Starting, {server::StreamAnswer{CY, "v=0"}}, {}},
      {"ice for my stream", Phase::Live, {server::StreamIce{CY, ME, "{}"}}, {"engine Ice"}},
      {"ice for my stream before live", Phase::Starting, {server::StreamIce{CY, ME, "{}"}}, {}},
      {"ice of the watched streamer",
       Phase::Idle,
       {server::StreamIce{BO, BO, "{}"}},
       {"viewer 3 ice"}},
      {"ice of a stream not watched", Phase::Idle, {server::StreamIce{CY, CY, "{}"}}, {}},
      {"ice of another viewer of bo", Phase::Idle, {server::StreamIce{CY, BO, "{}"}}, {}},
      {"offer of the watched streamer",
       Phase::Idle,
       {server::StreamOffer{BO, "v=0"}},
       {"viewer 3 offer"}},
      {"offer of a stream not watched", Phase::Idle, {server::StreamOffer{CY, "v=0"}}, {}},
      {"refusal before the echo",
       Phase::Live,
       {server::Error{"already_live", "You are live."}},
       {"engine Stop", "notice Could not go live: You are live."}},
      {"refusal after the echo", Phase::Confirmed, {server::Error{"already_live", "x"}}, {}},
      {"other error", Phase::Live, {server::Error{"bad_message", "x"}}, {}},
      {"my stream ended by the server",
       Phase::Live,
       {server::StreamState{ME, std::nullopt, false, std::nullopt}},
       {"engine Stop", "notice Your stream was ended by the server."}},
      {"the watched stream ended",
       Phase::Idle,
       {server::StreamState{BO, std::nullopt, false, std::nullopt}},
       {"viewer 3 ended"}},
      {"a stream not watched ended",
       Phase::Idle,
       {server::StreamState{CY, std::nullopt, false, std::nullopt}},
       {}},
  };
  for (const Case& c : cases) {
    // A fresh model for each row, so a row that ends the stream cannot affect the next one.
    StreamModel m = model_in(c.phase);
    EXPECT_EQ(describe(m.on_server_msg(c.msg, ME, ROOM)), c.effects) << c.name;
  }

  // The table shows that eve's watch request has no effects; this part checks that the drop is
  // still logged, with her id.
  LogCapture log("info");
  StreamModel m = model_in(Phase::Live);
  m.on_server_msg({server::StreamWatch{EVE}}, ME, ROOM);
  EXPECT_TRUE(log.contains("watch request from outside the room; ignored"));
  EXPECT_TRUE(log.contains("viewer=9"));
}

TEST(StreamModel, ServerStateOfTheLiveStreams) {
  StreamModel m = model_in(Phase::Live);
  // The engine's Live alone does not confirm the stream; that takes the server's own StreamState
  // for ME.
  EXPECT_FALSE(m.mine()->confirmed);
  m.on_server_msg({server::StreamState{ME, LOUNGE, true, "Chess"}}, ME, ROOM);
  EXPECT_TRUE(m.mine()->confirmed);
  m.on_server_msg({server::StreamState{CY, DEN, true, "Quake"}}, ME, ROOM);
  // Marked live but without a channel, so it is not entered. The viewer list sent for eve below
  // then finds no stream to attach to.
  m.on_server_msg({server::StreamState{EVE, std::nullopt, true, "no room"}}, ME, ROOM);
  m.on_server_msg({server::StreamViewers{BO, {ME, CY}}}, ME, ROOM);
  m.on_server_msg({server::StreamViewers{CY, {BO}}}, ME, ROOM);
  // Names bo as a viewer of eve. Were it kept, bo would be listed under two streamers, and the
  // lookup for bo below could no longer rely on cy being the only answer.
  m.on_server_msg({server::StreamViewers{EVE, {BO}}}, ME, ROOM);
  EXPECT_EQ(m.viewers_of(BO), (std::vector<UserId>{ME, CY}));
  EXPECT_TRUE(m.viewers_of(EVE).empty());
  // Answers whom a user is watching, found through the viewer lists: cy is in bo's list, and bo is
  // in cy's.
  EXPECT_EQ(m.watched_by(CY), BO);
  EXPECT_EQ(m.watched_by(BO), CY);
  EXPECT_EQ(m.watched_by(EVE), std::nullopt);
  // Bo comes from "ready" and the own stream from its echo. Cy's stream is counted in the other
  // channel.
  EXPECT_EQ(m.live_count_in(LOUNGE), 2u);  // bo and me
  EXPECT_EQ(m.live_count_in(DEN), 1u);

  // A "stream_leave" takes the viewer off the own stream.
  m.on_event({ev::Viewer{CY, 1}}, {});
  m.on_server_msg({server::StreamLeave{CY}}, ME, ROOM);
  EXPECT_TRUE(m.mine()->viewers.empty());
}

// Leaving the room ends the own stream and the watches with the server told; losing the
// link ends them with nothing to tell, and forgets the live streams. Either way the model
// is idle after, a viewer's end adds no late "stream_leave", and going live works again.
TEST(StreamModel, EveryWayOutOfTheRoomEndsTheStreamAndTheWatches) {
  struct Case {
    const char* name;
    Phase phase;
    bool link_lost;
    Lines effects;
  };
  // The own stream is ended before the watches, and within each the local side stops before the
  // server is told. The "left while starting" row has no "stream_stop", since the server does not
  // know of a stream that never went live.
  const Case cases[] = {
      {"left while live",
       Phase::Live,
       false,
       {"engine Stop", "server stream_stop", "viewer 3 ended", "server stream_leave"}},
      {"left while confirmed",
       Phase::Confirmed,
       false,
       {"engine Stop", "server stream_stop", "viewer 3 ended", "server stream_leave"}},
      {"left while starting",
       Phase::Starting,
       false,
       {"engine Stop", "viewer 3 ended", "server stream_leave"}},
      {"left while only watching", Phase::Idle, false, {"viewer 3 ended", "server stream_leave"}},
      {"link lost while live", Phase::Live, true, {"engine Stop", "viewer 3 ended"}},
      {"link lost while starting", Phase::Starting, true, {"engine Stop", "viewer 3 ended"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamModel m = model_in(c.phase);
    EXPECT_EQ(describe(c.link_lost ? m.reset_and_forget() : m.reset()), c.effects);
    EXPECT_FALSE(m.live_or_starting());
    // Leaving the room keeps the list of live streams, so bo's is still known; only a lost link
    // forgets it.
    EXPECT_EQ(m.live_stream_of(BO) != nullptr, !c.link_lost);
    // The reset already sent the leave where one was due, so the viewer's later end must not send
    // a second.
    EXPECT_TRUE(m.viewer_gone(BO).empty());
    EXPECT_TRUE(m.reset().empty());
    // Works after a lost link too, without a new "ready": what the server announced about
    // supporting streams outlives the reset.
    EXPECT_EQ(describe(m.start(start_of())), Lines{"engine Start"});
  }
}

// A stream of ours that a new session's "ready" still lists (its end was never heard) is
// stopped at the server and not shown; while ours runs, it is kept.
TEST(StreamModel, ReadyListingAStreamOfOursThatEnded) {
  StreamModel lost = model_in(Phase::Live);
  // These effects hold no "stream_stop", which is how the server can still list the stream when
  // the next session begins.
  lost.reset_and_forget();
  const auto effects = lost.on_server_msg(
      {ready_with_streams({{ME, LOUNGE, "Chess", {}}, {BO, LOUNGE, "Doom", {}}})}, ME, ROOM);
  EXPECT_EQ(describe(effects), Lines{"server stream_stop"});
  EXPECT_EQ(lost.live_stream_of(ME), nullptr);
  EXPECT_NE(lost.live_stream_of(BO), nullptr);
  EXPECT_EQ(describe(lost.start(start_of())), Lines{"engine Start"});

  // Here the listed stream is really running, so the same message must not stop it. Bo is missing
  // from this list although he is watched, and that alone causes no effect either.
  StreamModel running = model_in(Phase::Confirmed);
  EXPECT_TRUE(
      running.on_server_msg({ready_with_streams({{ME, LOUNGE, "Chess", {}}})}, ME, ROOM).empty());
  EXPECT_NE(running.live_stream_of(ME), nullptr);
}

// The live map holds at most what "ready" may list: strangers beyond it are dropped with
// one log line, and a stream of our room still enters in place of a stranger's.
TEST(StreamModel, LiveStreamsOfStrangersAreBounded) {
  LogCapture log;
  StreamModel m = model_in(Phase::Idle);
  // The ids run from 1000 to 2999, and none of them is in ROOM. The loop has to announce more
  // streams than MAX_LIVE_STREAMS allows, or the bound is never reached; raise its count if the
  // limit grows past it.
  for (std::int64_t i = 0; i < 2'000; ++i)
    m.on_server_msg({server::StreamState{UserId{1'000 + i}, DEN, true, "spam"}}, ME, ROOM);
  EXPECT_EQ(m.live.size(), MAX_LIVE_STREAMS);
  // Bo was there before the flood, and a full map does not push him out.
  EXPECT_NE(m.live_stream_of(BO), nullptr);
  EXPECT_EQ(log.count("too many live streams announced; the rest are not shown"), 1u);
  // Cy is in ROOM, so he takes a stranger's place. The size stays at the limit while both room
  // members remain listed.
  m.on_server_msg({server::StreamState{CY, LOUNGE, true, "Quake"}}, ME, ROOM);
  EXPECT_EQ(m.live.size(), MAX_LIVE_STREAMS);
  EXPECT_NE(m.live_stream_of(CY), nullptr);
  EXPECT_NE(m.live_stream_of(BO), nullptr);
  // A known stream is updated in place at the bound.
  m.on_server_msg({server::StreamState{CY, LOUNGE, true, "Quake II"}}, ME, ROOM);
  EXPECT_EQ(m.live_stream_of(CY)->title, "Quake II");
}

// Two parts: a table of single events with their effects, then one long run on a single model that
// checks which values the stream keeps after many events.
TEST(StreamModel, EngineEvents) {
  struct Case {
    const char* name;
    Phase phase;
    StreamEvent event;
    Lines effects;
  };
  // An event that does not fit the phase is dropped. Live needs a pending start and does not
  // announce a running stream twice, signals need a live stream, and Ended during a start gives
  // nothing, while Failed is what reports a start that did not work.
  const std::vector<Case> cases = {
      {"live without a start", Phase::Idle, {live_event()}, {}},
      {"live without game sound",
       Phase::Starting,
       {live_event(60, sound::Failed{"no device"})},
       {"server stream_start",
        "notice Game audio could not start: no device. The stream is video only."}},
      {"live again", Phase::Live, {live_event(30)}, {}},
      {"sound failed",
       Phase::Live,
       {ev::Sound{sound::Failed{"gone"}}},
       {"notice Game audio could not start: gone. The stream is video only."}},
      {"sound off", Phase::Live, {ev::Sound{sound::Off{}}}, {}},
      {"failed to start",
       Phase::Starting,
       {ev::Failed{"no encoder"}},
       {"notice Could not go live: no encoder"}},
      {"ended while live",
       Phase::Live,
       {ev::Ended{"capture lost"}},
       {"server stream_stop", "notice Stream ended: capture lost"}},
      {"ended while starting", Phase::Starting, {ev::Ended{"capture lost"}}, {}},
      {"signal while live",
       Phase::Live,
       {ev::Signal{{net::proto::client::StreamOffer{CY, "v=0"}}}},
       {"server stream_offer"}},
      {"signal after the stream",
       Phase::Idle,
       {ev::Signal{{net::proto::client::StreamOffer{CY, "v=0"}}}},
       {}},
  };
  for (const Case& c : cases) {
    StreamModel m = model_in(c.phase);
    EXPECT_EQ(describe(m.on_event(c.event, {})), c.effects) << c.name;
  }

  // What the live stream keeps.
  StreamModel m = model_in(Phase::Starting);
  // Any time other than the zero instant will do: it lets the check on the start time tell a
  // stored value from a default one.
  const auto t0 = StreamInstant{} + std::chrono::seconds(5);
  m.on_event({live_event(120)}, t0);
  // A second Live replaces the encoder and lowers the rate from 120 to 90, but the start time must
  // stay at t0 and not move 9 seconds on.
  m.on_event({ev::Live{"nvenc", 2560, 1440, 90, sound::Off{}}}, t0 + std::chrono::seconds(9));
  m.on_event({ev::Codec{45, {EVE}}}, {});
  m.on_event({ev::Viewer{CY, 1}}, {});
  // The repeated join is deliberate: cy must be listed once, not twice.
  m.on_event({ev::Viewer{CY, 1}}, {});
  m.on_event({ev::Viewer{BO, 1}}, {});
  m.on_event({ev::Route{CY, {"host→relay", "forced", true, true, 40}}}, {});
  m.on_event({ev::Route{BO, {"host→host", "", false, false, 2}}}, {});
  m.on_event({ev::Viewer{BO, 2}}, {});
  EXPECT_EQ(m.mine()->viewers, (std::vector<UserId>{CY, BO})) << "2 is no leave";
  // Unlike the 2 sent for bo, this state takes the viewer off the list, and the viewer's route
  // goes with it. That leaves bo and one route in the checks below.
  m.on_event({ev::Viewer{CY, 4}}, {});
  m.on_event({ev::Starve{Starvation{StarveVerdict::Upload, 31}}}, {});
  m.on_event({ev::Stats{58.5f, 7'900}}, {});
  // The first adaptation also creates the frame rate hint, built from the stream's rate at that
  // moment, which is 90.
  m.on_event({ev::Adapted{"fps 90 → 60"}}, {});
  const MyStream& s = *m.mine();
  EXPECT_EQ(s.encoder, "nvenc");
  EXPECT_EQ(s.started, t0);
  EXPECT_EQ(s.fps, 90u);
  EXPECT_EQ(s.codec, 45);
  EXPECT_EQ(s.held_back, std::vector<UserId>{EVE});
  EXPECT_EQ(s.viewers, std::vector<UserId>{BO});
  EXPECT_EQ(s.routes.size(), 1u);
  EXPECT_TRUE(s.routes.contains(BO));
  EXPECT_EQ(s.verdict, (Starvation{StarveVerdict::Upload, 31}));
  EXPECT_TRUE(s.stats_present);
  EXPECT_EQ(s.stats_kbps, 7'900u);
  EXPECT_EQ(s.adaptation_note, "fps 90 → 60");
  EXPECT_EQ(s.fps_hint,
            "Cap the game at 90 fps for a steady stream (the game's own limit, or NVIDIA app → "
            "Max Frame Rate).");
  // The hint stays as it was; a note of none clears the note.
  m.on_event({ev::Live{"nvenc", 2560, 1440, 30, sound::Off{}}}, {});
  m.on_event({ev::Adapted{"again"}}, {});
  m.on_event({ev::Adapted{std::nullopt}}, {});
  EXPECT_FALSE(m.mine()->adaptation_note);
  EXPECT_NE(m.mine()->fps_hint->find(" 90 fps"), std::string::npos);

  StreamModel slow = model_in(Phase::Starting);
  slow.on_event({live_event(30)}, {});
  slow.on_event({ev::Adapted{"n"}}, {});
  // A 30 fps stream gets a hint of 60, so the hint does not simply repeat the stream's rate. The
  // 22 characters compared are exactly the length of the expected text.
  EXPECT_EQ(slow.mine()->fps_hint->substr(0, 22), "Cap the game at 60 fps");
}

// Follows two watches on one model, where each block depends on the state left by the one before.
// A viewer ends in two steps: its Closed event gives the reason, and viewer_gone() then leaves the
// stream and may reopen it.
TEST(StreamModel, WatchAndTheViewersLines) {
  StreamModel m;
  m.on_server_msg({ready_with_streams({{BO, LOUNGE, "Doom", {}}, {CY, LOUNGE, "Quake", {}}})}, ME,
                  ROOM);
  EXPECT_EQ(describe(m.watch({BO, "bo"}, "Doom")), (Lines{"server stream_watch", "open 3"}));
  // Already watching, so no second request is sent and no second viewer opens.
  EXPECT_TRUE(m.watch({BO, "bo"}, "Doom").empty());
  EXPECT_TRUE(m.is_watching(BO));

  const StreamEffects answer = m.on_viewer_event(BO, {from::Answer{"v=0 answer"}});
  ASSERT_EQ(describe(answer), Lines{"server stream_answer"});
  EXPECT_EQ(
      std::get<net::proto::client::StreamAnswer>(only<stream_effect::ToServer>(answer).msg.value),
      (net::proto::client::StreamAnswer{BO, "v=0 answer"}));
  const StreamEffects ice = m.on_viewer_event(BO, {from::Ice{"{\"candidate\":\"c\"}"}});
  // Both ids are bo: the viewer's candidate is addressed to the streamer and belongs to the
  // streamer's own stream.
  EXPECT_EQ(std::get<net::proto::client::StreamIce>(only<stream_effect::ToServer>(ice).msg.value),
            (net::proto::client::StreamIce{BO, BO, "{\"candidate\":\"c\"}"}));
  from::Status status;
  status.link = "Connected";
  // A status is only stored for later queries; it has no effects.
  EXPECT_TRUE(m.on_viewer_event(BO, {status}).empty());
  ASSERT_NE(m.watch_status(BO), nullptr);
  EXPECT_EQ(m.watch_status(BO)->link, "Connected");
  EXPECT_TRUE(m.on_viewer_event(CY, {from::Answer{"v=0"}}).empty()) << "not watched";

  // no_av1 reopens once with AV1 off; every later viewer starts with it off.
  m.on_viewer_event(BO, {from::Closed{"no_av1"}});
  // The leave goes out before the new watch, so the server sees the old watch end before the next
  // begins.
  EXPECT_EQ(describe(m.viewer_gone(BO)),
            (Lines{"server stream_leave", "server stream_watch", "open 3 no_av1"}));
  EXPECT_TRUE(m.av1_off());
  EXPECT_EQ(describe(m.watch({CY, "cy"}, "Quake")),
            (Lines{"server stream_watch", "open 4 no_av1"}));

  // The first no_packets reopens quietly; the second tells and does not reopen.
  EXPECT_TRUE(m.on_viewer_event(BO, {from::Closed{"no_packets"}}).empty());
  EXPECT_EQ(describe(m.viewer_gone(BO)),
            (Lines{"server stream_leave", "server stream_watch", "open 3 no_av1"}));
  // The notice comes with the Closed event itself, before the viewer is gone. The viewer_gone()
  // after it then only leaves.
  EXPECT_EQ(describe(m.on_viewer_event(BO, {from::Closed{"no_packets"}})),
            Lines{"notice No picture arrived from bo twice: the stream link failed. Try Watch "
                  "again in a moment."});
  EXPECT_EQ(describe(m.viewer_gone(BO)), Lines{"server stream_leave"});
  EXPECT_FALSE(m.is_watching(BO));
  EXPECT_TRUE(m.viewer_gone(BO).empty());

  // A reopen is not made for a stream that has ended meanwhile.
  m.on_viewer_event(CY, {from::Closed{"no_av1"}});
  // The end arrives between Closed and viewer_gone(), so the decision to reopen has to look at the
  // live streams as they are when the viewer is gone. The leave is still sent.
  m.on_server_msg({server::StreamState{CY, std::nullopt, false, std::nullopt}}, ME, ROOM);
  EXPECT_EQ(describe(m.viewer_gone(CY)), Lines{"server stream_leave"});

  // Stopping sends "stream_leave" once: the viewer's end adds nothing.
  m.watch({BO, "bo"}, "Doom");
  EXPECT_EQ(describe(m.stop_watching(BO)), (Lines{"viewer 3 stop", "server stream_leave"}));
  EXPECT_TRUE(m.stop_watching(BO).empty());
  // A late close reason from a viewer already stopped. Without the check that bo is still watched,
  // no_av1 would ask for a reopen and bring back a stream the user had just closed.
  m.on_viewer_event(BO, {from::Closed{"no_av1"}});
  EXPECT_TRUE(m.viewer_gone(BO).empty());
  EXPECT_TRUE(m.stop_watching(EVE).empty());
}

TEST(StreamModel, DropReportGameLine) {
  // The game line goes in right after the first line, and the rest keeps its order.
  EXPECT_EQ(with_game_line("drops 3\nfps 40\nkbps 900", "Doom"),
            "drops 3\ngame Doom\nfps 40\nkbps 900");
  // With no line break to insert after, the game line is appended with a break of its own.
  EXPECT_EQ(with_game_line("one line", "Doom"), "one line\ngame Doom");
  EXPECT_EQ(with_game_line("a\nb", std::nullopt), "a\nb");
  EXPECT_EQ(with_game_line("a\nb", ""), "a\nb");
  // Cut at 2,000 characters, not bytes.
  std::string long_text = "x\n";
  // Each "é" takes two bytes in UTF-8, so a cut by bytes and one by characters give different
  // sizes.
  for (int i = 0; i < 2500; ++i) long_text += "é";
  const std::string cut = with_game_line(long_text, "G");
  EXPECT_EQ(cut.substr(0, 9), "x\ngame G\n");
  // The inserted line counts towards the limit. "x\ngame G\n" is 9 characters, leaving 1991 for
  // the two-byte letters: 9 + 3982 = 3991 bytes. A cut by bytes would leave only 2000.
  EXPECT_EQ(cut.size(), 9 + (2000 - 9) * 2);
}

}  // namespace stream_model_test
}  // namespace
}  // namespace zarnu::app
