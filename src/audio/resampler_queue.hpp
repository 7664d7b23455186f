#pragma once

// First-in first-out queue of samples over one vector. Reading moves a start index; the
// live part is moved to the front before the vector would have to grow, so a queue whose
// fill stays bounded stops allocating once it has reached that size.

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace zarnu::audio::resample {

class SampleQueue {
 public:
  explicit SampleQueue(std::size_t reserve = 0) { storage_.reserve(reserve); }

  std::size_t size() const { return storage_.size() - start_; }
  bool empty() const { return size() == 0; }
  std::span<const float> front(std::size_t n) const { return {storage_.data() + start_, n}; }

  void append(std::span<const float> samples) {
    if (storage_.size() + samples.size() > storage_.capacity() && start_ > 0) compact();
    storage_.insert(storage_.end(), samples.begin(), samples.end());
  }

  // Drops n samples from the front (n <= size()).
  void consume(std::size_t n) {
    start_ += n;
    if (start_ == storage_.size()) {
      storage_.clear();
      start_ = 0;
    }
  }

  // Moves n samples from the front into `out` (n <= size(), n <= out.size()).
  void take(std::size_t n, std::span<float> out) {
    std::copy_n(storage_.data() + start_, n, out.data());
    consume(n);
  }

 private:
  void compact() {
    storage_.erase(storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }

  std::vector<float> storage_;
  std::size_t start_ = 0;
};

}  // namespace zarnu::audio::resample
