/*
 * Feeds a Session server messages by hand and checks what it remembers and what it asks for next.
 * Tests mostly begin with the same "ready" message, which fills the user and channel lists, and
 * then send smaller messages that change them. Follow-up work comes back as values or as a job to
 * call, so a test compares or runs it itself, without a window. The switch for error reports is
 * shared by the whole process, which is why the fixture sets it around each test. The end of the
 * file pins the numbers of the setting kinds at compile time.
 */
#include "app/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/setting_change.hpp"
#include "net/ws.hpp"
#include "support/log_capture.hpp"

namespace zarnu::app {
namespace {
namespace session_test {

namespace server = net::proto::server;
using ::testing::ElementsAre;

constexpr UserId ME{1};
constexpr UserId ANNA{2};
constexpr UserId BO{3};
constexpr ChannelId LOUNGE{10};
constexpr ChannelId GENERAL{20};
// A distinctive text, so that the search through the captured log lines cannot match it by chance.
constexpr std::string_view TOKEN = "tok-3f9a1c77e2";

// The two user lists disagree on purpose: ANNA has a different name in each, and BO is only in the
// online list, so a test can tell which list a name came from. Optional fields are left unset,
// which is how a server without those features looks.
server::Ready ready() {
  server::Ready r;
  r.me = {ME, "me"};
  r.channels = {{LOUNGE, "lounge", ChannelKind::Voice, 0}, {GENERAL, "general", ChannelKind::Text, 1}};
  r.online = {{ME, "me"}, {ANNA, "anna-online"}, {BO, "bo"}};
  r.users = {{ME, "me"}, {ANNA, "anna"}};
  return r;
}

class SessionTest : public ::testing::Test {
 protected:
  // Nothing listens on port 1: a report to it fails at once.
  Session session = Session::start(config::Config{}, "http://127.0.0.1:1",
                                   platform::Secret(TOKEN), User{UserId{0}, "me"});

  // Set before and after, because a test may switch reports off and a failed assertion could leave
  // its body before it switches them on again.
  void SetUp() override { logring::set_reports_enabled(true); }
  void TearDown() override { logring::set_reports_enabled(true); }
};

TEST_F(SessionTest, UserNameFallbacks) {
  EXPECT_EQ(session.user_name(UserId{0}), "me");  // resumed: the own user until "ready"
  session.apply_server_msg(ServerMsg{ready()});
  const struct {
    UserId id;
    const char* name;
  } cases[] = {
      {ME, "me"},
      {ANNA, "anna"},  // the list of all users first
      {BO, "bo"},      // then the online list
      {UserId{42}, "user#42"},
      {UserId{-7}, "user#-7"},
  };
  // ANNA is in both lists and gets the name from the full one. An id found in neither becomes
  // "user#" and the number, with the sign kept for -7.
  for (const auto& c : cases) EXPECT_EQ(session.user_name(c.id), c.name) << c.id.value;
  // A new name in a presence reaches the online list only.
  session.apply_server_msg(ServerMsg{server::Presence{{BO, "bo2"}, true, std::nullopt}});
  // BO has no entry in the list of all users, so the renamed online entry shows. ANNA has one, so
  // "anna2" stays hidden behind it.
  EXPECT_EQ(session.user_name(BO), "bo2");
  session.apply_server_msg(ServerMsg{server::Presence{{ANNA, "anna2"}, true, std::nullopt}});
  EXPECT_EQ(session.user_name(ANNA), "anna");
}

TEST_F(SessionTest, ReadyTellsWhatTheServerTakes) {
  auto r = ready();
  r.upload_types = {"image/png", "audio/ogg"};
  r.debug_audio = true;
  r.activities = std::vector<net::proto::UserActivity>{};
  r.streams = std::vector<net::proto::LiveStream>{{ANNA, LOUNGE, "chess", {}}};
  // Only the text channel gets a history request; the voice channel LOUNGE needs none.
  EXPECT_THAT(session.apply_server_msg(ServerMsg{r}),
              ElementsAre(ChatFollowUp{ChatFollowUp::FetchHistory{GENERAL, std::nullopt}}));
  EXPECT_TRUE(session.ready_seen);
  EXPECT_TRUE(session.accepts_voice_messages());
  EXPECT_TRUE(session.server_debug_audio);
  // The list was sent but empty. Being present is what counts: the second "ready" below leaves it
  // out and the feature goes off.
  EXPECT_TRUE(session.profile.activity.accepted);
  EXPECT_TRUE(session.streams.stream.supports_streams);
  ASSERT_NE(session.streams.stream.live_stream_of(ANNA), nullptr);
  EXPECT_EQ(session.directory.me, (User{ME, "me"}));

  r = ready();
  // The same type with a parameter behind it does not count as "audio/ogg", so voice messages are
  // off.
  r.upload_types = {"audio/ogg; codecs=opus"};
  // A later "ready" replaces what the earlier one told, so after a reconnect to a server with
  // fewer features nothing stays switched on, and the live streams are gone too.
  session.apply_server_msg(ServerMsg{r});
  EXPECT_FALSE(session.accepts_voice_messages());
  EXPECT_FALSE(session.profile.activity.accepted);
  EXPECT_FALSE(session.streams.stream.supports_streams);
  EXPECT_TRUE(session.streams.stream.live.empty());
}

TEST_F(SessionTest, LiveStreamRecordsFollowTheServer) {
  auto r = ready();
  r.streams = std::vector<net::proto::LiveStream>{};
  session.apply_server_msg(ServerMsg{r});
  session.apply_server_msg(ServerMsg{server::StreamState{ANNA, LOUNGE, true, "chess"}});
  // A stream that is live but names no channel is not recorded. The viewer list for BO two lines
  // down then finds no stream and must not create one.
  session.apply_server_msg(ServerMsg{server::StreamState{BO, std::nullopt, true, "no channel"}});
  session.apply_server_msg(ServerMsg{server::StreamViewers{ANNA, {BO, ME}}});
  session.apply_server_msg(ServerMsg{server::StreamViewers{BO, {ME}}});
  ASSERT_NE(session.streams.stream.live_stream_of(ANNA), nullptr);
  EXPECT_EQ(*session.streams.stream.live_stream_of(ANNA),
            (net::proto::LiveStream{ANNA, LOUNGE, "chess", {BO, ME}}));
  EXPECT_EQ(session.streams.stream.live_stream_of(BO), nullptr);
  session.apply_server_msg(ServerMsg{server::StreamState{ANNA, std::nullopt, false, {}}});
  EXPECT_TRUE(session.streams.stream.live.empty());
}

TEST_F(SessionTest, HistoryOperations) {
  session.apply_server_msg(ServerMsg{ready()});
  Message m{MessageId{5}, GENERAL, ANNA, "anna", "hi", 0, {}, {}};
  // A failed history load is remembered, so selecting the channel asks for the history again.
  session.mark_history_failed(GENERAL);
  EXPECT_THAT(session.directory.select_channel(GENERAL),
              ElementsAre(ChatFollowUp{ChatFollowUp::FetchHistory{GENERAL, std::nullopt}}));
  // The same message twice in one page is stored once.
  EXPECT_TRUE(session.merge_history(GENERAL, false, {{m, m}, true}));
  EXPECT_EQ(session.directory.channel_store(GENERAL)->messages.size(), 1u);
  EXPECT_THAT(session.jump_to_newest(), ElementsAre(ChatFollowUp{ChatFollowUp::ScrollToNewest{}}));
  // An id already known updates that channel in place, so the selection holds and shows the new
  // name.
  session.upsert_channel({GENERAL, "renamed", ChannelKind::Text, 1});
  EXPECT_EQ(session.directory.selected_channel()->name, "renamed");
}

TEST_F(SessionTest, LinkIsUpOnlyOnlineWithASender) {
  EXPECT_FALSE(session.link_up());
  session.apply_server_msg(ServerMsg{ready()});
  // Online alone is not enough: there is no queue yet to send through. Further down the queue is
  // there but the session is offline, which is not enough either.
  EXPECT_FALSE(session.link_up());
  session.link_sender.emplace(std::make_shared<net::ws::OutgoingQueue>(4));
  EXPECT_TRUE(session.link_up());
  session.directory.set_offline("gone", std::chrono::seconds(1));
  EXPECT_FALSE(session.link_up());
}

TEST_F(SessionTest, FriendMenuTarget) {
  session.apply_server_msg(ServerMsg{ready()});
  // BO is now in the room while the own user has not joined. The voice room entry therefore finds
  // BO, but the call tile does not.
  session.apply_server_msg(ServerMsg{server::Presence{{BO, "bo"}, true, LOUNGE}});
  const struct {
    std::uint8_t place;
    UserId user;
    bool present;
  } cases[] = {
      {FriendMenu::MEMBERS_RAIL, ANNA, true},     {FriendMenu::MEMBERS_RAIL, UserId{9}, false},
      {FriendMenu::VOICE_ROOM, BO, true},         {FriendMenu::VOICE_ROOM, ANNA, false},
      {FriendMenu::CALL_TILE, BO, false},  // no call
      {FriendMenu::CLOSED, ANNA, false},
  };
  for (const auto& c : cases) {
    session.call.friend_menu = {c.place, c.user, true};
    // The second half of the pair is the menu's user even when the target is absent.
    EXPECT_EQ(session.menu_target_present(), std::pair(c.present, c.user))
        << int(c.place) << " " << c.user.value;
  }
  // The voice state is fed directly here. It needs "ready", the join and then a roster that lists
  // BO before BO has a call tile.
  session.call.voice.apply_server_msg(ServerMsg{ready()}, {});
  session.call.voice.join(LOUNGE, {});
  session.call.voice.apply_server_msg(ServerMsg{server::VoiceRoster{LOUNGE, {ME, BO}, {}, {}}}, {});
  session.call.friend_menu = {FriendMenu::CALL_TILE, BO, false};
  EXPECT_TRUE(session.menu_target_present().first);
}

TEST_F(SessionTest, ErrorReportsPassTheSwitchTheRefusalAndTheGate) {
  test_support::LogCapture logs;
  logring::set_reports_enabled(false);
  // A report stopped by the switch does not use up the gate: the same context and first line pass
  // just below.
  EXPECT_FALSE(session.send_error_report("voice", "the voice engine did not start"));
  logring::set_reports_enabled(true);

  auto job = session.send_error_report("voice", "the voice engine did not start\nmore");
  ASSERT_TRUE(job);
  EXPECT_TRUE(logs.contains("error report"));
  // The same context and first line again: refused by the gate.
  EXPECT_FALSE(session.send_error_report("voice", "the voice engine did not start\nother"));
  // The gate looks at the context together with the first line, so the same words under another
  // context pass.
  EXPECT_TRUE(session.send_error_report("stream", "the voice engine did not start"));

  // Nobody takes it: dropped with a DEBUG line, no report counted.
  EXPECT_EQ((*job)(), (ReportOutcome{ReportOutcome::Sent{0}}));
  EXPECT_TRUE(logs.contains("error report not sent"));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(TOKEN), std::string::npos) << line;

  // Once the server has refused reports, even a new context with a new text yields no job.
  session.reports.reports_refused = true;
  EXPECT_FALSE(session.send_error_report("viewer", "something else"));
}

TEST_F(SessionTest, ErrorReportsUseTheGivenBuilder) {
  net::api::NewReport built;
  auto job = session.send_error_report(
      "voice-call", "line one\nline two",
      [&](const logring::ReportContext& snapshot, std::string context, std::string_view text,
          std::vector<std::string> log) {
        // The builder runs inside send_error_report, not inside the job, so built is filled
        // although the job is never called. It is captured by reference, which is fine as it
        // outlives the call.
        built = logring::summary_report(snapshot, std::move(context), text, std::move(log));
        return built;
      });
  ASSERT_TRUE(job);
  EXPECT_EQ(built.context, "voice-call");
  EXPECT_EQ(built.message, "line one\nline two");
  EXPECT_EQ(logring::report_context().server, "http://127.0.0.1:1");
}

// The kinds' numbers are their positions.
static_assert(std::is_same_v<std::variant_alternative_t<0, SettingChange::Kind>,
                             SettingChange::InputDevice>);
// Checkpoints along the list: a kind inserted or removed before one of them shifts its position
// and stops the build.
static_assert(std::is_same_v<std::variant_alternative_t<28, SettingChange::Kind>,
                             SettingChange::Cue>);
static_assert(std::is_same_v<std::variant_alternative_t<34, SettingChange::Kind>,
                             SettingChange::TurnCredential>);
static_assert(std::is_same_v<std::variant_alternative_t<55, SettingChange::Kind>,
                             SettingChange::UiScale>);
static_assert(std::is_same_v<std::variant_alternative_t<59, SettingChange::Kind>,
                             SettingChange::ResetAll>);

TEST(SettingChangeTest, CopiesCompareEqualAndTheCredentialPrintsRedacted) {
  const SettingChange change{SettingChange::TurnCredential{platform::Secret("hunter2-turn")}};
  const SettingChange copy = change;
  EXPECT_EQ(copy, change);
  EXPECT_EQ(copy.number(), 34u);
  // Equality looks at the secret itself, although printing hides it.
  EXPECT_NE(copy, (SettingChange{SettingChange::TurnCredential{platform::Secret("other")}}));
  EXPECT_EQ(::testing::PrintToString(std::get<SettingChange::TurnCredential>(copy.kind).value),
            "<redacted>");
}

}  // namespace session_test
}  // namespace
}  // namespace zarnu::app
