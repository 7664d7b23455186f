// A first-in first-out queue on a ring that doubles when full and never shrinks, so a
// queue in steady use stops allocating.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace peerlink::interceptor {

template <class T>
class RingQueue {
 public:
  RingQueue() = default;
  explicit RingQueue(std::size_t capacity) { reserve(capacity); }
  RingQueue(RingQueue&&) noexcept = default;
  RingQueue& operator=(RingQueue&&) noexcept = default;

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  T& front() { return slots_[head_]; }
  const T& front() const { return slots_[head_]; }

  void push_back(T value) {
    if (size_ == capacity_) reserve(capacity_ == 0 ? 4 : capacity_ * 2);
    slots_[(head_ + size_) & (capacity_ - 1)] = std::move(value);
    ++size_;
  }
  T take_front() {
    T out = std::move(slots_[head_]);
    slots_[head_] = T{};
    head_ = (head_ + 1) & (capacity_ - 1);
    --size_;
    return out;
  }
  std::optional<T> pop() {
    if (size_ == 0) return std::nullopt;
    return take_front();
  }
  void clear() {
    while (size_ > 0) take_front();
  }

 private:
  // Rounds up to a power of two.
  void reserve(std::size_t wanted) {
    std::size_t cap = 1;
    while (cap < wanted) cap *= 2;
    if (cap <= capacity_) return;
    auto fresh = std::make_unique<T[]>(cap);
    for (std::size_t i = 0; i < size_; ++i) {
      fresh[i] = std::move(slots_[(head_ + i) & (capacity_ - 1)]);
    }
    slots_ = std::move(fresh);
    capacity_ = cap;
    head_ = 0;
  }

  std::unique_ptr<T[]> slots_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace peerlink::interceptor
