// The profile page against the loopback server: the status saved keeps the avatar, an
// uploaded avatar becomes the profile's, and a server that drops accents is named.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <platform/fake_credentials.hpp>

#include "app/app.hpp"
#include "app/report_task.hpp"
#include "logring/pending_reports.hpp"
#include "support/app_tasks.hpp"
#include "support/fake_server.hpp"

namespace zarnu::app {
namespace {
namespace profile_server_test {

using test_tasks::settle;

using namespace std::chrono_literals;

// Each test gets its own folder and fake server, and starts logged in with the profile page open.
// The order of the fields matters: members are destroyed in reverse, so app_ would go before
// store_, whose address it was given, and before the server it talks to.
class ProfileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep parallel runs, and the tests of one process,
    // out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("zarnu-profile-server-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "zarnu");
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    // The stream is a temporary that ends with this statement, so the file is flushed and closed
    // before App::create runs below.
    std::ofstream(dir_ / "zarnu" / "config.json")
        << R"({"server": ")" << server_.base_url()
        << R"(", "username": "demo", "last_seen_version": "0.108.0"})";
    Services services;
    services.store = &store_;
    app_.emplace(App::create(std::move(services)).first);
    app_->update_with(AppMsg::LoginPasswordEdited{{"demo"}});
    settle(*app_, app_->update_with(AppMsg::LoginSubmitted{}));
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use s() and me()
    // without checking for a null session.
    ASSERT_NE(app_->session(), nullptr);
    settle(*app_, app_->update_with(AppMsg::OpenProfile{me()}));
  }
  void TearDown() override {
    // The app goes first, while the folder its settings live in still exists.
    app_.reset();
    std::filesystem::remove_all(dir_);
  }

  Session& s() { return *app_->session(); }
  UserId me() { return app_->session()->directory.me.id; }
  // Looked up again on each call, so an expectation after run() reads the record as the last
  // update left it. The result is a pointer, which the first test checks for null before reading
  // through it.
  const net::proto::Profile* own() { return s().directory.profile_of(me()); }
  // Sends one message and settles the task it returns, so the next line of a test already sees
  // what the server's answer changed.
  void run(AppMsg msg) { settle(*app_, app_->update_with(std::move(msg))); }

  net::testing::FakeServer server_;
  std::filesystem::path dir_;
  platform::credentials::FakeStore store_;
  std::optional<App> app_;
};

TEST_F(ProfileServerTest, TheStatusAndAnUploadedAvatarSaveAndKeepEachOther) {
  run(AppMsg::AvatarPrepared{std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}});
  ASSERT_NE(own(), nullptr);
  ASSERT_TRUE(own()->avatar.has_value());
  // A copy, not a reference: the saves below may replace the profile that own() points to, and the
  // old value is needed for the comparison.
  const std::string avatar = *own()->avatar;
  EXPECT_EQ(s().profile.profile_notice, "Saved.");
  EXPECT_FALSE(s().profile.profile_saving);

  run(AppMsg::StatusEdited{{"in the lab"}});
  run(AppMsg::StatusSaved{});
  EXPECT_EQ(own()->status, "in the lab");
  EXPECT_EQ(own()->avatar, avatar);

  // Removing the avatar is a save too, so it must carry the status along just as the status save
  // carried the avatar.
  run(AppMsg::AvatarRemoved{});
  EXPECT_FALSE(own()->avatar.has_value());
  EXPECT_EQ(own()->status, "in the lab");
}

// Each save sends the whole profile: a status or a new avatar keeps the accent picked before.
TEST_F(ProfileServerTest, LaterSavesKeepTheAccent) {
  run(AppMsg::AccentPicked{{"#ff8800"}});
  ASSERT_EQ(own()->accent, "#ff8800");
  run(AppMsg::StatusEdited{{"afk"}});
  run(AppMsg::StatusSaved{});
  EXPECT_EQ(own()->status, "afk");
  EXPECT_EQ(own()->accent, "#ff8800");
  run(AppMsg::AvatarPrepared{
      std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}});
  EXPECT_EQ(own()->accent, "#ff8800");
  run(AppMsg::AvatarRemoved{});
  EXPECT_EQ(own()->accent, "#ff8800");
  EXPECT_EQ(s().profile.profile_notice, "Saved.");
}

TEST_F(ProfileServerTest, AnAccentTheServerDropsIsNamed) {
  // The first pick meets a server that keeps accents and gives the plain notice. Only the scripted
  // answer below makes the difference.
  run(AppMsg::AccentPicked{{"#ff8800"}});
  EXPECT_EQ(own()->accent, "#ff8800");
  EXPECT_EQ(s().profile.profile_notice, "Saved.");

  // A 200 answer whose body has no accent. The save itself counts as done, so the notice keeps
  // "Saved." and adds the hint about accents.
  server_.script(R"({"route": "PUT /profile", "status": 200,
                     "body": {"user": )" + std::to_string(me().value) +
                 R"(, "avatar": null, "status": ""}})");
  run(AppMsg::AccentPicked{{"#00aaff"}});
  EXPECT_EQ(s().profile.profile_notice, "Saved. Accent colours need the updated server.");
}

TEST_F(ProfileServerTest, AFailedSaveShowsItsReasonAndEndsTheSaving) {
  server_.script(R"({"route": "PUT /profile", "status": 500,
                     "body": {"error": "internal", "message": "disk full"}})");
  run(AppMsg::StatusSaved{});
  // The flag has to drop on failure as well as on success, or the page would go on showing a save
  // in progress.
  EXPECT_FALSE(s().profile.profile_saving);
  ASSERT_TRUE(s().profile.profile_notice.has_value());
  EXPECT_NE(*s().profile.profile_notice, "Saved.");
  // The message carries an error in place of the picture bytes. There is nothing to upload, and
  // the error text becomes the notice word for word.
  run(AppMsg::AvatarPrepared{std::unexpected(std::string("That picture is too large."))});
  EXPECT_EQ(s().profile.profile_notice, "That picture is too large.");
}

}  // namespace profile_server_test
}  // namespace
}  // namespace zarnu::app

namespace zarnu::app {
namespace {
namespace profile_server_test {

// Three reports kept from an earlier run; the server refuses the second once.
TEST_F(ProfileServerTest, KeptReportsGoOutOneAtATimeAndAFailureKeepsTheRest) {
  const auto folder = dir_ / "reports";
  std::filesystem::create_directories(folder);
  logring::register_reports_dir(folder);
  // The folder is read back instead of taken from the line above, because it can be one that
  // another test of this process registered first.
  const auto reports = *logring::reports_dir();
  // A folder registered by an earlier test of this process may be gone with its fixture.
  std::filesystem::create_directories(reports);
  // Reports left behind in a shared folder would change the counts below.
  for (const auto& p : std::filesystem::directory_iterator(reports)) std::filesystem::remove(p);
  for (int i = 1; i <= 3; ++i) {
    net::api::NewReport r;
    r.context = "crash " + std::to_string(i);
    r.message = "boom";
    // The last argument differs for each report, 1001 to 1003, and the counts below rely on three
    // separate files.
    ASSERT_TRUE(logring::save_pending_report(reports, server_.base_url(), r, 1000 + i));
  }
  // "skip" lets one request through, so the 500 meets the second report. The first run sends
  // report 1, fails on 2 and stops before 3: one sent, two files left. The second run finds the
  // server willing again and sends both.
  server_.script(R"({"route": "POST /reports", "status": 500, "skip": 1,
                     "body": {"error": "internal", "message": "try later"}})");
  EXPECT_EQ(kept_reports_task(reports, server_.base_url(), s().api, s().token),
            (ReportOutcome{ReportOutcome::Sent{1}}));
  EXPECT_EQ(logring::list_pending_reports(reports).size(), 2u);  // the failed one and the next
  EXPECT_EQ(kept_reports_task(reports, server_.base_url(), s().api, s().token),
            (ReportOutcome{ReportOutcome::Sent{2}}));
  EXPECT_TRUE(logring::list_pending_reports(reports).empty());

  // A server without reports: "unsupported" keeps the file.
  net::api::NewReport r;
  r.context = "crash 4";
  ASSERT_TRUE(logring::save_pending_report(reports, server_.base_url(), r, 2000));
  // A 404 ends differently from the 500 above: the outcome is Unsupported, not a count of reports
  // sent.
  server_.script(R"({"route": "POST /reports", "status": 404, "body_text": "no"})");
  EXPECT_EQ(kept_reports_task(reports, server_.base_url(), s().api, s().token),
            (ReportOutcome{ReportOutcome::Unsupported{}}));
  EXPECT_EQ(logring::list_pending_reports(reports).size(), 1u);
}

}  // namespace profile_server_test
}  // namespace
}  // namespace zarnu::app

namespace zarnu::app {
namespace {
namespace profile_server_test {

TEST_F(ProfileServerTest, FeedbackListsFilesAndVotesOnceAtATime) {
  run(AppMsg::OpenFeedback{});
  FeedbackState& f = s().feedback;
  EXPECT_EQ(s().page, Page::Feedback);
  EXPECT_TRUE(f.loaded);
  // Counted relative to what the server already lists, so the test does not depend on its starting
  // entries.
  const std::size_t before = f.items.size();

  run(AppMsg::FeedbackKindPicked{1});
  // The spaces around the title are trimmed before it is filed, and the search below looks for the
  // trimmed form.
  run(AppMsg::FeedbackTitleEdited{{"  Dark mode for the viewer  "}});
  run(AppMsg::FeedbackSubmitted{});
  EXPECT_EQ(f.notice, "Idea filed. Thank you!");
  EXPECT_TRUE(f.title.empty());
  ASSERT_EQ(f.items.size(), before + 1);
  const net::api::Feedback* filed = nullptr;
  for (const auto& item : f.items)
    if (item.title == "Dark mode for the viewer") filed = &item;
  ASSERT_NE(filed, nullptr);

  // The id and the votes are copied out because filed points into f.items, which the vote may
  // rebuild.
  const std::int64_t id = filed->id;
  const std::uint32_t votes = filed->votes;
  run(AppMsg::FeedbackVote{id});
  EXPECT_FALSE(f.vote_in_flight);
  // Only a change of the count is checked, not its direction, since that depends on whether the
  // user's vote was already on the entry.
  for (const auto& item : f.items)
    if (item.id == id) EXPECT_NE(item.votes, votes);

  // Two characters are one short of the minimum. The form's own message appears, and no sending is
  // left open.
  run(AppMsg::FeedbackTitleEdited{{"no"}});
  run(AppMsg::FeedbackSubmitted{});
  EXPECT_EQ(f.notice, "Give it a title (at least 3 characters).");
  EXPECT_FALSE(f.sending);
}

}  // namespace profile_server_test
}  // namespace
}  // namespace zarnu::app
