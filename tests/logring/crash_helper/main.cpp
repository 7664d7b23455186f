// A program the crash tests run as a child: it sets up the ring, the report context and the
// report hooks, then fails the way its first argument names.
//
//   zarnu_crash_helper segv|overflow|disabled|ring-busy|throw|no-context|panic|wait
//                      REPORTS_FOLDER
//
// "wait" writes "waiting" to standard output and waits for a signal.
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "logring/crash.hpp"
#include "logring/logring.hpp"
#include "logring/reports.hpp"

namespace {

using namespace zarnu;

constexpr std::string_view TARGET = "zarnu_client::crash_helper";

// Read through a volatile, so the compiler cannot see the null.
int* volatile null_pointer = nullptr;

[[gnu::noinline, gnu::no_sanitize("undefined")]] void write_through_null() {
  *null_pointer = 42;
}

volatile bool stop_recursing = false;

// Recurses until the stack runs out.
[[gnu::noinline]] int recurse(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (stop_recursing) return 0;
  return recurse(depth + 1) + frame[0];
}

// Holds the ring's lock on another thread for the rest of the process.
void hold_ring_lock(const logring::LogRing& ring) {
  static std::atomic<bool> holding{false};
  std::thread([&ring] {
    ring.try_visit_lines([](std::string_view) {
      holding = true;
      for (;;) ::pause();
    });
  }).detach();
  while (!holding) std::this_thread::yield();
}

void throw_on_named_thread() {
  std::thread worker([] {
    ::pthread_setname_np(::pthread_self(), "zarnu-voice");
    throw std::runtime_error("disk on fire");
  });
  worker.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  ::prctl(PR_SET_DUMPABLE, 0);  // no core file
  const std::string_view mode = argv[1];

  auto ring = logring::LogRing::create();
  std::vector<std::unique_ptr<log::Output>> outputs;
  outputs.push_back(std::make_unique<logring::RingWriter>(ring));
  log::install(log::Filter::parse("info").value(), std::move(outputs));
  log::info(TARGET, "helper ready", {{"mode", mode}});
  log::info(TARGET, "session token refreshed");  // hidden by the sanitiser
  log::warn(TARGET, "peer 10.0.0.1 said \"bye\"");

  if (mode != "no-context") {
    logring::set_report_system("Helper OS", "Helper GPU \"x\"");
    logring::set_report_server("https://chat.example/");
    logring::set_reports_enabled(mode != "disabled");
  }
  logring::install_report_hooks(argv[2], ring);

  if (mode == "segv" || mode == "disabled") {
    write_through_null();
  } else if (mode == "overflow") {
    return recurse(0);
  } else if (mode == "ring-busy") {
    hold_ring_lock(*ring);
    write_through_null();
  } else if (mode == "throw" || mode == "no-context") {
    throw_on_named_thread();
  } else if (mode == "panic") {
    zarnu::logring::panic("index out of range");
  } else if (mode == "wait") {
    constexpr std::string_view WAITING = "waiting\n";
    if (::write(STDOUT_FILENO, WAITING.data(), WAITING.size()) < 0) return 4;
    for (;;) ::pause();
  }
  return 3;
}
