// The keep-awake request's set() on its owner's window thread, beside the reference
// "reference_backend_call": one call of a backend that takes as long as a slow bus round
// trip (20 ms here; the real calls wait up to 1 s). The goal: a set() that changes the state
// costs the window thread at most 1% of that call, as the call happens elsewhere.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <platform/keep_awake.hpp>

#include "log/log.hpp"
#include "viewer/awake/awake.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto CALL = 20ms;
constexpr int CHANGES = 40;
constexpr double GOAL = 0.01;

class SlowBackend final : public platform::keep_awake::Backend {
 public:
  platform::keep_awake::HoldResult hold(std::string_view) override {
    std::this_thread::sleep_for(CALL);
    return {};
  }
  void release() override { std::this_thread::sleep_for(CALL); }
};

double median_ms(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  zarnu::log::install(zarnu::log::Filter::parse("off").value(), {});

  SlowBackend direct;
  std::vector<double> reference;
  for (int i = 0; i < CHANGES; ++i) {
    const auto start = Clock::now();
    if (i % 2 == 0)
      (void)direct.hold("while watching");
    else
      direct.release();
    reference.push_back(ms_since(start));
  }

  zarnu::viewer::awake::KeepAwake keep("while watching", false, std::make_unique<SlowBackend>());
  std::vector<double> sets;
  for (int i = 0; i < CHANGES; ++i) {
    const auto start = Clock::now();
    keep.set(i % 2 == 0);
    sets.push_back(ms_since(start));
    keep.settle();  // each change reaches the backend; not timed
  }

  const double ref = median_ms(reference);
  const double figure = median_ms(sets);
  const double ratio = figure / ref;
  std::printf("reference_backend_call: %.3f ms (median of %d)\n", ref, CHANGES);
  std::printf("keep_awake_set:         %.4f ms (median of %d)\n", figure, CHANGES);
  std::printf("goal: set() <= %.0f%% of the backend call; ratio %.5f: %s\n", GOAL * 100, ratio,
              ratio <= GOAL ? "met" : "missed");
  return 0;
}
