// Logging throughput into the ring and the rolling file, from 1 and 8 threads, beside two
// references measured in the same run: "reference_format_line", formatting the same event
// once with no output, and "reference_format_sanitize", that, the sanitising the ring and
// the file each do to it and one write(2) of the line to a file (the work no logger with
// these outputs can skip: the file gets every line at once, so a crash loses none).
// Printed at the end: an event's cost against each, and the goal that the logger itself
// (filter, hand-over, the ring's push, its copies) adds at most a quarter to the second.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "logring/logring.hpp"
#include "logring/rolling_file.hpp"

namespace {

namespace log = zarnu::log;

// Ring and file outputs in a temporary folder, removed at exit.
struct Outputs {
  std::filesystem::path folder;
  Outputs() {
    char name[] = "/tmp/zarnu-bench-log-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    folder = name;
    auto file = zarnu::logring::RollingFile::create(
        folder / "logs", std::string(zarnu::logring::LOG_FILE_PREFIX),
        zarnu::logring::LOG_FILE_MAX_BYTES, zarnu::logring::LOG_FILE_COUNT);
    if (!file) std::abort();
    std::vector<std::unique_ptr<log::Output>> outputs;
    outputs.push_back(std::make_unique<zarnu::logring::RingWriter>(
        zarnu::logring::LogRing::create(zarnu::logring::RING_CAPACITY)));
    outputs.push_back(std::make_unique<zarnu::logring::RollingFileWriter>(*file));
    log::install(log::Filter::defaults(), std::move(outputs));
  }
  ~Outputs() {
    log::install(log::Filter::parse("off").value(), {});
    std::filesystem::remove_all(folder);
  }
};

void ensure_outputs() {
  static Outputs outputs;
}

void BM_LogEvent(benchmark::State& state) {
  ensure_outputs();
  std::int64_t seq = 0;
  for (auto _ : state)
    log::info("zarnu_client::voice::peer", "link up",
              {{"peer", "10.0.0.7:5000"}, {"rtt_ms", 23}, {"seq", seq++}, {"codec", "opus"}});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogEvent)->Threads(1)->Threads(8)->UseRealTime();

void BM_Reference(benchmark::State& state) {
  std::int64_t seq = 0;
  for (auto _ : state) {
    const log::Field fields[] = {
        {"peer", "10.0.0.7:5000"}, {"rtt_ms", 23}, {"seq", seq++}, {"codec", "opus"}};
    benchmark::DoNotOptimize(log::format_line(
        {{log::Level::Info, "zarnu_client::voice::peer"}, "link up", fields, std::nullopt}, false,
        true));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Reference)->Name("reference_format_line")->UseRealTime();

void BM_ReferenceSanitized(benchmark::State& state) {
  char name[] = "/tmp/zarnu-bench-log-ref-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) std::abort();
  ::unlink(name);
  std::size_t written = 0;
  std::int64_t seq = 0;
  for (auto _ : state) {
    const log::Field fields[] = {
        {"peer", "10.0.0.7:5000"}, {"rtt_ms", 23}, {"seq", seq++}, {"codec", "opus"}};
    const std::string line = log::format_line(
        {{log::Level::Info, "zarnu_client::voice::peer"}, "link up", fields, std::nullopt}, false,
        true);
    benchmark::DoNotOptimize(zarnu::logring::sanitize(line, zarnu::logring::RING_LINE_LIMIT));
    auto clean = zarnu::logring::sanitize(line, zarnu::logring::FILE_LINE_LIMIT);
    if (clean) {
      *clean += "\r\n";
      benchmark::DoNotOptimize(::write(fd, clean->data(), clean->size()));
    }
    // Emptied as often as the log's own file is rotated, so both write into a small file.
    if ((written += clean ? clean->size() : 0) >= zarnu::logring::LOG_FILE_MAX_BYTES) {
      if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();
      written = 0;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceSanitized)->Name("reference_format_sanitize")->UseRealTime();

// An event the filter drops (trace is off by default).
void BM_FilteredEvent(benchmark::State& state) {
  ensure_outputs();
  for (auto _ : state) log::trace("zarnu_client::voice::peer", "packet", {{"seq", 1}});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredEvent)->Threads(1)->Threads(8)->UseRealTime();

// The console's lines, and each run's real time per iteration kept by name.
class Collect final : public benchmark::ConsoleReporter {
 public:
  Collect() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collect collect;
  benchmark::RunSpecifiedBenchmarks(&collect);
  benchmark::Shutdown();
  const auto at = [&](const std::string& name) {
    auto it = collect.ns.find(name);
    return it == collect.ns.end() ? 0.0 : it->second;
  };
  const double event = at("BM_LogEvent/real_time/threads:1");
  const double format = at("reference_format_line/real_time");
  const double sanitized = at("reference_format_sanitize/real_time");
  if (event <= 0 || format <= 0 || sanitized <= 0) return 0;  // filtered out
  constexpr double GOAL = 1.25;
  std::printf("\none event into the ring and the file, one thread: %.0f ns\n", event);
  std::printf("  beside formatting it alone (%.0f ns): %.1fx\n", format, event / format);
  std::printf("  beside formatting, sanitising it for both and writing it (%.0f ns): %.2fx\n",
              sanitized, event / sanitized);
  std::printf("goal: <= %.2fx formatting, sanitising and writing: %s\n", GOAL,
              event / sanitized <= GOAL ? "met" : "MISSED");
  return 0;
}
