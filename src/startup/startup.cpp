/*
 * Prepares the process and takes the main client from its first log line to its exit code. The
 * sequence runs through a Steps object, so its order is kept apart from the real work, which
 * ProcessSteps supplies. Logging comes first so that the guard's outcome is recorded; when another
 * copy is running, the sequence stops there with code 0. The log ring made at that first step is
 * shared with the report hooks installed later, so the two must keep their order.
 */
#include "startup/startup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "config/data_dir.hpp"
#include "log/log.hpp"
#include "logring/crash.hpp"
#include "logring/peer_log.hpp"
#include "logring/reports.hpp"
#include "logring/rolling_file.hpp"
#include "netsim/impair.hpp"
#include "stream/encode/retire.hpp"
#include "sysinfo/sysinfo.hpp"
#include "update/cleanup.hpp"

namespace zarnu::startup {

namespace {

// An empty handler, not SIG_IGN: a write to a closed pipe fails with EPIPE either way, but an
// ignored signal stays ignored in programs started through exec, while a handler is reset to the
// default there.
void on_broken_pipe(int) {}

}  // namespace

void open_closed_standard_streams() {
  // A number left closed would go to the next file or socket opened, and output meant for a
  // standard stream would land in it. Going upwards keeps the lower numbers filled.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: `fd`, since the ones below it are open by now.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void ignore_broken_pipes() {
  struct sigaction action {};
  action.sa_handler = on_broken_pipe;
  // Lets restartable system calls go on after the signal instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

Role role_of(int argc, const char* const* argv) {
  // The null test matters because a string_view must not be built from a null pointer. Only the
  // first argument decides, and it must match in full.
  if (argc >= 2 && argv[1] != nullptr && std::string_view(argv[1]) == VIEWER_ARGUMENT)
    return Role::Viewer;
  return Role::MainClient;
}

void choose_renderer() {
  ::setenv(RENDERER_VARIABLE, CPU_RENDERER, /*overwrite=*/0);
}

app::WindowSettings window_settings(const config::Config& settings) {
  // All four sizes use the snapped scale, not the raw setting. A snapped 1.25 gives a size of 896
  // by 576 and a minimum of 900 by 600.
  const double s = config::snap_ui_scale(settings.ui_scale);
  return app::WindowSettings{
      .width = 1120.0 / s,
      .height = 720.0 / s,
      .min_width = static_cast<int>(std::lround(720.0 * s)),
      .min_height = static_cast<int>(std::lround(480.0 * s)),
      .system_frame = settings.native_frame,
  };
}

bool go_on_after(const single_instance::GuardOutcome& outcome) {
  using Outcome = single_instance::GuardOutcome;
  return std::visit(
      [](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, Outcome::Taken>) {
          log::info(TARGET, "single instance guard taken");
          return true;
        } else if constexpr (std::is_same_v<T, Outcome::AlreadyRunning>) {
          log::info(TARGET, "Zarnu is already running; asked it to show its window");
          return false;
        } else if constexpr (std::is_same_v<T, Outcome::Skipped>) {
          log::info(TARGET, "single instance guard skipped",
                    {{"reason", single_instance::skip_reason_name(o.reason)}});
          return true;
        } else {
          // Without a lock the client still starts, since a folder problem should not keep the
          // user out. This branch takes every remaining alternative, so a new one without an error
          // member would not compile.
          log::warn(TARGET, "single instance guard unavailable; starting anyway",
                    {{"error", o.error}});
          return true;
        }
      },
      outcome.value);
}

int run_main_client(Steps& steps, std::FILE* error_out) {
  steps.start_logging();
  if (!go_on_after(steps.acquire_guard())) return 0;
  // Runs after the guard, which has by then waited for the version that started this copy.
  steps.remove_previous_version();
  steps.choose_renderer();
  const config::Config settings = steps.load_settings();
  steps.install_report_hooks();
  steps.set_report_context(settings);
  const auto result = steps.run(window_settings(settings));
  // Done before the result is looked at, so a failed run goes through it too.
  steps.exit_wait();
  if (!result) {
    fmt::print(error_out, "Error: {}\n", result.error());
    std::fflush(error_out);
    return 1;
  }
  return 0;
}

// ---- The real process ----------------------------------------------------------------

void ProcessSteps::start_logging() {
  ring_ = logring::LogRing::create(logring::RING_CAPACITY);
  logring::register_ring(ring_);
  std::shared_ptr<logring::RollingFile> file;
  // With no data folder, or when the file cannot be opened, file stays null and logging goes on
  // with standard output and the ring.
  if (auto dir = config::data_dir()) {
    if (auto opened =
            logring::RollingFile::create(*dir / "logs", std::string(logring::LOG_FILE_PREFIX),
                                         logring::LOG_FILE_MAX_BYTES, logring::LOG_FILE_COUNT))
      file = *opened;
  }
  std::vector<std::unique_ptr<log::Output>> outputs;
  outputs.push_back(std::make_unique<logring::StdoutWriter>());
  outputs.push_back(std::make_unique<logring::RingWriter>(ring_));
  if (file) outputs.push_back(std::make_unique<logring::RollingFileWriter>(file));
  log::install(log::Filter::from_env(), std::move(outputs));
  logring::install_peer_log_sink();

  log::info(TARGET, "zarnu-client starting", {{"version", ZARNU_VERSION}});
  (void)netsim::profile(false);
  if (file)
    log::info(TARGET, "log file", {{"path", file->current_path().string()}});
  else
    log::warn(TARGET, "no log file this run (the logs folder could not be opened)");
}

single_instance::GuardOutcome ProcessSteps::acquire_guard() {
  // An empty path stands for no data folder; the guard can then still use the runtime folder.
  return single_instance::acquire(config::data_dir().value_or(std::filesystem::path{}),
                                  command_line_items_);
}

void ProcessSteps::remove_previous_version() {
  update::remove_previous_version();
}

void ProcessSteps::choose_renderer() {
  startup::choose_renderer();
}

config::Config ProcessSteps::load_settings() {
  return config::Config::load();
}

void ProcessSteps::install_report_hooks() {
  // Needs the ring from start_logging. Without a data folder there is no place for reports, and no
  // hooks are installed.
  if (auto dir = config::data_dir()) logring::install_report_hooks(*dir / "reports", ring_);
}

void ProcessSteps::set_report_context(const config::Config& settings) {
  logring::set_reports_enabled(settings.error_reports);
  logring::set_report_server(settings.server);
  // A few small files of /etc, /usr/lib and /sys: quick enough for the start-up path.
  logring::set_report_system(sysinfo::os_version(), sysinfo::gpu_name());
}

std::expected<void, std::string> ProcessSteps::run(const app::WindowSettings& window) {
  return app::run(window);
}

void ProcessSteps::exit_wait() {
  stream::encode::wait_for_retired(EXIT_WAIT);
}

}  // namespace zarnu::startup
