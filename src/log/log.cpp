// The process-wide dispatch of events to the installed outputs.
#include "log/log.hpp"

#include <atomic>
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
  void write(std::string_view line) override {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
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
  std::optional<std::string> plain;
  std::optional<std::string> coloured;
  for (const auto& output : d->outputs) {
    try {
      if (!output->accepts(record.meta)) continue;
      auto& line = output->coloured() ? coloured : plain;
      if (!line) line = format_line(record, output->coloured());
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
