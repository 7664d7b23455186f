/*
 * Tests the stream engine at three depths. First a rig calls the engine directly: each call
 * returns effects, which the rig performs on fakes, handing the results back until nothing is
 * left. A second rig runs the engine's real task on a private io_context with fake pipelines and
 * links. The last test starts the engine on its own thread and checks the wait at quit. Links
 * carry a sequence number and pipelines a generation, so late results of replaced ones can be told
 * apart.
 */
#include "stream/engine/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace zarnu::stream::engine {
namespace {

namespace asio = ::boost::asio;
namespace ev = commands::stream_event;
namespace cmd = commands::stream_cmd;
namespace le = transport::link_event;
using transport::ViewerState;
using namespace std::chrono_literals;

// Joins several lambdas into one visitor by inheriting their call operators. std::visit needs a
// match for every alternative, so a new effect that the rig does not handle fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// What was done to one pipeline.
struct PipelineRecord {
  // In the order sent. Tests compare the variant index of each message with the constants defined
  // below.
  std::vector<tx::FanoutMsg> sent;
  int stops = 0;
  std::vector<bool> boosts;
  PipelineTotals totals;
  bool av1_available = false;
};

// Writes everything to a shared record, which the test can still read after the engine has
// destroyed the pipeline. The rig without a task works on such a record directly and needs no
// pipeline object.
struct FakePipeline final : Pipeline {
  explicit FakePipeline(std::shared_ptr<PipelineRecord> r) : record(std::move(r)) {}
  bool send(tx::FanoutMsg msg) override {
    record->sent.push_back(std::move(msg));
    return true;
  }
  PipelineTotals read() override { return record->totals; }
  commands::SoundState sound() const override { return commands::sound::Off{}; }
  commands::SoundState set_game_audio(bool on) override {
    if (on) return commands::sound::On{};
    return commands::sound::Off{};
  }
  std::string set_boost(bool on) override {
    record->boosts.push_back(on);
    return on ? "process class" : "";
  }
  std::string boost_text() const override { return "off"; }
  bool has_boost() const override { return false; }
  bool av1_available() const override { return record->av1_available; }
  bool window_source() const override { return true; }
  SecondContext second_context() override { return {}; }
  // Counts every call instead of ignoring repeats, so a pipeline stopped twice shows up as 2.
  void stop() override { ++record->stops; }
  std::shared_ptr<PipelineRecord> record;
};

struct FakeLink final : tx::FanoutLink {
  explicit FakeLink(UserId v) : id(v) {}
  UserId viewer() const override { return id; }
  std::expected<tx::VideoWrite, std::string> write_video(const encode::EncodedFrame&) override {
    return tx::VideoWrite::Taken;
  }
  std::expected<void, std::string> write_audio(const game_audio::GameAudioPacket&) override {
    return {};
  }
  std::optional<bool> accepts_av1() const override { return std::nullopt; }
  UserId id;
};

struct FakeConnection final : ViewerConnection {
  explicit FakeConnection(UserId v) : link(std::make_shared<FakeLink>(v)) {}
  std::shared_ptr<tx::FanoutLink> fanout_link() override { return link; }
  asio::awaitable<std::expected<AnswerApplied, std::string>> apply_answer(
      std::string sdp) override {
    // Recorded before it is judged, so a refused answer is in the list too.
    answers.push_back(sdp);
    // The text of the answer picks the outcome: "bad" is refused, "av1" is a viewer that takes
    // AV1, and anything else is a good answer without AV1.
    if (sdp == "bad") co_return std::unexpected(std::string("not an answer"));
    co_return AnswerApplied{sdp == "av1"};
  }
  asio::awaitable<std::expected<void, std::string>> add_candidate(std::string text) override {
    candidates.push_back(text);
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<void> close() override {
    ++closes;
    co_return;
  }
  asio::awaitable<std::optional<rtc_stats::LinkRoute>> route(bool) override { co_return route_now; }
  std::shared_ptr<FakeLink> link;
  std::vector<std::string> answers;
  std::vector<std::string> candidates;
  int closes = 0;
  // Counted by the rig when it performs the effect; route() itself leaves it alone.
  int route_asks = 0;
  std::optional<rtc_stats::LinkRoute> route_now;
};

// The engine with a fake of the task around it: each effect is performed at once on fakes
// and its result handed back before the next, in virtual time.
struct Rig {
  Rig() : engine([] { return nullptr; }) {}

  // Effects run in order. A result goes back to the engine through a nested perform(), so all that
  // follows from it is done before the next effect of the outer list. A failed assertion inside a
  // handler leaves only that handler; the remaining effects still run.
  void perform(Output out) {
    // Set before the effects: nested calls come later and overwrite it, so the newest deadline is
    // the one that stays.
    deadline = out.deadline;
    for (Effect& effect : out.effects) {
      std::visit(
          Overloaded{
              [&](effect::Emit& e) { events.push_back(std::move(e.event)); },
              [&](effect::Fanout& e) {
                ASSERT_TRUE(current) << "a fan-out message with no pipeline";
                current->sent.push_back(std::move(e.msg));
              },
              [&](effect::StartPipeline& e) {
                // Shows that the engine stops the old pipeline before it starts a new one.
                ASSERT_FALSE(current) << "a start over a running pipeline";
                if (fail_start) {
                  // No record is made on this path, so `current` stays empty and a message to the
                  // pipeline that never started would fail its assertion.
                  perform(engine.on_started(
                      e.generation, std::unexpected(std::string("could not capture x: gone")),
                      now));
                  return;
                }
                pipelines.push_back(std::make_shared<PipelineRecord>());
                pipelines.back()->totals = totals;
                // Must be set before on_started(), whose effects may already address the new
                // pipeline.
                current = pipelines.back();
                perform(engine.on_started(e.generation,
                                          PipelineStart{totals, commands::sound::Off{}, true}, now));
              },
              [&](effect::StopPipeline&) {
                ASSERT_TRUE(current);
                ++current->stops;
                // From here on a fan-out message or a boost for the stopped pipeline fails its
                // assertion. The record itself stays in `pipelines`.
                current = nullptr;
              },
              [&](effect::GameAudio& e) {
                perform(engine.on_sound(e.on ? commands::SoundState{commands::sound::On{}}
                                             : commands::SoundState{commands::sound::Off{}}));
              },
              [&](effect::Boost& e) {
                ASSERT_TRUE(current);
                current->boosts.push_back(e.on);
              },
              [&](effect::BuildLink& e) {
                // Kept even when the build is about to fail, so that `requests` holds every
                // attempt with its sequence number.
                requests.push_back(e);
                if (fail_link) {
                  perform(engine.on_link_built(
                      e.viewer, e.sequence,
                      std::unexpected(std::string("codec preferences: refused"))));
                  return;
                }
                auto connection = std::make_shared<FakeConnection>(e.viewer);
                connections.push_back(connection);
                perform(engine.on_link_built(
                    e.viewer, e.sequence,
                    BuiltLink{connection, "offer-" + std::to_string(e.viewer.value)}));
              },
              [&](effect::ApplyAnswer& e) {
                // Repeats the rule of FakeConnection::apply_answer on its fields, because this rig
                // has no event loop to run a coroutine on.
                fake(e.connection).answers.push_back(e.sdp);
                std::expected<AnswerApplied, std::string> applied =
                    e.sdp == "bad" ? std::expected<AnswerApplied, std::string>(
                                         std::unexpected(std::string("not an answer")))
                                   : AnswerApplied{e.sdp == "av1"};
                perform(engine.on_answer_applied(e.viewer, e.sequence, std::move(applied)));
              },
              [&](effect::AddCandidate& e) { fake(e.connection).candidates.push_back(e.text); },
              [&](effect::Close& e) { ++fake(e.connection).closes; },
              [&](effect::AskRoute& e) {
                ++fake(e.connection).route_asks;
                // The answer goes back at once, so a route event lands ahead of whatever the
                // engine queued after the question.
                perform(engine.on_route(e.viewer, fake(e.connection).route_now));
              },
              [&](effect::Requeue& e) { queued.emplace_back(e.sequence, std::move(e.event)); },
          },
          effect);
    }
  }
  // The cast holds because the connections given to the engine in these tests are all
  // FakeConnections.
  static FakeConnection& fake(const std::shared_ptr<ViewerConnection>& c) {
    return static_cast<FakeConnection&>(*c);
  }

  void command(auto c) { perform(engine.on_command(StreamCmd{std::move(c)})); }
  void start() {
    cmd::Start s;
    s.user = ME;
    // The 8 Mbit/s here is the bitrate that a link request is later expected to carry.
    s.target = {60, 8'000'000, config::ResolutionCap::P1080};
    command(std::move(s));
  }
  // The room holds ourselves and viewers 1 and 2, so watching as one of those two is allowed.
  void watch(UserId viewer) { command(cmd::Watch{viewer, {ME, UserId{1}, UserId{2}}}); }
  // An event of the link the `n`th request built, queued behind the others.
  void from_link(std::size_t n, ViewerLinkEvent event) {
    // The sequence of that request goes with the event. Once the link has been replaced, the
    // number is stale and the engine can drop the event.
    queued.emplace_back(requests.at(n).sequence, std::move(event));
  }
  // Hands the engine the queued link events, as its task would.
  void drain_links() {
    // Runs until the queue is empty, not for a fixed count, because handling one event may queue
    // another.
    while (!queued.empty()) {
      // Takes the pair out as a value of its own before the pop, since perform() may add to the
      // queue while the event is in use.
      auto [sequence, event] = std::move(queued.front());
      queued.pop_front();
      perform(engine.on_link_event(sequence, std::move(event)));
    }
  }
  // Generations count starts from 1: the first started pipeline is 1, the next is 2.
  void notice(std::uint64_t generation, pipeline::PipelineNotice n) {
    perform(engine.on_notice(generation, n));
  }
  // A second later, the once-a-second look at what the pipeline counted.
  void tick() {
    // Time moves first, so the look happens one second after the previous `now`. The totals are
    // copied from the running pipeline's record, which tests edit between ticks.
    now += 1s;
    ASSERT_TRUE(current);
    PipelineSecond second;
    second.totals = current->totals;
    second.av1_available = current->av1_available;
    perform(engine.on_deadline(now, std::move(second)));
  }
  // Reads the newest pipeline, also after it has stopped. At least one must have been started.
  std::vector<std::size_t> sent_kinds() const {
    std::vector<std::size_t> kinds;
    for (const auto& m : pipelines.back()->sent) kinds.push_back(m.index());
    return kinds;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : events) names.emplace_back(e.name());
    return names;
  }

  static constexpr UserId ME{7};
  Engine engine;
  Instant now{std::chrono::hours(1)};
  std::optional<Instant> deadline;
  bool fail_start = false;
  bool fail_link = false;
  // Copied into each new pipeline's record at its start. To change the counts of a running
  // pipeline, a test edits the record instead.
  PipelineTotals totals{};
  std::vector<std::shared_ptr<PipelineRecord>> pipelines;
  std::shared_ptr<PipelineRecord> current;  // the running one
  std::vector<effect::BuildLink> requests;
  std::vector<std::shared_ptr<FakeConnection>> connections;
  std::vector<StreamEvent> events;
  // Link events with the sequence of the link they belong to. Tests add to it through from_link(),
  // and the engine through its Requeue effect; nothing is delivered until drain_links() runs.
  std::deque<std::pair<std::uint64_t, ViewerLinkEvent>> queued;
};

// Positions of the alternatives in tx::FanoutMsg. They must follow the variant when its order
// changes, or the comparisons below would check the wrong kinds.
constexpr std::size_t ADD = 0, REMOVE = 1, WANT_KEYFRAME = 4, VIEWER_RATE = 5, RATE_CAP = 6,
                      SHARE = 7, QUALITY = 8, CODEC_PIN = 9, RECHECK = 10, BOOST = 11;

TEST(StreamEngineSsrcs, ComeFromTheLowBitsOfTheViewerId) {
  struct Case {
    std::int64_t viewer;
    std::uint32_t video, audio;
  };
  // In the expected values, audio is video plus 0x40000000. Twice 0x9E3779B1 is 0x13C6EF362; its
  // low 32 bits are 0x3C6EF362, and with the top bit set this gives viewer 2's 0xBC6EF362. The
  // third id differs from 1 only above bit 31, so it gets the same numbers as viewer 1.
  for (const Case c : {Case{1, 0x9E3779B1u, 0xDE3779B1u}, Case{2, 0xBC6EF362u, 0xFC6EF362u},
                       Case{1 + (std::int64_t{5} << 32), 0x9E3779B1u, 0xDE3779B1u}}) {
    const ViewerSsrcs s = viewer_ssrcs(UserId{c.viewer});
    EXPECT_EQ(s.video, c.video) << c.viewer;
    EXPECT_EQ(s.audio, c.audio) << c.viewer;
  }
}

// Without a pipeline, a fan-out message or a boost would also fail the rig's own assertions.
TEST(StreamEngine, CommandsBeforeTheFirstStartDoNothing) {
  Rig rig;
  rig.command(cmd::Quality{});
  rig.command(cmd::GameAudio{true});
  rig.command(cmd::Codec{});
  rig.command(cmd::Boost{true});
  rig.command(cmd::VoiceShare{0.5f});
  rig.command(cmd::Stop{});
  rig.watch(UserId{1});
  EXPECT_TRUE(rig.events.empty());
  EXPECT_TRUE(rig.pipelines.empty());
  EXPECT_TRUE(rig.requests.empty());
}

TEST(StreamEngine, AFailedStartGivesOneFailedAndNoLive) {
  Rig rig;
  rig.fail_start = true;
  rig.start();
  // The comparison is with the whole list, so an extra Live or a second Failed would show.
  ASSERT_EQ(rig.event_names(), std::vector<std::string>{"Failed"});
  EXPECT_EQ(std::get<ev::Failed>(rig.events[0].value).text, "could not capture x: gone");
  EXPECT_FALSE(rig.engine.live());
}

TEST(StreamEngine, StartSendsLiveAndASecondStartClosesEveryLinkFirst) {
  Rig rig;
  rig.totals.encoder = "openh264, software (CPU)";
  rig.totals.width = 1920;
  rig.totals.height = 1080;
  rig.totals.fps = 60;
  rig.start();
  ASSERT_EQ(rig.event_names(), std::vector<std::string>{"Live"});
  const auto& live = std::get<ev::Live>(rig.events[0].value);
  EXPECT_EQ(live.encoder, "openh264, software (CPU)");
  EXPECT_EQ(live.width, 1920u);
  EXPECT_EQ(live.fps, 60u);
  rig.watch(UserId{1});
  // The rig asserts that no pipeline is running when a start arrives, so this also checks that the
  // first one was stopped beforehand.
  rig.start();
  EXPECT_EQ(rig.connections[0]->closes, 1);
  EXPECT_EQ(rig.pipelines[0]->stops, 1);
  EXPECT_EQ(rig.pipelines.size(), 2u);
  EXPECT_EQ(rig.engine.viewers(), 0u);
  rig.command(cmd::Stop{});
  // The second Stop finds nothing running, so the count stays at 1.
  rig.command(cmd::Stop{});
  EXPECT_EQ(rig.pipelines[1]->stops, 1);
  // Signal is the offer made for the viewer. Neither the closed link nor the Stops add an event.
  EXPECT_EQ(rig.event_names(), (std::vector<std::string>{"Live", "Signal", "Live"}));
}

TEST(StreamEngine, WatchFromOutsideTheRoomOrFromOurselvesIsRefused) {
  Rig rig;
  rig.start();
  // Viewer 9 is not in the room's list. The next command names ourselves, who are in the list, so
  // it is refused for a different reason.
  rig.command(cmd::Watch{UserId{9}, {Rig::ME, UserId{1}}});
  rig.command(cmd::Watch{Rig::ME, {Rig::ME, UserId{1}}});
  EXPECT_TRUE(rig.requests.empty());
  EXPECT_EQ(rig.event_names(), std::vector<std::string>{"Live"});
}

TEST(StreamEngine, WatchOffersAndASecondWatchReplacesTheLink) {
  Rig rig;
  rig.start();
  rig.watch(UserId{1});
  ASSERT_EQ(rig.connections.size(), 1u);
  EXPECT_EQ(rig.sent_kinds(), std::vector<std::size_t>{ADD});
  const auto& offer = std::get<ev::Signal>(rig.events.back().value).msg;
  const auto& o = std::get<net::proto::client::StreamOffer>(offer.value);
  EXPECT_EQ(o.to, UserId{1});
  EXPECT_EQ(o.sdp, "offer-1");
  // The link starts from the bitrate of the stream's target.
  EXPECT_EQ(rig.requests[0].bitrate, 8'000'000u);

  // An event of the first link, queued before it was replaced, is dropped.
  rig.from_link(0, ViewerLinkEvent{UserId{1}, le::State{ViewerState::Connected}});
  rig.watch(UserId{1});
  EXPECT_EQ(rig.connections[0]->closes, 1);
  EXPECT_EQ(rig.sent_kinds(), (std::vector<std::size_t>{ADD, REMOVE, ADD}));
  // Counted after the second Watch, so the later comparison covers the stale event alone. If it
  // were taken, Connected would add a Viewer event and a keyframe request.
  const std::size_t before = rig.events.size();
  rig.drain_links();
  EXPECT_EQ(rig.events.size(), before);
  EXPECT_EQ(rig.sent_kinds(), (std::vector<std::size_t>{ADD, REMOVE, ADD}));
}

TEST(StreamEngine, ALinkThatCannotBeBuiltReportsFailed) {
  Rig rig;
  rig.start();
  rig.fail_link = true;
  rig.watch(UserId{2});
  const auto& v = std::get<ev::Viewer>(rig.events.back().value);
  EXPECT_EQ(v.user, UserId{2});
  // The event carries the state as a plain byte, hence the cast.
  EXPECT_EQ(v.state, static_cast<std::uint8_t>(ViewerState::Failed));
  EXPECT_EQ(rig.engine.viewers(), 0u);
  // A viewer joins the fan-out only once the link is built, so a failed build needs no REMOVE
  // either.
  EXPECT_TRUE(rig.pipelines.back()->sent.empty());
}

TEST(StreamEngine, CandidatesBeforeTheAnswerAreAppliedAfterItInOrder) {
  Rig rig;
  rig.start();
  rig.watch(UserId{1});
  rig.command(cmd::Ice{"c1", UserId{1}});
  rig.command(cmd::Ice{"c2", UserId{1}});
  rig.command(cmd::Ice{"stray", UserId{2}});  // no link: dropped
  EXPECT_TRUE(rig.connections[0]->candidates.empty());
  // A refused answer must not release the held candidates, as the connection still has no valid
  // remote description.
  rig.command(cmd::Answer{"bad", UserId{1}});
  EXPECT_TRUE(rig.connections[0]->candidates.empty());  // still waiting for a good answer
  rig.command(cmd::Answer{"av1", UserId{1}});
  EXPECT_EQ(rig.connections[0]->candidates, (std::vector<std::string>{"c1", "c2"}));
  // After a good answer nothing is held any more, and a candidate goes straight to the connection.
  rig.command(cmd::Ice{"c3", UserId{1}});
  EXPECT_EQ(rig.connections[0]->candidates.back(), "c3");
  // The answer's codecs reach the engine through the link's own queue: a Recheck follows.
  rig.drain_links();
  EXPECT_EQ(rig.sent_kinds(), (std::vector<std::size_t>{ADD, RECHECK}));
}

TEST(StreamEngine, LinkStatesAsTheEngineActsOnThem) {
  Rig rig;
  rig.start();
  rig.watch(UserId{1});
  auto events = [&](ViewerLinkEvent e) { rig.from_link(0, std::move(e)); };
  events(ViewerLinkEvent{UserId{1}, le::State{ViewerState::Disconnected}});
  events(ViewerLinkEvent{UserId{1}, le::State{ViewerState::Connected}});
  events(ViewerLinkEvent{UserId{1}, le::KeyframeNeeded{}});
  events(ViewerLinkEvent{UserId{1}, le::Rate{2'000'000}});
  events(ViewerLinkEvent{UserId{1}, le::Candidate{"cand"}});
  events(ViewerLinkEvent{UserId{1}, le::State{ViewerState::Failed}});
  events(ViewerLinkEvent{UserId{1}, le::State{ViewerState::Closed}});  // link gone: dropped
  rig.drain_links();
  // ADD comes from the Watch. Disconnected sends the fan-out nothing, Connected and KeyframeNeeded
  // each ask for a keyframe, Rate passes on the viewer's rate, and Failed removes the viewer. The
  // candidate becomes a signal instead.
  EXPECT_EQ(rig.sent_kinds(),
            (std::vector<std::size_t>{ADD, WANT_KEYFRAME, WANT_KEYFRAME, VIEWER_RATE, REMOVE}));
  EXPECT_EQ(rig.connections[0]->closes, 1);
  std::vector<std::uint8_t> states;
  for (const auto& e : rig.events)
    if (const auto* v = std::get_if<ev::Viewer>(&e.value)) states.push_back(v->state);
  // Disconnected is 2, Connected 1 and Failed 3. Closed is missing because Failed had already
  // removed the link.
  EXPECT_EQ(states, (std::vector<std::uint8_t>{2, 1, 3}));
  // The candidate was queued just before Failed, whose Viewer event is the last one, so its signal
  // is second from the end.
  const auto* ice = std::get_if<net::proto::client::StreamIce>(
      &std::get<ev::Signal>(rig.events[rig.events.size() - 2].value).msg.value);
  ASSERT_NE(ice, nullptr);
  EXPECT_EQ(ice->streamer, Rig::ME);
  EXPECT_EQ(ice->candidate, "cand");
}

TEST(StreamEngine, LeaveRemovesTheLinkWithoutAnEvent) {
  Rig rig;
  rig.start();
  rig.watch(UserId{1});
  const std::size_t before = rig.events.size();
  rig.command(cmd::Leave{UserId{1}});
  // The link is already gone, so the repeat sends no second REMOVE and closes nothing again.
  rig.command(cmd::Leave{UserId{1}});
  EXPECT_EQ(rig.events.size(), before);
  EXPECT_EQ(rig.sent_kinds(), (std::vector<std::size_t>{ADD, REMOVE}));
  EXPECT_EQ(rig.connections[0]->closes, 1);
}

TEST(StreamEngine, LiveChangesGoToTheFanOut) {
  Rig rig;
  rig.start();
  rig.command(cmd::Codec{config::CodecChoice::H264});
  rig.command(cmd::Boost{true});
  // An unchanged setting is passed on again; the engine does not filter repeats.
  rig.command(cmd::Boost{true});
  rig.command(cmd::VoiceShare{0.5f});
  rig.command(cmd::Quality{{30, 4'000'000, config::ResolutionCap::P720}});
  rig.command(cmd::GameAudio{true});
  // Quality makes two messages, the rate cap first, so these sit at indexes 4 and 5. GameAudio
  // sends the fan-out nothing; its result is the Sound event checked at the end.
  EXPECT_EQ(rig.sent_kinds(),
            (std::vector<std::size_t>{CODEC_PIN, BOOST, BOOST, SHARE, RATE_CAP, QUALITY}));
  EXPECT_EQ(rig.pipelines[0]->boosts, (std::vector<bool>{true, true}));
  EXPECT_EQ(std::get<tx::fanout::RateCap>(rig.pipelines[0]->sent[4]).bps, 4'000'000u);
  const auto& q = std::get<tx::fanout::Quality>(rig.pipelines[0]->sent[5]);
  EXPECT_EQ(q.cap, config::ResolutionCap::P720);
  EXPECT_EQ(q.fps, 30u);
  EXPECT_TRUE(
      std::holds_alternative<commands::sound::On>(std::get<ev::Sound>(rig.events.back().value).state));
}

TEST(StreamEngine, OnlyTheLivePipelinesNoticeEndsTheStream) {
  Rig rig;
  rig.start();
  rig.start();  // the first pipeline's late notice must not end the second
  // Generation 1 was replaced by the second start, so its notice is stale.
  rig.notice(1, pipeline::PipelineNotice::CaptureEnded);
  EXPECT_TRUE(rig.engine.live());
  rig.notice(2, pipeline::PipelineNotice::EncoderEnded);
  EXPECT_FALSE(rig.engine.live());
  EXPECT_EQ(std::get<ev::Ended>(rig.events.back().value).reason, "the encoder stopped");
  rig.start();
  rig.command(cmd::Stop{});
  const std::size_t before = rig.events.size();
  // This generation was the latest one, but Stop has already ended it, so no Ended event follows.
  rig.notice(3, pipeline::PipelineNotice::CaptureEnded);  // after Stop
  EXPECT_EQ(rig.events.size(), before);
}

TEST(StreamEngine, TickSendsStatsAndOnlyTheChanges) {
  Rig rig;
  rig.totals.encoder = "enc";
  rig.totals.width = 1280;
  rig.totals.height = 720;
  rig.totals.fps = 60;
  rig.start();
  // Drops the Live event of the start, so the lists below hold only what the ticks add.
  rig.events.clear();
  // A reference into the running pipeline's record, which tick() reads, so each change counts at
  // the next look.
  auto& totals = rig.pipelines[0]->totals;
  totals.encoded += 60;
  totals.captured += 60;
  totals.bytes += 250'000;
  rig.tick();
  // The first tick: Stats, and the codec in force (none sent yet in this pipeline).
  EXPECT_EQ(rig.event_names(), (std::vector<std::string>{"Stats", "Codec"}));
  const auto& stats = std::get<ev::Stats>(rig.events[0].value);
  EXPECT_EQ(stats.fps, 60.0f);
  // 250,000 bytes in one second are 2,000,000 bits, or 2000 kbit/s.
  EXPECT_EQ(stats.kbps, 2000u);
  rig.events.clear();
  totals.width = 1920;
  rig.tick();
  // A new picture size brings another Live ahead of Stats. The codec is the same as before, so it
  // is not sent again.
  EXPECT_EQ(rig.event_names(), (std::vector<std::string>{"Live", "Stats"}));
  // The byte counter has not moved since the last look. The rate comes from the difference, not
  // from the total.
  EXPECT_EQ(std::get<ev::Stats>(rig.events[1].value).kbps, 0u);
}

TEST(StreamEngine, HeldBackViewersKeepTheRoomOnH264) {
  Rig rig;
  rig.start();
  rig.pipelines[0]->av1_available = true;
  rig.watch(UserId{2});
  rig.watch(UserId{1});
  // Viewer 2 answers without AV1 and viewer 1 with it, so only viewer 2 is listed as holding the
  // room back.
  rig.command(cmd::Answer{"h264", UserId{2}});
  rig.command(cmd::Answer{"av1", UserId{1}});
  // The answers' codecs travel through the link queue. Without this, the tick would not know them
  // yet.
  rig.drain_links();
  rig.events.clear();
  rig.tick();
  const auto& codec = std::get<ev::Codec>(rig.events.back().value);
  EXPECT_EQ(codec.held_back, std::vector<UserId>{UserId{2}});
  // With H.264 chosen outright, AV1 is not on offer and nobody holds it back, so the list empties
  // although the viewers are the same.
  rig.command(cmd::Codec{config::CodecChoice::H264});
  rig.events.clear();
  rig.tick();
  EXPECT_TRUE(std::get<ev::Codec>(rig.events.back().value).held_back.empty());
}

TEST(StreamEngine, TheLookComesEachSecondWhileLiveAndALateOneIsNotMadeUp) {
  Rig rig;
  // Nothing needs a look before the first start.
  EXPECT_EQ(rig.engine.deadline(), std::nullopt);
  const Instant t0 = rig.now;
  rig.start();
  EXPECT_EQ(rig.deadline, t0 + 1s);
  rig.events.clear();
  // One millisecond early: no events, and the deadline stays where it was.
  rig.perform(rig.engine.on_deadline(t0 + 999ms, PipelineSecond{}));  // early: nothing
  EXPECT_TRUE(rig.events.empty());
  EXPECT_EQ(rig.deadline, t0 + 1s);
  rig.tick();
  EXPECT_EQ(rig.event_names(), (std::vector<std::string>{"Stats", "Codec"}));
  EXPECT_EQ(rig.deadline, t0 + 2s);
  rig.now = t0 + 4500ms;  // two and a half seconds late
  rig.tick();
  // tick() adds its second to `now` first, so this look happens at t0 + 5500 ms, and the next
  // deadline follows 1 ms after it.
  EXPECT_EQ(rig.deadline, t0 + 5501ms);
  rig.command(cmd::Stop{});
  EXPECT_EQ(rig.deadline, std::nullopt);
}

TEST(StreamEngine, RoutesAreAskedEverySecondLookAndReportedWhenTheyChange) {
  Rig rig;
  rig.start();
  rig.watch(UserId{1});
  rtc_stats::LinkRoute route;
  route.remote = "192.0.2.1:5000";
  route.rtt_ms = 20;
  route.local_kind = rtc_stats::CandidateKind::Host;
  route.remote_kind = rtc_stats::CandidateKind::ServerReflexive;
  rig.connections[0]->route_now = route;
  rig.tick();
  // The first look sends no route question; the second one does.
  EXPECT_EQ(rig.connections[0]->route_asks, 0);
  rig.events.clear();
  rig.pipelines[0]->totals.av1 = true;  // the codec changes in the same look
  rig.tick();
  EXPECT_EQ(rig.connections[0]->route_asks, 1);
  // The rig answers the route question at once, in the middle of the look's effects. So Route
  // stands between Stats and the Codec event that the engine queued after the question.
  ASSERT_EQ(rig.event_names(), (std::vector<std::string>{"Stats", "Route", "Codec"}));
  const auto& shown = std::get<ev::Route>(rig.events[1].value);
  EXPECT_EQ(shown.user, UserId{1});
  EXPECT_EQ(shown.route.route, "direct · 20 ms");
  EXPECT_FALSE(shown.route.relayed);
  // The same route with another round trip is no change; a relayed one is.
  rig.connections[0]->route_now->rtt_ms = 40;
  // Two ticks make one more question. Its answer differs only in the round trip, so it adds no
  // Route event.
  rig.tick();
  rig.tick();
  EXPECT_EQ(rig.connections[0]->route_asks, 2);
  rig.connections[0]->route_now->local_kind = rtc_stats::CandidateKind::Relay;
  rig.tick();
  rig.tick();
  std::vector<bool> relayed;
  for (const auto& e : rig.events)
    if (const auto* r = std::get_if<ev::Route>(&e.value)) relayed.push_back(r->route.relayed);
  // Events were last cleared before the first route was reported. The list therefore shows one
  // direct route and one relayed route from three questions.
  EXPECT_EQ(relayed, (std::vector<bool>{false, true}));
}

// A link whose build a Leave or a later Watch overtook is closed, not added.
TEST(StreamEngine, ALinkBuiltForAnOvertakenRequestIsClosed) {
  Rig rig;
  rig.start();
  // Takes the build request out without performing it, which leaves the build pending. It also
  // checks that the command caused nothing else.
  auto take_build = [&](Output out) {
    EXPECT_EQ(out.effects.size(), 1u);
    return std::get<effect::BuildLink>(out.effects.at(0));
  };
  const effect::BuildLink first =
      take_build(rig.engine.on_command(StreamCmd{cmd::Watch{UserId{1}, {Rig::ME, UserId{1}}}}));
  rig.command(cmd::Leave{UserId{1}});
  const effect::BuildLink second =
      take_build(rig.engine.on_command(StreamCmd{cmd::Watch{UserId{2}, {Rig::ME, UserId{2}}}}));
  // The same viewer asks again while the second build is pending, which makes the second request
  // stale.
  const effect::BuildLink third =
      take_build(rig.engine.on_command(StreamCmd{cmd::Watch{UserId{2}, {Rig::ME, UserId{2}}}}));
  for (const effect::BuildLink& stale : {first, second}) {
    auto connection = std::make_shared<FakeConnection>(stale.viewer);
    Output out = rig.engine.on_link_built(stale.viewer, stale.sequence, BuiltLink{connection, "o"});
    // The late connection is closed and nothing more happens: no offer to the viewer and no
    // message to the fan-out.
    ASSERT_EQ(out.effects.size(), 1u);
    EXPECT_EQ(std::get<effect::Close>(out.effects[0]).connection, connection);
  }
  // A pending build does not count as a viewer, so the third request is not included yet.
  EXPECT_EQ(rig.engine.viewers(), 0u);
  rig.perform(
      rig.engine.on_link_built(third.viewer, third.sequence,
                               BuiltLink{std::make_shared<FakeConnection>(third.viewer), "o"}));
  EXPECT_EQ(rig.engine.viewers(), 1u);
  EXPECT_EQ(rig.sent_kinds(), std::vector<std::size_t>{ADD});
}

// The engine's task over fake seams on a private runtime.
struct TaskRig {
  TaskRig() {
    seams.start_pipeline =
        [this](const cmd::Start&,
               pipeline::NoticeSender) -> std::expected<std::unique_ptr<Pipeline>, std::string> {
      pipelines.push_back(std::make_shared<PipelineRecord>());
      return std::make_unique<FakePipeline>(pipelines.back());
    };
    seams.build_link =
        [this](LinkRequest request) -> asio::awaitable<std::expected<BuiltLink, std::string>> {
      // The request also carries the callable for the link's events, which later tests use to play
      // the link.
      requests.push_back(request);
      auto connection = std::make_shared<FakeConnection>(request.viewer);
      connections.push_back(connection);
      co_return BuiltLink{connection, "offer-" + std::to_string(request.viewer.value)};
    };
    seams.no_adapt = [] { return nullptr; };
  }
  void spawn(std::shared_ptr<commands::StreamCmdQueue> queue) {
    // co_spawn only schedules the task; it runs when the context is run or polled. `ended` becomes
    // true only if the task finishes without an exception.
    asio::co_spawn(
        io, run(std::move(queue), seams, [this](StreamEvent e) { events.push_back(std::move(e)); }),
        [this](std::exception_ptr failure) { ended = !failure; });
  }
  // Runs the task over what `window` offered until the window's end is gone.
  void run_to_end(std::shared_ptr<commands::StreamCmdQueue> queue) {
    spawn(std::move(queue));
    io.run();
  }
  // The kinds of the fan-out messages about links.
  std::vector<std::size_t> link_kinds() const;
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : events) names.emplace_back(e.name());
    return names;
  }

  asio::io_context io;
  Seams seams;
  std::vector<std::shared_ptr<PipelineRecord>> pipelines;
  std::vector<LinkRequest> requests;
  std::vector<std::shared_ptr<FakeConnection>> connections;
  std::vector<StreamEvent> events;
  bool ended = false;
};

TEST(StreamEngineRun, TheWindowGoingAwayStopsThePipelineAndEndsTheTask) {
  TaskRig rig;
  auto queue = std::make_shared<commands::StreamCmdQueue>();
  auto window = commands::window_end(queue);
  cmd::Start s;
  s.user = Rig::ME;
  ASSERT_TRUE(window->try_send(StreamCmd{std::move(s)}));
  ASSERT_TRUE(window->try_send(StreamCmd{cmd::Watch{UserId{1}, {Rig::ME, UserId{1}}}}));
  // The window leaves before the task has even begun. The two commands already queued are still
  // carried out, as the pipeline and the connection below show.
  window.reset();
  rig.run_to_end(queue);
  ASSERT_EQ(rig.pipelines.size(), 1u);
  // Exactly one stop and one close: the clean-up at the end must neither leave them out nor repeat
  // them.
  EXPECT_EQ(rig.pipelines[0]->stops, 1);
  EXPECT_EQ(rig.connections.at(0)->closes, 1);
  EXPECT_TRUE(rig.ended);
}

// The task hands each result back to the engine: the built link's offer, the answer's
// codecs through the link's queue, the candidates held until the answer.
TEST(StreamEngineRun, ResultsOfTheEffectsReachTheEngineInOrder) {
  TaskRig rig;
  auto queue = std::make_shared<commands::StreamCmdQueue>();
  auto window = commands::window_end(queue);
  cmd::Start s;
  s.user = Rig::ME;
  // Taken by value because the elements of an initialiser list are const and could not be moved
  // from.
  for (StreamCmd c :
       {StreamCmd{std::move(s)}, StreamCmd{cmd::Watch{UserId{1}, {Rig::ME, UserId{1}}}},
        StreamCmd{cmd::Ice{"c1", UserId{1}}}, StreamCmd{cmd::Answer{"av1", UserId{1}}},
        StreamCmd{cmd::Ice{"c2", UserId{1}}}, StreamCmd{cmd::GameAudio{true}},
        StreamCmd{cmd::Boost{true}}})
    ASSERT_TRUE(window->try_send(std::move(c)));
  window.reset();
  rig.run_to_end(queue);
  ASSERT_EQ(rig.pipelines.size(), 1u);
  ASSERT_EQ(rig.connections.size(), 1u);
  EXPECT_EQ(rig.connections[0]->answers, std::vector<std::string>{"av1"});
  // c1 came before the answer and was held, c2 came after it; the connection still gets them in
  // the order sent.
  EXPECT_EQ(rig.connections[0]->candidates, (std::vector<std::string>{"c1", "c2"}));
  std::vector<std::size_t> kinds;
  for (const auto& m : rig.pipelines[0]->sent) kinds.push_back(m.index());
  // The answer leads to the RECHECK, which arrives ahead of the later Boost. GameAudio leaves no
  // message here.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{ADD, RECHECK, BOOST}));
  EXPECT_EQ(rig.pipelines[0]->boosts, std::vector<bool>{true});
  EXPECT_EQ(rig.event_names(), (std::vector<std::string>{"Live", "Signal", "Sound"}));
  EXPECT_TRUE(
      std::holds_alternative<commands::sound::On>(std::get<ev::Sound>(rig.events.back().value).state));
  EXPECT_EQ(rig.pipelines[0]->stops, 1);
  EXPECT_EQ(rig.connections[0]->closes, 1);
}

// Keeps only the kinds that concern a single viewer, so a RECHECK or other stream-wide message
// does not disturb the comparisons. Throws if no pipeline was started.
std::vector<std::size_t> TaskRig::link_kinds() const {
  std::vector<std::size_t> kinds;
  for (const auto& m : pipelines.at(0)->sent)
    if (m.index() == ADD || m.index() == REMOVE || m.index() == WANT_KEYFRAME ||
        m.index() == VIEWER_RATE)
      kinds.push_back(m.index());
  return kinds;
}

// A link's event that came before a command is taken before it; one after it, after.
TEST(StreamEngineRun, InputsAreTakenInTheOrderTheyCame) {
  TaskRig rig;
  auto queue = std::make_shared<commands::StreamCmdQueue>();
  auto window = commands::window_end(queue);
  rig.spawn(queue);
  // poll() runs what is ready and returns without waiting, which leaves the task suspended on its
  // first input.
  rig.io.poll();  // the task waits
  cmd::Start s;
  s.user = Rig::ME;
  ASSERT_TRUE(window->try_send(StreamCmd{std::move(s)}));
  ASSERT_TRUE(window->try_send(StreamCmd{cmd::Watch{UserId{1}, {Rig::ME, UserId{1}}}}));
  // Carries out Start and Watch, so the link exists before its events are sent.
  rig.io.poll();
  ASSERT_EQ(rig.requests.size(), 1u);
  const auto link = rig.requests[0].events;
  // This event, the Leave and the Rate are all queued without running the loop in between. The
  // task can only go by the order in which they arrived.
  ASSERT_TRUE(link(ViewerLinkEvent{UserId{1}, le::State{ViewerState::Connected}}));
  ASSERT_TRUE(window->try_send(StreamCmd{cmd::Leave{UserId{1}}}));
  ASSERT_TRUE(link(ViewerLinkEvent{UserId{1}, le::Rate{1'000'000}}));  // the link is gone
  window.reset();
  rig.io.run();
  EXPECT_TRUE(rig.ended);
  // Connected came before the Leave and still asks for a keyframe. The Rate came after it, so no
  // VIEWER_RATE appears, though the link was told to go on.
  EXPECT_EQ(rig.link_kinds(), (std::vector<std::size_t>{ADD, WANT_KEYFRAME, REMOVE}));
  std::vector<std::uint8_t> states;
  for (const auto& e : rig.events)
    if (const auto* v = std::get_if<ev::Viewer>(&e.value)) states.push_back(v->state);
  EXPECT_EQ(states, std::vector<std::uint8_t>{1});
  EXPECT_EQ(rig.connections[0]->closes, 1);
}

// A full inbox drops the link's event beyond it, yet tells the link to go on.
TEST(StreamEngineRun, AFullInboxDropsTheEventButKeepsTheLink) {
  TaskRig rig;
  auto queue = std::make_shared<commands::StreamCmdQueue>();
  auto window = commands::window_end(queue);
  rig.spawn(queue);
  rig.io.poll();
  cmd::Start s;
  s.user = Rig::ME;
  ASSERT_TRUE(window->try_send(StreamCmd{std::move(s)}));
  ASSERT_TRUE(window->try_send(StreamCmd{cmd::Watch{UserId{1}, {Rig::ME, UserId{1}}}}));
  rig.io.poll();
  ASSERT_EQ(rig.requests.size(), 1u);
  const auto link = rig.requests[0].events;
  // Sends INBOX_SIZE + 1 events while the loop stands still, so the last one finds the inbox full.
  // It must still return true.
  for (std::size_t i = 0; i <= INBOX_SIZE; ++i)
    ASSERT_TRUE(link(ViewerLinkEvent{UserId{1}, le::Rate{1'000'000}})) << i;
  window.reset();
  rig.io.run();
  // The end of the window is noticed even though the inbox was full when it went.
  EXPECT_TRUE(rig.ended);
  const auto kinds = rig.link_kinds();
  // One less than was sent: only the event beyond the limit is lost. The cast matches the signed
  // result of std::ranges::count.
  EXPECT_EQ(std::ranges::count(kinds, VIEWER_RATE), static_cast<std::ptrdiff_t>(INBOX_SIZE));
}

// The quit waits for "zarnu-stream": while the engine is still stopping its pipeline the
// wait holds, and it ends once the thread has.
TEST(StreamEngineThread, WaitForEnginesHoldsUntilTheEngineHasStoppedItsPipeline) {
  // Its stop() reports that it has begun and then blocks until the test opens the gate, which
  // holds the engine's thread at a known point.
  struct SlowStop final : Pipeline {
    explicit SlowStop(std::shared_future<void> g, std::shared_ptr<std::promise<void>> s)
        : gate(std::move(g)), stopping(std::move(s)) {}
    bool send(tx::FanoutMsg) override { return true; }
    PipelineTotals read() override { return {}; }
    commands::SoundState sound() const override { return commands::sound::Off{}; }
    commands::SoundState set_game_audio(bool) override { return commands::sound::Off{}; }
    std::string set_boost(bool) override { return {}; }
    std::string boost_text() const override { return "off"; }
    bool has_boost() const override { return false; }
    bool av1_available() const override { return false; }
    bool window_source() const override { return true; }
    SecondContext second_context() override { return {}; }
    void stop() override {
      // A second call must return here, because setting the same promise twice throws.
      if (stopped) return;
      stopped = true;
      stopping->set_value();
      gate.wait();
    }
    std::shared_future<void> gate;
    std::shared_ptr<std::promise<void>> stopping;
    bool stopped = false;
  };
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  // Held through a shared pointer because a promise can only be moved, while the seam's callable
  // and the pipeline both need access to it.
  auto stopping = std::make_shared<std::promise<void>>();
  auto stop_begun = stopping->get_future();
  auto live = std::make_shared<std::promise<void>>();
  auto went_live = live->get_future();

  Seams seams;
  seams.start_pipeline =
      [gate, stopping](const cmd::Start&,
                       pipeline::NoticeSender) -> std::expected<std::unique_ptr<Pipeline>, std::string> {
    return std::make_unique<SlowStop>(gate, stopping);
  };
  seams.no_adapt = [] { return nullptr; };

  std::promise<std::shared_ptr<commands::StreamCmdSender>> handed;
  auto sender = handed.get_future();
  std::atomic<bool> window_gone{false};
  std::thread window([&] {
    spawn(
        [&](Feed item) {
          // The feed delivers the command sender as well as stream events; this item gives the
          // test its way to send commands.
          if (auto* s = std::get_if<commands::StreamCommandSender>(&item)) {
            handed.set_value(s->sender);
          } else if (std::holds_alternative<ev::Live>(std::get<StreamEvent>(item).value)) {
            live->set_value();
          }
          return true;
        },
        [&] { return window_gone.load(); }, std::move(seams));
  });
  {
    // get() moves the pointer out of the future, so leaving this block drops the test's own hold
    // on the sender, and the engine sees the window go.
    auto commands = sender.get();
    cmd::Start start;
    start.user = Rig::ME;
    start.target = {60, 8'000'000, config::ResolutionCap::P1080};
    ASSERT_TRUE(commands->try_send(StreamCmd{std::move(start)}));
    // Without this wait the sender could go before the pipeline runs, and the test would not be
    // sure to meet a pipeline in mid-stop.
    went_live.wait();
  }  // the window's end goes: the engine stops its pipeline and ends
  window_gone = true;
  // Must return while the gate is still shut: the window's thread does not wait for the engine, or
  // the gate would never be opened.
  window.join();
  // Once this returns, the engine is inside stop(), so the short wait below has to time out
  // however the threads are scheduled.
  stop_begun.wait();
  EXPECT_FALSE(wait_for_engines(std::chrono::milliseconds(50)));
  open.set_value();
  EXPECT_TRUE(wait_for_engines(std::chrono::seconds(30)));
  // With no engine left, even a wait of zero succeeds.
  EXPECT_TRUE(wait_for_engines(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace zarnu::stream::engine
