// Headless stand-in until the main window exists: the 250 ms tick takes show requests, and
// SIGINT or SIGTERM ends the run.
#include "app/run.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "log/log.hpp"
#include "single_instance/single_instance.hpp"

namespace zarnu::app {

namespace {

constexpr std::string_view TARGET = "zarnu_client::app";
constexpr std::chrono::milliseconds TICK{250};

std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_stop_signal(int) {
  stop_requested.store(true);
}

}  // namespace

std::expected<void, std::string> run(const WindowSettings&) {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  log::info(TARGET, "no main window yet; running headless until SIGINT or SIGTERM");
  while (!stop_requested.load()) {
    std::this_thread::sleep_for(TICK);
    if (single_instance::SHOW_REQUESTED.exchange(false))
      log::info(TARGET, "show request taken; no window to show yet");
  }
  return {};
}

}  // namespace zarnu::app
