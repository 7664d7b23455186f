// Reading a 1 MB "ready" frame as a ServerMsg, with its tag first (straight from the
// text) and with its content first (through a buffered value), next to
// nlohmann::json::parse of the same text.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "json/value.hpp"
#include "net/proto/server_msg.hpp"
#include "ready_frame.hpp"

namespace {

namespace proto = zarnu::net::proto;

const std::string& tag_first() {
  static const std::string f = make_ready_frame();
  return f;
}

// The same frame with "d" before "t".
const std::string& content_first() {
  static const std::string f = [] {
    const std::string& t = tag_first();
    const std::string head = R"({"t":"ready","d":)";
    return R"({"d":)" + t.substr(head.size(), t.size() - head.size() - 1) + R"(,"t":"ready"})";
  }();
  return f;
}

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto m = proto::ServerMsg::deserialize(text);
    if (!m) state.SkipWithError(m.error().message.c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadyTagFirst(benchmark::State& state) {
  run(state, tag_first());
}
void BM_ReadyContentFirst(benchmark::State& state) {
  run(state, content_first());
}
void BM_ReadyNlohmann(benchmark::State& state) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(tag_first());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tag_first().size()));
}
BENCHMARK(BM_ReadyTagFirst);
BENCHMARK(BM_ReadyContentFirst);
BENCHMARK(BM_ReadyNlohmann);

}  // namespace
