// Logging throughput into the ring and the rolling file, from 1 and 8 threads, beside the
// reference "reference_format_line": formatting the same event once, with no output.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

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

// An event the filter drops (trace is off by default).
void BM_FilteredEvent(benchmark::State& state) {
  ensure_outputs();
  for (auto _ : state) log::trace("zarnu_client::voice::peer", "packet", {{"seq", 1}});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredEvent)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
