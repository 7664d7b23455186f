/*
 * Checks how start-up picks a role, sizes the window, defaults the renderer variable and runs its
 * steps in order. The sequence tests pass FakeSteps to run_main_client, which calls back into it;
 * the fake logs each call and keeps what it was handed, so a test can compare the order with
 * ALL_STEPS and look at the settings afterwards. Log lines are read through LogCapture and error
 * text through a temporary file. The environment and the report context belong to the whole
 * process, so the tests that change them also put a usable state back.
 */
#include "startup/startup.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "logring/reports.hpp"
#include "support/log_capture.hpp"
#include "sysinfo/sysinfo.hpp"

namespace zarnu::startup {
namespace {

using namespace std::chrono_literals;
using single_instance::GuardOutcome;
using single_instance::SkipReason;
using test_support::LogCapture;

// The match is on the whole argument, case and spaces included, and only at index 1: "other"
// before "--viewer" gives the main client, while extra arguments after it change nothing.
TEST(RoleTest, OnlyAnExactFirstArgumentChoosesTheViewer) {
  const std::pair<std::vector<const char*>, Role> cases[] = {
      {{"zarnu-client"}, Role::MainClient},
      {{"zarnu-client", "--viewer"}, Role::Viewer},
      {{"zarnu-client", "--viewer", "more"}, Role::Viewer},
      {{"zarnu-client", "--Viewer"}, Role::MainClient},
      {{"zarnu-client", "--VIEWER"}, Role::MainClient},
      {{"zarnu-client", "--viewerx"}, Role::MainClient},
      {{"zarnu-client", " --viewer"}, Role::MainClient},
      {{"zarnu-client", "other", "--viewer"}, Role::MainClient},
      {{"zarnu-client", ""}, Role::MainClient},
  };
  for (const auto& [args, role] : cases) {
    std::vector<const char*> argv = args;
    // The array ends in a null pointer, as main receives it, but the count passed below is taken
    // from args and leaves that pointer out.
    argv.push_back(nullptr);
    EXPECT_EQ(role_of(static_cast<int>(args.size()), argv.data()), role)
        << (args.size() > 1 ? args[1] : "<none>");
  }
}

// The opening size is 1120 x 720 divided by the scale, and the minimum size is 720 x 480
// multiplied by it. At 1.5 that gives 746.67 x 480 and 1080 x 720. The scale is made valid first:
// 1.125 becomes 1.15, so 1120 / 1.15 = 973.91, NaN counts as 1.0 and 9.0 is held to 1.5.
TEST(WindowSettingsTest, SizesFromTheSnappedScale) {
  struct Case {
    float ui_scale;
    double width, height;
    int min_width, min_height;
  };
  const Case cases[] = {
      {1.0f, 1120.0, 720.0, 720, 480},
      {1.5f, 746.67, 480.0, 1080, 720},
      {0.8f, 1400.0, 900.0, 576, 384},
      {1.125f, 973.91, 626.09, 828, 552},  // snapped to 1.15
      {std::numeric_limits<float>::quiet_NaN(), 1120.0, 720.0, 720, 480},
      {9.0f, 746.67, 480.0, 1080, 720},
  };
  for (const auto& c : cases) {
    config::Config settings;
    settings.ui_scale = c.ui_scale;
    const auto w = window_settings(settings);
    // The table's sizes are rounded to two decimals, hence the tolerance of half a hundredth.
    EXPECT_NEAR(w.width, c.width, 0.005) << c.ui_scale;
    EXPECT_NEAR(w.height, c.height, 0.005) << c.ui_scale;
    EXPECT_EQ(w.min_width, c.min_width) << c.ui_scale;
    EXPECT_EQ(w.min_height, c.min_height) << c.ui_scale;
  }
  config::Config framed;
  framed.native_frame = true;
  EXPECT_TRUE(window_settings(framed).system_frame);
  EXPECT_FALSE(window_settings(config::Config{}).system_frame);
}

// Keeps the renderer variable as it was before the test and puts it back afterwards, because the
// environment is shared by all tests in the process.
class RendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string at once, since a later setenv or unsetenv may invalidate
    // the pointer getenv returned.
    if (const char* v = std::getenv(RENDERER_VARIABLE)) saved_ = v;
  }
  void TearDown() override {
    if (saved_)
      ::setenv(RENDERER_VARIABLE, saved_->c_str(), 1);
    else
      ::unsetenv(RENDERER_VARIABLE);
  }
  // Empty means the variable was not set, which differs from set to an empty string; TearDown
  // unsets it in the first case and writes it back in the second.
  std::optional<std::string> saved_;
};

// A variable that is present but empty counts as chosen and stays empty; "cpu" is filled in just
// for a missing one.
TEST_F(RendererTest, CpuOnlyWhenTheVariableIsAbsent) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "cpu"},
      {"gpu", "gpu"},
      {"", ""},
  };
  for (const auto& [before, after] : cases) {
    if (before)
      ::setenv(RENDERER_VARIABLE, before->c_str(), 1);
    else
      ::unsetenv(RENDERER_VARIABLE);
    choose_renderer();
    const char* value = std::getenv(RENDERER_VARIABLE);
    // Must stop the test on null, as the next line compares the pointer with a std::string and
    // would read through it.
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value, after);
  }
}

// Records the order of the steps.
class FakeSteps final : public Steps {
 public:
  GuardOutcome outcome{GuardOutcome::Taken{-1}};
  // Default-constructed, this holds success, so run() succeeds unless a test assigns an error.
  std::expected<void, std::string> result;
  config::Config settings;
  std::vector<std::string> calls;
  // Stays empty until run() is called, so a test can tell a skipped step from one given default
  // settings. The report context below works the same way.
  std::optional<app::WindowSettings> window;
  std::optional<config::Config> report_context;

  void start_logging() override { calls.push_back("start_logging"); }
  GuardOutcome acquire_guard() override {
    calls.push_back("acquire_guard");
    return outcome;
  }
  void remove_previous_version() override { calls.push_back("remove_previous_version"); }
  void choose_renderer() override { calls.push_back("choose_renderer"); }
  config::Config load_settings() override {
    calls.push_back("load_settings");
    return settings;
  }
  void install_report_hooks() override { calls.push_back("install_report_hooks"); }
  void set_report_context(const config::Config& s) override {
    calls.push_back("set_report_context");
    report_context = s;
  }
  std::expected<void, std::string> run(const app::WindowSettings& w) override {
    calls.push_back("run");
    window = w;
    return result;
  }
  void exit_wait() override { calls.push_back("exit_wait"); }
};

// The order a full start must keep. The guard test also takes its first two entries as the
// expected calls when another instance is already running.
const std::vector<std::string> ALL_STEPS = {
    "start_logging",      "acquire_guard", "remove_previous_version",
    "choose_renderer",    "load_settings", "install_report_hooks",
    "set_report_context", "run",           "exit_wait",
};

// Owns a temporary stream that stands in for standard error; closing it in the destructor also
// deletes the file.
struct ErrorOut {
  ErrorOut() : file(std::tmpfile()) {}
  ~ErrorOut() { std::fclose(file); }
  std::string text() const {
    // Goes back to the start so the whole text is read. C also requires a repositioning call like
    // this between writing to a stream and reading from it.
    std::rewind(file);
    std::string out;
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) out.append(buffer, n);
    return out;
  }
  std::FILE* file;
};

TEST(RunMainClientTest, GuardOutcomeLineAndWhetherStartUpGoesOn) {
  struct Case {
    GuardOutcome outcome;
    std::string line;
    bool goes_on;
  };
  const Case cases[] = {
      {{GuardOutcome::Taken{7}}, " INFO zarnu_client: single instance guard taken\n", true},
      {{GuardOutcome::AlreadyRunning{}},
       " INFO zarnu_client: Zarnu is already running; asked it to show its window\n",
       false},
      {{GuardOutcome::Skipped{SkipReason::Arguments}},
       " INFO zarnu_client: single instance guard skipped reason=Arguments\n",
       true},
      {{GuardOutcome::Skipped{SkipReason::AllowMultiple}},
       " INFO zarnu_client: single instance guard skipped reason=AllowMultiple\n",
       true},
      {{GuardOutcome::Unavailable{"Permission denied"}},
       " WARN zarnu_client: single instance guard unavailable; starting anyway "
       "error=Permission denied\n",
       true},
  };
  for (const auto& c : cases) {
    // A new capture and new steps for each case keep the counts below from including earlier
    // cases.
    LogCapture capture;
    FakeSteps steps;
    steps.outcome = c.outcome;
    ErrorOut err;
    EXPECT_EQ(run_main_client(steps, err.file), 0) << c.line;
    EXPECT_EQ(capture.count(c.line), 1u) << c.line;
    // Together with the count above, this shows that the guard's line is the sole one logged in
    // the whole run.
    EXPECT_EQ(capture.lines().size(), 1u) << c.line;
    const std::vector<std::string> two(ALL_STEPS.begin(), ALL_STEPS.begin() + 2);
    // Of the outcomes, just AlreadyRunning ends the start after the guard, and it still returns 0.
    // An unavailable guard is a warning and the start goes on.
    EXPECT_EQ(steps.calls, c.goes_on ? ALL_STEPS : two) << c.line;
    EXPECT_EQ(err.text(), "");
  }
}

TEST(RunMainClientTest, SettingsReachTheReportContextAndTheWindow) {
  FakeSteps steps;
  steps.settings.server = "https://example.test";
  steps.settings.error_reports = false;
  steps.settings.ui_scale = 1.5f;
  steps.settings.native_frame = true;
  ErrorOut err;
  LogCapture capture;
  EXPECT_EQ(run_main_client(steps, err.file), 0);
  ASSERT_TRUE(steps.report_context);
  EXPECT_EQ(*steps.report_context, steps.settings);
  ASSERT_TRUE(steps.window);
  // 720 x 1.5: the window settings were worked out from the loaded scale and not from the default
  // one.
  EXPECT_EQ(steps.window->min_width, 1080);
  EXPECT_TRUE(steps.window->system_frame);
}

TEST(RunMainClientTest, FailedRunStillWaitsThenWritesTheErrorAndEndsWithOne) {
  FakeSteps steps;
  steps.result = std::unexpected("EventLoop(NotSupported)");
  ErrorOut err;
  LogCapture capture;
  EXPECT_EQ(run_main_client(steps, err.file), 1);
  // The full list includes exit_wait, so a failed run does not cut the sequence short.
  EXPECT_EQ(steps.calls, ALL_STEPS);
  EXPECT_EQ(err.text(), "Error: EventLoop(NotSupported)\n");
}

// The report context is process-wide; this test program's other tests do not read it.
TEST(ProcessStepsTest, ReportContextGetsTheSettingsAndTheSystemInformation) {
  config::Config settings;
  settings.server = "https://example.test/";
  settings.error_reports = false;
  ProcessSteps(1).set_report_context(settings);
  const auto context = logring::report_context();
  // The trailing slash of the configured server is dropped on the way into the context.
  EXPECT_EQ(context.server, "https://example.test");
  EXPECT_FALSE(context.reports_enabled);
  EXPECT_EQ(context.os, sysinfo::os_version());
  // Without this, the comparison above would also pass if the lookup had failed the same way on
  // both sides.
  EXPECT_NE(context.os, "unknown");
  EXPECT_EQ(context.gpu, sysinfo::gpu_name());
  // The settings above switched reports off for the process; this leaves them on for whatever runs
  // next.
  logring::set_reports_enabled(true);
}

}  // namespace
}  // namespace zarnu::startup
