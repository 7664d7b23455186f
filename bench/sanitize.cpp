// Cost of the line sanitiser per line, on ordinary and adversarial lines of growing length,
// beside the reference "reference_lower_case": one full lower-casing of the same ordinary line,
// the least a pass over every character costs.
#include <benchmark/benchmark.h>

#include <string>

#include "logring/logring.hpp"
#include "text/unicode.hpp"

namespace {

using zarnu::logring::FILE_LINE_LIMIT;
using zarnu::logring::sanitize;

std::string repeat_to(std::string_view piece, std::size_t length) {
  std::string out;
  while (out.size() < length) out += piece;
  out.resize(length);
  return out;
}

// What a log line usually looks like.
constexpr std::string_view ORDINARY =
    "2025-01-02T03:04:05.123456Z  INFO zarnu_client::voice::peer: link up peer=10.0.0.7:5000 "
    "rtt_ms=23 codec=opus ";
// Every rule finds work: links, both kinds of user folder, every token kind, long runs.
constexpr std::string_view EVERY_RULE =
    "https://x/y C:\\Users\\u\\ /home/u/ 10.0.0.1 fe80::1 AB12-CD34-EF56 "
    "abcdefghijklmnopqrstuvwxyz0123 ";
// One token of the IPv6 class as long as the line.
constexpr std::string_view ONE_TOKEN = "1:";
// Near-misses of every search: "http:/", ":\user", "/hom".
constexpr std::string_view NEAR_MISSES = "http:/ :\\user :/user /hom ";
// Non-ASCII text: full lower-casing and decoding on every character.
constexpr std::string_view NON_ASCII = "\u00e9\u4e2d\u0416 ";
// Secret names with values to mask, and without (no separator, a word before "key").
constexpr std::string_view SECRET_NAMES =
    "a=ice-pwd:asd88fgpdd777uzjYhagZg Bearer abc passwd=x user=u key=k pwd hotkey=y ";
// Escapes and invisible characters that the name search looks through, in every word.
constexpr std::string_view SPLIT_WORDS = "pa\\nss\u00adwd ";

void BM_Sanitize(benchmark::State& state, std::string_view piece) {
  const auto line = repeat_to(piece, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(sanitize(line, FILE_LINE_LIMIT));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}

#define SANITIZE_BENCH(name, piece)           \
  BENCHMARK_CAPTURE(BM_Sanitize, name, piece) \
      ->RangeMultiplier(4)                    \
      ->Range(64, 1 << 18)                    \
      ->Complexity(benchmark::oN)

SANITIZE_BENCH(ordinary, ORDINARY);
SANITIZE_BENCH(every_rule, EVERY_RULE);
SANITIZE_BENCH(one_token, ONE_TOKEN);
SANITIZE_BENCH(near_misses, NEAR_MISSES);
SANITIZE_BENCH(non_ascii, NON_ASCII);
SANITIZE_BENCH(secret_names, SECRET_NAMES);
SANITIZE_BENCH(split_words, SPLIT_WORDS);

void BM_Reference(benchmark::State& state) {
  const auto line = repeat_to(ORDINARY, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zarnu::text::to_lower(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Reference)
    ->Name("reference_lower_case")
    ->RangeMultiplier(4)
    ->Range(64, 1 << 18)
    ->Complexity(benchmark::oN);

}  // namespace
