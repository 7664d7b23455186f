/*
 * Builds the filter and the output that install_logging hands to the log; each line passes through
 * without_time before it reaches the descriptor.
 */
#include "viewer/app/logging.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace zarnu::viewer::app {

namespace {

constexpr std::string_view UNKNOWN_TIME = "<unknown time> ";

class StderrOutput final : public log::Output {
 public:
  explicit StderrOutput(int fd) : fd_(fd) {}

  void write(std::string_view line) override {
    std::string_view rest = without_time(line);
    // Held until the whole line is out, since a short write takes several calls and another
    // thread's line could land between them.
    std::lock_guard lock(mutex_);
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      // Zero ends the loop too, which would otherwise spin without progress.
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::mutex mutex_;
};

}  // namespace

log::Filter viewer_filter(const char* value) {
  if (value != nullptr) {
    if (auto parsed = log::Filter::parse(value)) return std::move(*parsed);
  }
  return log::Filter::parse(DEFAULT_FILTER).value();
}

std::string_view without_time(std::string_view line) {
  // This text holds a space itself, so the cut below would leave "time> " in front of the level.
  if (line.starts_with(UNKNOWN_TIME)) return line.substr(UNKNOWN_TIME.size());
  const auto space = line.find(' ');
  return space == std::string_view::npos ? line : line.substr(space + 1);
}

std::unique_ptr<log::Output> make_stderr_output(int fd) {
  return std::make_unique<StderrOutput>(fd);
}

void install_logging() {
  std::vector<std::unique_ptr<log::Output>> outputs;
  outputs.push_back(make_stderr_output());
  log::install(viewer_filter(std::getenv(log::FILTER_VARIABLE)), std::move(outputs));
}

}  // namespace zarnu::viewer::app
