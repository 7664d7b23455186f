// A viewer's loss report against the loopback server: the viewer's "report" line becomes one
// "viewer" report with the viewer's text.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <platform/fake_credentials.hpp>

#include "app/app.hpp"
#include "support/app_tasks.hpp"
#include "support/fake_server.hpp"

namespace zarnu::app {
namespace {
namespace viewer_report_server_test {

using test_tasks::run_jobs;
using namespace std::chrono_literals;

// Logs in to a loopback server with a configuration of its own. The process id in the folder name
// keeps test processes that run side by side apart, and the server exists before SetUp because its
// address goes into the configuration.
class ViewerReportServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zarnu-viewer-report-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "zarnu");
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    ::unsetenv("APPDATA");
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // test body creates the app.
    std::ofstream(dir_ / "zarnu" / "config.json")
        << R"({"server": ")" << server_.base_url()
        << R"(", "username": "demo", "last_seen_version": "0.108.0"})";
    logring::set_reports_enabled(true);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  net::testing::FakeServer server_;
  std::filesystem::path dir_;
  platform::credentials::FakeStore store_;
  Instant now_ = Instant{} + 1h;
};

TEST_F(ViewerReportServer, AViewersReportLineIsOneViewerReport) {
  Services services;
  services.store = &store_;
  services.now = [this] { return now_; };
  App app = App::create(std::move(services)).first;
  app.update_with(AppMsg::LoginPasswordEdited{{"demo"}});
  // The login's answers are fed back by hand; the session checked below depends on them.
  for (AppMsg& answer : run_jobs(app.update_with(AppMsg::LoginSubmitted{})))
    app.update_with(std::move(answer));
  ASSERT_NE(app.session(), nullptr);

  const std::string text =
      "viewer loss: watching bo · H.264 1280×720 · 4000 kbps · delay 80 ms · direct udp\n"
      "episode: 25 s, 20 bad (longest run 20)";
  // The update only returns the work; the report is posted once run_jobs carries the task out.
  const Task task = app.update_with(
      AppMsg::Viewer{UserId{2}, viewer::host::FromViewer{viewer::host::from_viewer::Report{text}}});
  for (AppMsg& answer : run_jobs(task)) app.update_with(std::move(answer));

  // The login talks to the same server, so the requests are filtered before they are counted.
  std::vector<std::string> bodies;
  for (const auto& r : server_.requests())
    if (r.method == "POST" && r.path == "/reports") bodies.push_back(r.body);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find(R"("context":"viewer")"), std::string::npos) << bodies[0];
  // JSON escapes a line break inside a string, so the two lines of the text are looked for
  // separately.
  EXPECT_NE(bodies[0].find("viewer loss: watching bo"), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[0].find("episode: 25 s, 20 bad (longest run 20)"), std::string::npos)
      << bodies[0];
}

}  // namespace viewer_report_server_test
}  // namespace
}  // namespace zarnu::app
