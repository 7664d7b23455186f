// The channel-name box driven through `App::update_with`: opening and toggling it, typing,
// submitting, and the save answers for the box that asked and for one that moved on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <platform/fake_credentials.hpp>

#include "app/app.hpp"
#include "config/session_token.hpp"
#include "support/app_tasks.hpp"
#include "support/log_capture.hpp"

namespace zarnu::app {
namespace {
namespace channel_box_test {

using test_tasks::blocking_jobs;
using test_tasks::run_jobs;

namespace server = net::proto::server;
using OpKind = toolkit::core::Operation::Kind;

// LOUNGE, GENERAL and RANDOM are in the channel list the fixture feeds in. NEW_ID is not, so
// finding it in the directory later proves that a save answer put it there.
constexpr UserId ME{1};
constexpr ChannelId LOUNGE{10};
constexpr ChannelId GENERAL{20};
constexpr ChannelId RANDOM{21};
constexpr ChannelId NEW_ID{30};
// The widget id that focus and select operations must carry to reach the name box.
constexpr std::string_view BOX_ID = "zarnu-channel-name";

// Only the kind and the target id of a toolkit operation, with equality, so that expected
// operations can be listed in a matcher.
struct Op {
  OpKind kind;
  std::string id;
  bool operator==(const Op&) const = default;
};

// Keeps the task's widget operations in their order and drops every other item, such as blocking
// jobs. An empty result therefore does not mean an empty task; tests that need that check
// `empty()` on the task itself.
std::vector<Op> widget_ops(const Task& task) {
  std::vector<Op> ops;
  for (const auto& item : task.items())
    if (const auto* op = std::get_if<toolkit::core::Operation>(&item))
      ops.push_back({op->kind, op->id});
  return ops;
}

// Builds the success answer to a create request by hand, so no server is needed. The kind inside
// `New` says which box asked; the channel carries its own kind separately.
AppMsg saved_new(ChannelKind kind, Channel channel) {
  return AppMsg::ChannelSaved{AppMsg::ChannelSaved::New{kind}, std::move(channel)};
}

// Starts a real `App` on a temporary config and a fake credential store, then gives it a session
// by injecting the server's ready message. Tests send messages with `send` and look at the box and
// the directory afterwards. Jobs in a returned task do not run on their own, so a test can hold a
// save open and hand in whichever answer it wants.
class ChannelBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running side by side out of each
    // other's config.
    dir_ = std::filesystem::temp_directory_path() /
           ("zarnu-channel-box-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused, so a directory left by an aborted run could carry the same name.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "zarnu");
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    ::unsetenv("APPDATA");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // `App::create` runs.
    std::ofstream(dir_ / "zarnu" / "config.json")
        << R"({"server": "http://127.0.0.1:1", "username": "me", "last_seen_version": "0.108.0"})";
    // Stored under the same server and username as in the config above, since the fixture reaches
    // its session without sending any login message.
    config::store_session_token(store_, "http://127.0.0.1:1", "me",
                                platform::Secret("tok-1234567890"));
    Services s;
    s.store = &store_;
    // A fixed clock: each call gives the same instant, one hour past the epoch of `Instant`.
    s.now = [] { return Instant{} + std::chrono::hours(1); };
    app_.emplace(App::create(std::move(s)).first);

    // Positions 0 to 2 are taken here, which is why the channels saved in the tests come with
    // position 3.
    server::Ready r;
    r.me = {ME, "me"};
    r.channels = {{LOUNGE, "lounge", ChannelKind::Voice, 0},
                  {GENERAL, "general", ChannelKind::Text, 1},
                  {RANDOM, "random", ChannelKind::Text, 2}};
    r.users = {{ME, "me"}};
    // Delivered as a link event, the way a message from the socket would arrive, so no connection
    // is involved.
    app_->update_with(AppMsg::Link{
        net::ws::LinkEvent{net::ws::LinkEvent::Server{net::proto::ServerMsg{std::move(r)}}}});
    // A fatal failure in `SetUp` makes GoogleTest skip the test body, so the tests can dereference
    // `session()` without checking it again.
    ASSERT_NE(session(), nullptr);
  }
  // The app goes first, while its config directory and the store it points to still exist.
  void TearDown() override {
    app_.reset();
    std::filesystem::remove_all(dir_);
  }

  Session* session() { return app_->session(); }
  // Returns a reference to the live optional, so each call shows the state after the latest
  // message. It needs a session.
  std::optional<ChannelEditor>& box() { return session()->channels.channel_box; }
  Task send(AppMsg msg) { return app_->update_with(std::move(msg)); }

  // An open box, typed and submitted: the save request is on its way.
  void submit(AppMsg open, std::string text) {
    // A failed assertion in here only leaves this helper, not the calling test.
    send(std::move(open));
    send(AppMsg::ChannelNameEdited{{std::move(text)}});
    // Exactly one job proves that the name passed the checks. The task is then dropped, and the
    // test plays the server by sending `ChannelSaved` itself.
    ASSERT_EQ(blocking_jobs(send(AppMsg::ChannelNameSubmitted{})), 1u);
    ASSERT_TRUE(box() && box()->busy);
  }

  // Members are destroyed in reverse order, so `store_` has to stay above `app_`, which was given
  // a pointer to it.
  std::filesystem::path dir_;
  platform::credentials::FakeStore store_;
  std::optional<App> app_;
};

TEST_F(ChannelBoxTest, NewChannelButtonsToggleAndReplace) {
  // Opened by hand so that the check below can see the click close it.
  session()->chat.emoji_picker_open = true;
  const Task opened = send(AppMsg::NewChannelClicked{ChannelKind::Text});
  ASSERT_TRUE(box());
  EXPECT_EQ(box()->mode, ChannelEditor::Mode(ChannelEditor::Create{ChannelKind::Text}));
  EXPECT_EQ(box()->text, "");
  EXPECT_FALSE(session()->chat.emoji_picker_open);
  EXPECT_THAT(widget_ops(opened), ::testing::ElementsAre(Op{OpKind::Focus, std::string(BOX_ID)}));

  // The other kind replaces the box; the same kind again closes it.
  send(AppMsg::ChannelNameEdited{{"half typed"}});
  // Text is open with "half typed". Clicking Voice gives a fresh Voice box with empty text, not a
  // converted one; clicking Voice once more matches the open mode and closes it.
  send(AppMsg::NewChannelClicked{ChannelKind::Voice});
  ASSERT_TRUE(box());
  EXPECT_EQ(box()->mode, ChannelEditor::Mode(ChannelEditor::Create{ChannelKind::Voice}));
  EXPECT_EQ(box()->text, "");
  EXPECT_TRUE(send(AppMsg::NewChannelClicked{ChannelKind::Voice}).empty());
  EXPECT_FALSE(box());

  send(AppMsg::NewChannelClicked{ChannelKind::Text});
  send(AppMsg::ChannelBoxClosed{});
  EXPECT_FALSE(box());
}

TEST_F(ChannelBoxTest, RenameOpensWithTheNameSelectedAndToggles) {
  // Id 99 is not in the directory, so the click gives no box and no task.
  EXPECT_TRUE(send(AppMsg::RenameChannelClicked{ChannelId{99}}).empty());
  EXPECT_FALSE(box());

  // A create box is open when the rename is clicked, so this also covers replacing one mode with
  // the other.
  send(AppMsg::NewChannelClicked{ChannelKind::Text});
  session()->chat.emoji_picker_open = true;
  const Task opened = send(AppMsg::RenameChannelClicked{RANDOM});
  ASSERT_TRUE(box());
  EXPECT_EQ(box()->mode, ChannelEditor::Mode(ChannelEditor::Rename{RANDOM}));
  EXPECT_EQ(box()->text, "random");
  EXPECT_FALSE(session()->chat.emoji_picker_open);
  // The order counts here: focus first, then select all, both aimed at the same widget.
  EXPECT_THAT(widget_ops(opened),
              ::testing::ElementsAre(Op{OpKind::Focus, std::string(BOX_ID)},
                                     Op{OpKind::SelectAll, std::string(BOX_ID)}));

  // RANDOM's box is open, so the first click switches to GENERAL and the second, now for the same
  // channel, closes it.
  send(AppMsg::RenameChannelClicked{GENERAL});
  EXPECT_EQ(box()->text, "general");
  send(AppMsg::RenameChannelClicked{GENERAL});
  EXPECT_FALSE(box());
}

TEST_F(ChannelBoxTest, SubmitRefusesClosesOrSends) {
  // Submitting or typing with no box does nothing.
  EXPECT_TRUE(send(AppMsg::ChannelNameSubmitted{}).empty());
  send(AppMsg::ChannelNameEdited{{"x"}});
  EXPECT_FALSE(box());

  send(AppMsg::NewChannelClicked{ChannelKind::Text});
  // The tab sits between two letters, so trimming does not remove it and the name is refused
  // without a job.
  send(AppMsg::ChannelNameEdited{{"a\tb"}});
  EXPECT_EQ(blocking_jobs(send(AppMsg::ChannelNameSubmitted{})), 0u);
  ASSERT_TRUE(box());
  EXPECT_EQ(box()->error, "That name has characters a channel name cannot have.");
  // Typing clears the old error even though the new text is too long as well; the length is only
  // judged at the next submit.
  send(AppMsg::ChannelNameEdited{{std::string(33, 'n')}});
  EXPECT_EQ(box()->error, std::nullopt);
  send(AppMsg::ChannelNameSubmitted{});
  EXPECT_EQ(box()->error, "Names can be at most 32 characters.");

  // A rename to the same name closes the box without a request.
  send(AppMsg::RenameChannelClicked{GENERAL});
  // The box opened with "general" already in it, and nothing was typed since.
  const Task same = send(AppMsg::ChannelNameSubmitted{});
  EXPECT_EQ(blocking_jobs(same), 0u);
  EXPECT_FALSE(box());

  // A request: typing and submitting again change nothing while it runs.
  submit(AppMsg::NewChannelClicked{ChannelKind::Voice}, "  radio ");
  // The box keeps the text with its spaces while saving; trimming affects only the name that is
  // sent.
  send(AppMsg::ChannelNameEdited{{"other"}});
  EXPECT_EQ(box()->text, "  radio ");
  EXPECT_EQ(blocking_jobs(send(AppMsg::ChannelNameSubmitted{})), 0u);
}

TEST_F(ChannelBoxTest, TheSaveJobAnswersWithTheBoxIdentity) {
  send(AppMsg::NewChannelClicked{ChannelKind::Voice});
  send(AppMsg::ChannelNameEdited{{"radio"}});
  // Nothing listens on the session's server: the answer is the unreachable text.
  const std::vector<AppMsg> answers = run_jobs(send(AppMsg::ChannelNameSubmitted{}));
  // The job really runs here, unlike in the tests that use `submit`.
  ASSERT_EQ(answers.size(), 1u);
  // The answer names the kind of box that asked, which is what lets the app match it to the open
  // box later.
  const auto* saved = answers[0].get_if<AppMsg::ChannelSaved>();
  ASSERT_NE(saved, nullptr);
  const auto* target = std::get_if<AppMsg::ChannelSaved::New>(&saved->target);
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->kind, ChannelKind::Voice);
  ASSERT_FALSE(saved->result.has_value());
  EXPECT_THAT(saved->result.error(), ::testing::StartsWith("Cannot reach the server: "));

  // The box is still busy and its mode matches the answer, so the failure lands in it: it stays
  // open with the error, can be submitted again, and gets the focus back.
  const Task failed = send(answers[0]);
  ASSERT_TRUE(box());
  EXPECT_FALSE(box()->busy);
  EXPECT_THAT(box()->error,
              ::testing::Optional(::testing::StartsWith("Cannot reach the server: ")));
  EXPECT_THAT(widget_ops(failed), ::testing::ElementsAre(Op{OpKind::Focus, std::string(BOX_ID)}));
}

TEST_F(ChannelBoxTest, ASavedTextChannelOpens) {
  // The notice and the settings page are planted so that opening the new channel has something to
  // clear and a page to leave.
  session()->chat.composer_notice = "Offline: message not sent.";
  session()->page = Page::Settings;
  test_support::LogCapture logs;
  submit(AppMsg::NewChannelClicked{ChannelKind::Text}, "memes");

  const Task opened = send(saved_new(ChannelKind::Text, {NEW_ID, "memes", ChannelKind::Text, 3}));
  EXPECT_FALSE(box());
  EXPECT_EQ(session()->chat.composer_notice, std::nullopt);
  EXPECT_EQ(session()->page, Page::Chat);
  // Only a saved text channel is selected; the voice case in the next test leaves the selection
  // alone.
  EXPECT_EQ(session()->directory.current_channel, NEW_ID);
  ASSERT_NE(session()->directory.find_channel(NEW_ID), nullptr);
  // Opened as any channel is: its first history page is asked for.
  ASSERT_NE(session()->directory.channel_store(NEW_ID), nullptr);
  EXPECT_TRUE(session()->directory.channel_store(NEW_ID)->fetching);
  // A lower bound, as opening a channel may queue more than the history request.
  EXPECT_GE(blocking_jobs(opened), 1u);
  EXPECT_EQ(logs.count("channel saved"), 1u);
}

TEST_F(ChannelBoxTest, ASavedVoiceChannelOrRenameKeepsTheChat) {
  // Taken from the session instead of assumed, so the test does not depend on which channel is
  // selected at the start.
  const auto before = session()->directory.current_channel;
  submit(AppMsg::NewChannelClicked{ChannelKind::Voice}, "radio");
  EXPECT_TRUE(
      send(saved_new(ChannelKind::Voice, {NEW_ID, "radio", ChannelKind::Voice, 3})).empty());
  EXPECT_FALSE(box());
  EXPECT_EQ(session()->directory.current_channel, before);
  ASSERT_NE(session()->directory.find_channel(NEW_ID), nullptr);

  // "Random" differs from "random" only in case. It is still sent, because the clash check skips
  // the channel being renamed.
  submit(AppMsg::RenameChannelClicked{RANDOM}, "Random");
  EXPECT_TRUE(send(AppMsg::ChannelSaved{AppMsg::ChannelSaved::Rename{RANDOM},
                                        Channel{RANDOM, "Random", ChannelKind::Text, 2}})
                  .empty());
  EXPECT_FALSE(box());
  EXPECT_EQ(session()->directory.find_channel(RANDOM)->name, "Random");
  EXPECT_EQ(session()->directory.current_channel, before);
}

TEST_F(ChannelBoxTest, AnAnswerForAnotherBoxOnlyUpdatesTheList) {
  test_support::LogCapture logs;
  // The box that asked was replaced by a rename box.
  submit(AppMsg::NewChannelClicked{ChannelKind::Text}, "memes");
  // The create request is still running when this replaces its box. Its answer then adds the
  // channel to the directory, but neither opens it nor touches the rename box.
  send(AppMsg::RenameChannelClicked{GENERAL});
  EXPECT_TRUE(send(saved_new(ChannelKind::Text, {NEW_ID, "memes", ChannelKind::Text, 3})).empty());
  ASSERT_TRUE(box());
  EXPECT_EQ(box()->mode, ChannelEditor::Mode(ChannelEditor::Rename{GENERAL}));
  EXPECT_NE(session()->directory.current_channel, NEW_ID);
  EXPECT_NE(session()->directory.find_channel(NEW_ID), nullptr);

  // An open box of the same kind that is not saving did not ask.
  send(AppMsg::NewChannelClicked{ChannelKind::Voice});
  // The Voice box matches the answer's kind, but it was never submitted and is not busy. The
  // failure is logged and otherwise ignored.
  send(AppMsg::ChannelNameEdited{{"radio"}});
  EXPECT_TRUE(send(AppMsg::ChannelSaved{AppMsg::ChannelSaved::New{ChannelKind::Voice},
                                        std::unexpected("That channel is gone.")})
                  .empty());
  EXPECT_EQ(box()->error, std::nullopt);
  EXPECT_EQ(box()->text, "radio");
  EXPECT_EQ(logs.count("channel not saved"), 1u);

  // Rename answers match by channel.
  submit(AppMsg::RenameChannelClicked{RANDOM}, "dice");
  // The busy box belongs to RANDOM and the answer to GENERAL, so the box goes on waiting for its
  // own answer.
  send(AppMsg::ChannelSaved{AppMsg::ChannelSaved::Rename{GENERAL},
                            std::unexpected("That channel is gone.")});
  EXPECT_TRUE(box()->busy);
  EXPECT_EQ(box()->error, std::nullopt);

  // Closed boxes: a failure changes nothing.
  send(AppMsg::ChannelBoxClosed{});
  // This answer does match the request made above, but its box is closed, so there is nowhere to
  // show the error.
  send(AppMsg::ChannelSaved{AppMsg::ChannelSaved::Rename{RANDOM},
                            std::unexpected("That channel is gone.")});
  EXPECT_FALSE(box());
  // "dice" was never confirmed, so the directory still has the old name.
  EXPECT_EQ(session()->directory.find_channel(RANDOM)->name, "random");
}

}  // namespace channel_box_test
}  // namespace
}  // namespace zarnu::app
