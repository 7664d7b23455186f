// The channel-name box against the loopback server: a text channel created and opened, then
// renamed; servers without the channel endpoints (404, 405) and a channel deleted meanwhile
// answer with their texts inside the box.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <platform/fake_credentials.hpp>

#include "app/app.hpp"
#include "support/fake_server.hpp"

namespace zarnu::app {
namespace {
namespace channel_server_test {

using namespace std::chrono_literals;

// One text for both statuses: the tests expect it for a 404 on create and for a 405 on rename.
constexpr std::string_view NEEDS_UPDATE =
    "The server needs an update before channels can be added or renamed.";

// Runs the task's blocking jobs and hands their messages back to the app; the tasks these
// answers give are returned, in order.
std::vector<Task> run_jobs(App& app, const Task& task) {
  // Goes one level deep only: jobs inside the returned tasks are not run, so follow-up work such
  // as loading history stays pending unless a test passes those tasks in again.
  std::vector<Task> out;
  for (const auto& item : task.items()) {
    const auto* job = std::get_if<std::shared_ptr<toolkit::core::BlockingJob>>(&item);
    if (job == nullptr) continue;
    // Runs on the test's own thread, so the request is finished when this returns.
    toolkit::core::MsgPtr msg = (*job)->run();
    // A null message or one of another type adds nothing to the result, so the count that `save`
    // checks also proves that an `AppMsg` came back.
    if (const auto* value = dynamic_cast<const toolkit::core::MsgValue<AppMsg>*>(msg.get()))
      out.push_back(app.update_with(value->value()));
  }
  return out;
}

// Logs a real `App` in to a server on the loopback interface, so requests, answers and their
// handling all run for real. `save` does a full round of the box; the tests then compare the app's
// state with what the server recorded, or script a failing route first.
class ChannelServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zarnu-channel-server-" + std::to_string(::getpid()));
    // The path has only the process id, not the test name, so tests in one process share it. Each
    // one starts by clearing what came before.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "zarnu");
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    ::unsetenv("APPDATA");
    // `server_` is a member, so it already exists here and its address can go into the config.
    std::ofstream(dir_ / "zarnu" / "config.json")
        << R"({"server": ")" << server_.base_url()
        << R"(", "username": "demo", "last_seen_version": "0.108.0"})";

    Services s;
    s.store = &store_;
    s.now = [] { return Instant{} + 1h; };
    app_.emplace(App::create(std::move(s)).first);
    app_->update_with(AppMsg::LoginPasswordEdited{{"demo"}});
    // The login request runs here and its answer is handed to the app, which creates the session.
    // The username comes from the config; only the password was typed.
    run_jobs(*app_, app_->update_with(AppMsg::LoginSubmitted{}));
    ASSERT_NE(app_->session(), nullptr);
  }
  void TearDown() override {
    // The app is gone before the directory is removed, and before the members `server_` and
    // `store_` are destroyed.
    app_.reset();
    std::filesystem::remove_all(dir_);
  }

  Session& session() { return *app_->session(); }

  // Opens the box with `open`, types `name` and submits; the save runs to its answer.
  void save(AppMsg open, std::string name) {
    // A refused or unchanged name gives no job, so the assertion at the end fails for it. When
    // this returns, the app has already handled the answer and the tests can check the box at
    // once.
    app_->update_with(std::move(open));
    app_->update_with(AppMsg::ChannelNameEdited{{std::move(name)}});
    const Task request = app_->update_with(AppMsg::ChannelNameSubmitted{});
    ASSERT_EQ(run_jobs(*app_, request).size(), 1u);
  }

  // The newest recorded request with this method, or null. It searches the copy made by
  // `load_requests`, so call that first; the pointer is stale after the next load.
  const net::testing::RecordedRequest* last_request(std::string_view method) const {
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it)
      if (it->method == method) return &*it;
    return nullptr;
  }
  void load_requests() { requests_ = server_.requests(); }

  net::testing::FakeServer server_;
  std::filesystem::path dir_;
  platform::credentials::FakeStore store_;
  std::optional<App> app_;
  std::vector<net::testing::RecordedRequest> requests_;
};

TEST_F(ChannelServerTest, CreateOpensTheChannelAndRenameUpdatesIt) {
  // The spaces are typed on purpose: the recorded body below must hold the trimmed name.
  save(AppMsg::NewChannelClicked{ChannelKind::Text}, "  memes ");
  EXPECT_FALSE(session().channels.channel_box);
  const Channel* created = session().directory.selected_channel();
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->name, "memes");
  EXPECT_EQ(created->kind, ChannelKind::Text);
  // Copied out, so that nothing below relies on the `created` pointer once the rename has changed
  // the directory.
  const ChannelId id = created->id;

  load_requests();
  const auto* post = last_request("POST");
  ASSERT_NE(post, nullptr);
  EXPECT_EQ(post->path, "/channels");
  EXPECT_EQ(post->body, R"({"name":"memes","kind":"text"})");
  EXPECT_THAT(post->header("authorization"), ::testing::Optional(::testing::StartsWith("Bearer ")));

  // Only the case changes, which still counts as a new name and is sent.
  save(AppMsg::RenameChannelClicked{id}, "Memes");
  EXPECT_FALSE(session().channels.channel_box);
  ASSERT_NE(session().directory.find_channel(id), nullptr);
  EXPECT_EQ(session().directory.find_channel(id)->name, "Memes");
  load_requests();
  const auto* patch = last_request("PATCH");
  ASSERT_NE(patch, nullptr);
  EXPECT_EQ(patch->path, "/channels/" + std::to_string(id.value));
  // A rename sends the name alone; the kind is not part of the request.
  EXPECT_EQ(patch->body, R"({"name":"Memes"})");
}

TEST_F(ChannelServerTest, ServersWithoutTheEndpointsAskForAnUpdate) {
  // A plain 404 without an error body, which the app takes as a missing endpoint. The last test
  // sends a 404 with a body and expects another text.
  server_.script(R"({"route": "POST /channels", "status": 404})");
  save(AppMsg::NewChannelClicked{ChannelKind::Voice}, "radio");
  ASSERT_TRUE(session().channels.channel_box);
  EXPECT_EQ(session().channels.channel_box->error, NEEDS_UPDATE);
  EXPECT_FALSE(session().channels.channel_box->busy);
  // Emptied directly instead of through a message, so the second half starts without a box.
  session().channels.channel_box.reset();

  save(AppMsg::NewChannelClicked{ChannelKind::Text}, "memes");
  ASSERT_FALSE(session().channels.channel_box);
  const ChannelId id = session().directory.selected_channel()->id;
  // The route contains the id the server gave out, so it can only be scripted after the channel
  // exists. With id 7 it would read "PATCH /channels/7".
  server_.script(R"({"route": "PATCH /channels/)" + std::to_string(id.value) +
                 R"(", "status": 405, "body_text": "Method Not Allowed"})");
  save(AppMsg::RenameChannelClicked{id}, "dank");
  ASSERT_TRUE(session().channels.channel_box);
  EXPECT_EQ(session().channels.channel_box->error, NEEDS_UPDATE);
  // The failed rename leaves the directory's name as it was.
  EXPECT_EQ(session().directory.find_channel(id)->name, "memes");
}

TEST_F(ChannelServerTest, TheServersOwnNotFoundSaysTheChannelIsGone) {
  save(AppMsg::NewChannelClicked{ChannelKind::Text}, "memes");
  const ChannelId id = session().directory.selected_channel()->id;
  // The same status as for a missing endpoint, but the body carries the server's own "not_found"
  // error. That body is what separates a deleted channel from a server that needs an update.
  server_.script(
      R"({"route": "PATCH /channels/)" + std::to_string(id.value) +
      R"(", "status": 404, "body": {"error": "not_found", "message": "no such channel"}})");
  save(AppMsg::RenameChannelClicked{id}, "dank");
  ASSERT_TRUE(session().channels.channel_box);
  EXPECT_EQ(session().channels.channel_box->error, "That channel is gone.");
}

}  // namespace channel_server_test
}  // namespace
}  // namespace zarnu::app
