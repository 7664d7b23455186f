// Start-up of zarnu-client: the role chosen by the first argument, then for the main client
// the fixed order of steps before and after the main window's run.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <toolkit/renderer.hpp>

#include "app/run.hpp"
#include "config/config.hpp"
#include "logring/logring.hpp"
#include "single_instance/single_instance.hpp"

namespace zarnu::startup {

inline constexpr std::string_view TARGET = "zarnu_client";
inline constexpr std::string_view VIEWER_ARGUMENT = "--viewer";
// The GUI toolkit's renderer choice and the values of its CPU and GPU renderers.
inline constexpr const char* RENDERER_VARIABLE = toolkit::RENDERER_VARIABLE;
inline constexpr const char* CPU_RENDERER = toolkit::CPU_RENDERER;
inline constexpr const char* GPU_RENDERER = toolkit::GPU_RENDERER;
inline constexpr std::chrono::milliseconds EXIT_WAIT{1000};

enum class Role { MainClient, Viewer };

// The viewer exactly when the first argument after the program's name is "--viewer".
Role role_of(int argc, const char* const* argv);

// Opens /dev/null onto each of the descriptors 0, 1 and 2 that is closed, so that no file the
// process opens later becomes its standard input, output or error. Called before anything
// is opened.
void open_closed_standard_streams();

// A write to a pipe or socket whose reader has gone fails with EPIPE instead of ending the
// process. Done with a handler that does nothing rather than SIG_IGN, so that the programs
// this process starts do not inherit an ignored SIGPIPE.
void ignore_broken_pipes();

// Sets the renderer choice to the CPU renderer unless the environment already has a value.
void choose_renderer();

// The main window's sizes from "ui_scale" and its frame from "native_frame".
app::WindowSettings window_settings(const config::Config& settings);

// Logs the guard's outcome; false when this process is a second launch and ends here.
bool go_on_after(const single_instance::GuardOutcome& outcome);

// The main client's start-up steps, called by `run_main_client` in declaration order.
class Steps {
 public:
  virtual ~Steps() = default;
  // Ring, log file, log outputs, start line, impairment profile, log-file line.
  virtual void start_logging() = 0;
  virtual single_instance::GuardOutcome acquire_guard() = 0;
  virtual void remove_previous_version() = 0;
  virtual void choose_renderer() = 0;
  virtual config::Config load_settings() = 0;
  virtual void install_report_hooks() = 0;
  // The error-report setting, the server and the system information.
  virtual void set_report_context(const config::Config& settings) = 0;
  virtual std::expected<void, std::string> run(const app::WindowSettings& window) = 0;
  // Up to EXIT_WAIT for the threads that retire hardware encoders.
  virtual void exit_wait() = 0;
};

// The main client from its first step to its exit status: 0 after a normal end or a second
// launch; 1 after writing "Error: " and the run's error to `error_out`.
int run_main_client(Steps& steps, std::FILE* error_out);

// The steps of the real process.
class ProcessSteps final : public Steps {
 public:
  explicit ProcessSteps(std::size_t command_line_items) : command_line_items_(command_line_items) {}

  void start_logging() override;
  single_instance::GuardOutcome acquire_guard() override;
  void remove_previous_version() override;
  void choose_renderer() override;
  config::Config load_settings() override;
  void install_report_hooks() override;
  void set_report_context(const config::Config& settings) override;
  std::expected<void, std::string> run(const app::WindowSettings& window) override;
  void exit_wait() override;

 private:
  std::size_t command_line_items_;
  std::shared_ptr<logring::LogRing> ring_;
};

}  // namespace zarnu::startup
