// The process-wide dispatch of events to the installed outputs.
#include "log/log.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace zarnu::log {
namespace {

struct Dispatch {
  Filter filter;
  std::vector<std::unique_ptr<Output>> outputs;
};

std::atomic<const Dispatch*> current{nullptr};

// Every dispatch ever installed stays alive: another thread may still be inside a replaced one.
std::mutex install_mutex;
std::vector<std::unique_ptr<Dispatch>>& installed() {
  static auto* all = new std::vector<std::unique_ptr<Dispatch>>();
  return *all;
}

std::optional<std::chrono::sys_time<std::chrono::microseconds>> now_utc() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return std::nullopt;
  using namespace std::chrono;
  return sys_time<microseconds>(seconds(ts.tv_sec) + microseconds(ts.tv_nsec / 1000));
}

class StdoutOutput final : public Output {
 public:
  explicit StdoutOutput(bool colour) : colour_(colour) {}
  bool coloured() const override { return colour_; }
  // Straight to the descriptor, so that a failed write leaves nothing behind in a buffer to
  // come out with a later line.
  void write(std::string_view line) override {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    while (!line.empty()) {
      const auto n = ::write(STDOUT_FILENO, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  bool colour_;
};

}  // namespace

bool enabled(Level level, std::string_view target) {
  const auto* d = current.load(std::memory_order_acquire);
  return d != nullptr && d->filter.enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields) {
  const auto* d = current.load(std::memory_order_acquire);
  if (d == nullptr || !d->filter.enabled(level, target)) return;
  const Record record{{level, target}, message, fields, now_utc()};
  // Each form of the line is formatted once, for the first output that wants it.
  std::array<std::optional<std::string>, 4> forms;
  for (const auto& output : d->outputs) {
    try {
      if (!output->accepts(record.meta)) continue;
      const bool colour = output->coloured();
      const bool escape = output->escapes_controls();
      auto& line = forms[(colour ? 2 : 0) + (escape ? 1 : 0)];
      if (!line) line = format_line(record, colour, escape);
      output->write(*line);
    } catch (...) {
      // An output that fails loses this event; logging never fails its caller.
    }
  }
}

std::unique_ptr<Output> make_stdout_output(bool colour) {
  return std::make_unique<StdoutOutput>(colour);
}

bool stdout_colour_from_env() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0';
}

void install(Filter filter, std::vector<std::unique_ptr<Output>> outputs) {
  auto dispatch = std::make_unique<Dispatch>(Dispatch{std::move(filter), std::move(outputs)});
  const auto* raw = dispatch.get();
  std::lock_guard lock(install_mutex);
  installed().push_back(std::move(dispatch));
  current.store(raw, std::memory_order_release);
}

}  // namespace zarnu::log
