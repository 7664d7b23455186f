// Edge coverage for libFuzzer from g++'s -fsanitize-coverage=trace-pc hook: every
// instrumented block bumps an 8-bit counter picked by hashing the (previous, current)
// block pair, the counters being registered with libFuzzer as one module. The link
// wraps the hook (--wrap=__sanitizer_cov_trace_pc) so libFuzzer's own refusal of
// trace-pc is never reached.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t COUNTERS = 1 << 16;
alignas(64) std::uint8_t counters[COUNTERS];
thread_local std::uintptr_t previous;

__attribute__((constructor)) void register_counters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + COUNTERS);
}

}  // namespace

extern "C" __attribute__((no_sanitize_address, no_sanitize_undefined)) void
__wrap___sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t here = (pc ^ (pc >> 16)) & (COUNTERS - 1);
  counters[here ^ previous]++;
  previous = here >> 1;
}

// g++ also traces floating-point comparisons, which libFuzzer does not take.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
