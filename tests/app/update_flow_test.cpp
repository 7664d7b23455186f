// The self-update as the main window runs it: checks by timer and by hand, the offer, the
// download's events, and the hand-over before the swap, on a copy of the update probe.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>

#include "net/ws.hpp"
#include "support/app_fixture.hpp"
#include "support/app_tasks.hpp"
#include "support/fake_server.hpp"
#include "support/log_capture.hpp"
#include "support/update_files.hpp"

namespace zarnu::app {
namespace {
namespace update_flow_test {

namespace fs = std::filesystem;
using test_support::LogCapture;
using update::DownloadEvent;
using update_files::read_all;
using update_files::write_all;
using Check = std::expected<std::optional<update::Manifest>, std::string>;

update::Manifest offer(std::string version = "0.109.0") {
  return {.version = std::move(version), .url = "https://h/dl/zarnu-client", .size = 40};
}

// A window whose running executable is a copy of the probe in its own folder, with an
// update staged beside it.
class UpdateFlow : public test_app::AppFixture {
 protected:
  void customize(Services& s) override {
    fs::create_directories(dir_ / "bin");
    exe_ = dir_ / "bin" / "zarnu-client";
    staged_ = dir_ / "bin" / "zarnu-client.update";
    fs::copy_file(ZARNU_UPDATE_PROBE, exe_);
    new_bytes_ = read_all(exe_) + "\nthe new version\n";
    write_all(staged_, new_bytes_, fs::perms(0755));
    s.update_options.executable = exe_;
    s.update_options.arguments = std::vector<std::string>{};
    s.update_options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    s.update_options.end_process = [this](pid_t child) { successors_.push_back(child); };
  }
  void TearDown() override {
    for (pid_t child : successors_) ::waitpid(child, nullptr, 0);
    AppFixture::TearDown();
  }

  Task send(AppMsg msg) { return app_->update_with(std::move(msg)); }
  Task checked(Check result) { return send(AppMsg::UpdateChecked{std::move(result)}); }
  Task event(DownloadEvent::Progress p) { return send(AppMsg::UpdateProgress{{p}}); }
  Task staged() { return send(AppMsg::UpdateProgress{{DownloadEvent::Staged{staged_}}}); }
  UpdateState& state() { return app_->update; }
  template <class S>
  bool is() {
    return std::holds_alternative<S>(state().value);
  }
  bool swapped() { return read_all(exe_) == new_bytes_; }

  fs::path exe_, staged_;
  std::string new_bytes_;
  std::vector<pid_t> successors_;
};

TEST_F(UpdateFlow, ChecksByTimerAndByHand) {
  LogCapture log;
  // A failed timer check changes nothing and is logged at DEBUG only.
  EXPECT_EQ(test_tasks::blocking_jobs(send(AppMsg::UpdateCheckTick{})), 1u);
  EXPECT_TRUE(is<UpdateState::Idle>());
  checked(std::unexpected(std::string("timed out")));
  EXPECT_TRUE(is<UpdateState::Idle>());
  EXPECT_TRUE(log.contains("DEBUG zarnu_client::app: update check failed error=timed out manual=false"));

  // By hand: Checking, and its failure shows.
  send(AppMsg::CheckForUpdates{});
  EXPECT_TRUE(is<UpdateState::Checking>());
  EXPECT_EQ(test_tasks::blocking_jobs(send(AppMsg::CheckForUpdates{})), 0u);  // one at a time
  checked(std::unexpected(std::string("timed out")));
  ASSERT_TRUE(is<UpdateState::CheckFailed>());

  // An offer; a timer check keeps the banner and runs; a newer version replaces it.
  checked(std::optional(offer()));
  ASSERT_TRUE(is<UpdateState::Available>());
  EXPECT_TRUE(log.contains("update available available=0.109.0 current=0.108.0"));
  EXPECT_EQ(test_tasks::blocking_jobs(send(AppMsg::CheckForUpdates{})), 1u);
  EXPECT_TRUE(is<UpdateState::Available>());
  checked(std::unexpected(std::string("timed out")));
  EXPECT_TRUE(is<UpdateState::Available>());
  checked(std::optional(offer("0.110.0")));
  EXPECT_EQ(std::get<UpdateState::Available>(state().value).manifest.version, "0.110.0");

  // "Later", then the same version again stays hidden; nothing newer clears it.
  send(AppMsg::UpdateDismissed{});
  checked(std::optional(offer("0.110.0")));
  EXPECT_TRUE(is<UpdateState::Dismissed>());
  checked(std::optional<update::Manifest>());
  EXPECT_TRUE(is<UpdateState::UpToDate>());
  checked(std::optional(offer("0.110.0")));
  EXPECT_TRUE(is<UpdateState::Available>());
}

TEST_F(UpdateFlow, TheDownloadRunsOnceAndItsFailureOffersRetry) {
  checked(std::optional(offer()));
  send(AppMsg::DownloadUpdate{});
  ASSERT_TRUE(is<UpdateState::Downloading>());
  EXPECT_EQ(state().download_total, 40u);
  send(AppMsg::DownloadUpdate{});  // a second press finds the download running
  event({10, 0});
  EXPECT_EQ(std::get<UpdateState::Downloading>(state().value).received, 10u);
  EXPECT_EQ(state().download_total, 40u);
  event({20, 64});
  EXPECT_EQ(state().download_total, 64u);
  // Checks neither start nor change anything meanwhile.
  EXPECT_EQ(test_tasks::blocking_jobs(send(AppMsg::CheckForUpdates{})), 0u);
  checked(std::optional<update::Manifest>());
  checked(std::optional(offer("0.111.0")));
  ASSERT_TRUE(is<UpdateState::Downloading>());

  send(AppMsg::UpdateProgress{{DownloadEvent::Failed{"checksum mismatch"}}});
  ASSERT_TRUE(is<UpdateState::Failed>());
  EXPECT_EQ(std::get<UpdateState::Failed>(state().value).error, "checksum mismatch");
  event({30, 0});  // late events of the failed download are dropped
  EXPECT_TRUE(is<UpdateState::Failed>());
  send(AppMsg::DownloadUpdate{});  // Retry
  EXPECT_EQ(std::get<UpdateState::Downloading>(state().value).manifest, offer());
}

TEST_F(UpdateFlow, TheSwapWaitsForTheLinkToCloseOrTheTimerOnce) {
  LogCapture log;
  auto queue = std::make_shared<net::ws::OutgoingQueue>(4);
  session().link_sender.emplace(queue);
  checked(std::optional(offer()));
  send(AppMsg::DownloadUpdate{});
  const Task wait = staged();
  EXPECT_EQ(test_tasks::blocking_jobs(wait), 1u);  // the 1.5 s timer
  EXPECT_FALSE(session().link_sender);             // the link's queue is closing
  EXPECT_FALSE(swapped());

  send(AppMsg::Link{net::ws::LinkEvent{net::ws::LinkEvent::Disconnected{"closed", {}}}});
  EXPECT_TRUE(swapped());
  ASSERT_EQ(successors_.size(), 1u);
  send(AppMsg::HandOverTimeout{});
  EXPECT_EQ(successors_.size(), 1u);
  EXPECT_EQ(log.count("update hand-over finished why=socket closed"), 1u);
  EXPECT_EQ(log.count("update hand-over finished"), 1u);
}

TEST_F(UpdateFlow, WithoutALinkOrSessionTheSwapRunsAtOnce) {
  for (const bool logged_in : {true, false}) {
    SCOPED_TRACE(logged_in);
    write_all(exe_, "old", fs::perms(0755));
    write_all(staged_, new_bytes_, fs::perms(0755));
    if (!logged_in) send(AppMsg::LogOut{});
    state().value = UpdateState::Downloading{offer(), 0};
    EXPECT_EQ(test_tasks::blocking_jobs(staged()), 0u);
    EXPECT_TRUE(swapped());
  }
  EXPECT_EQ(successors_.size(), 2u);
}

TEST_F(UpdateFlow, ARefusedSwapShowsItsErrorAndOffersRetry) {
  LogCapture log;
  fs::create_directory(dir_ / "bin" / "zarnu-client.old");
  write_all(dir_ / "bin" / "zarnu-client.old" / "keep", "x");
  checked(std::optional(offer()));
  send(AppMsg::DownloadUpdate{});
  staged();
  ASSERT_TRUE(is<UpdateState::Failed>());
  EXPECT_EQ(std::get<UpdateState::Failed>(state().value).error,
            "cannot move the running exe aside: Is a directory");
  EXPECT_TRUE(log.contains("ERROR zarnu_client::app: update could not be applied"));
  EXPECT_FALSE(swapped());
  EXPECT_TRUE(successors_.empty());
}

// Against a TLS server: the check offers 0.109.0, the landed download stages it, and the
// swap replaces the copy of the probe.
class UpdateFromServer : public UpdateFlow {
 protected:
  void customize(Services& s) override {
    UpdateFlow::customize(s);
    s.update_options.roots_pem = server_.ca_pem();
  }
  net::testing::FakeServer server_{true};
};

TEST_F(UpdateFromServer, OfferDownloadAndSwap) {
  const std::string body = new_bytes_;
  update_files::put_dl(server_, "zarnu-client", body);
  update_files::put_dl(server_, "version.json",
                       R"({"version":"0.109.0","url":")" + server_.base_url() +
                           R"(/dl/zarnu-client","sha256":")" + update_files::sha256_hex(body) +
                           R"(","notes":["faster joins"]})");
  fs::remove(staged_);
  session().server_url = server_.base_url();

  test_tasks::settle(*app_, send(AppMsg::CheckForUpdates{}));
  ASSERT_TRUE(is<UpdateState::Available>()) << state().value.index();
  send(AppMsg::DownloadUpdate{});
  ASSERT_TRUE(is<UpdateState::Downloading>());

  // What the download source does: the landed download, its events handed to the window.
  update::DownloadQueue events(update::EVENT_QUEUE_CAPACITY);
  const update::Manifest manifest = std::get<UpdateState::Downloading>(state().value).manifest;
  std::thread worker(
      [&] { update::download_and_stage(manifest, events, app_->services.update_options); });
  while (auto e = update::next_event(events)) send(AppMsg::UpdateProgress{std::move(*e)});
  worker.join();

  EXPECT_TRUE(swapped());
  EXPECT_EQ(successors_.size(), 1u);
}

}  // namespace update_flow_test
}  // namespace
}  // namespace zarnu::app
