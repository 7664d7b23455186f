// Thins the pictures the capture offers to the stream's frame rate.
#pragma once

#include <cstdint>
#include <optional>

namespace zarnu::stream::encode {

// A picture may come a tenth of an interval early; after a pause at most three intervals
// of credit are saved. Times in µs.
class FrameGate {
 public:
  void reset(std::uint32_t fps);
  // Whether the picture offered at `now` goes on.
  bool admit(std::uint64_t now);

  // A picture let through outside the gate: the credit starts again from `now`.
  void restart(std::uint64_t now);

  std::uint64_t interval() const { return interval_; }
  std::uint64_t credit() const { return credit_; }

 private:
  std::uint64_t interval_ = 1'000'000;
  std::uint64_t credit_ = 0;
  std::optional<std::uint64_t> last_;
};

}  // namespace zarnu::stream::encode
