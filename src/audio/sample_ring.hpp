#pragma once

// Lock-free single-producer single-consumer ring of samples (or any trivially copyable
// record) with a fixed capacity. Each end belongs to one thread at a time; either end
// marks the ring closed when it goes, and the other side can see that.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace zarnu::audio {

namespace detail {
template <class T>
struct SampleRingShared {
  explicit SampleRingShared(std::size_t capacity) : slots(capacity) {}
  std::vector<T> slots;
  alignas(64) std::atomic<std::size_t> write{0};  // total pushed
  alignas(64) std::atomic<std::size_t> read{0};   // total popped
  std::atomic<bool> producer_gone{false};
  std::atomic<bool> consumer_gone{false};
};
}  // namespace detail

template <class T>
class RingProducer;
template <class T>
class RingConsumer;
template <class T>
std::pair<RingProducer<T>, RingConsumer<T>> make_ring(std::size_t capacity);

template <class T>
class RingProducer {
 public:
  RingProducer() = default;
  RingProducer(RingProducer&& o) noexcept : shared_(std::move(o.shared_)) {}
  RingProducer& operator=(RingProducer&& o) noexcept {
    if (this != &o) {
      release();
      shared_ = std::move(o.shared_);
    }
    return *this;
  }
  ~RingProducer() { release(); }

  explicit operator bool() const { return shared_ != nullptr; }
  std::size_t capacity() const { return shared_->slots.size(); }
  bool consumer_gone() const { return shared_->consumer_gone.load(std::memory_order_acquire); }
  // Samples waiting, as the producer sees them.
  std::size_t fill() const {
    return shared_->write.load(std::memory_order_relaxed) -
           shared_->read.load(std::memory_order_acquire);
  }
  std::size_t room() const { return capacity() - fill(); }

  // Pushes as many as fit, oldest first; returns how many.
  std::size_t push(std::span<const T> items) {
    auto& s = *shared_;
    const std::size_t w = s.write.load(std::memory_order_relaxed);
    const std::size_t r = s.read.load(std::memory_order_acquire);
    const std::size_t cap = s.slots.size();
    const std::size_t n = std::min(items.size(), cap - (w - r));
    for (std::size_t i = 0; i < n; ++i) s.slots[(w + i) % cap] = items[i];
    s.write.store(w + n, std::memory_order_release);
    return n;
  }
  bool push_one(const T& item) { return push(std::span<const T>(&item, 1)) == 1; }

  void release() {
    if (shared_) shared_->producer_gone.store(true, std::memory_order_release);
    shared_.reset();
  }

 private:
  template <class U>
  friend std::pair<RingProducer<U>, RingConsumer<U>> make_ring(std::size_t);
  explicit RingProducer(std::shared_ptr<detail::SampleRingShared<T>> s) : shared_(std::move(s)) {}
  std::shared_ptr<detail::SampleRingShared<T>> shared_;
};

template <class T>
class RingConsumer {
 public:
  RingConsumer() = default;
  RingConsumer(RingConsumer&& o) noexcept : shared_(std::move(o.shared_)) {}
  RingConsumer& operator=(RingConsumer&& o) noexcept {
    if (this != &o) {
      release();
      shared_ = std::move(o.shared_);
    }
    return *this;
  }
  ~RingConsumer() { release(); }

  explicit operator bool() const { return shared_ != nullptr; }
  std::size_t capacity() const { return shared_->slots.size(); }
  bool producer_gone() const { return shared_->producer_gone.load(std::memory_order_acquire); }
  std::size_t available() const {
    return shared_->write.load(std::memory_order_acquire) -
           shared_->read.load(std::memory_order_relaxed);
  }

  // Pops up to out.size() items, oldest first; returns how many.
  std::size_t pop(std::span<T> out) {
    auto& s = *shared_;
    const std::size_t r = s.read.load(std::memory_order_relaxed);
    const std::size_t w = s.write.load(std::memory_order_acquire);
    const std::size_t cap = s.slots.size();
    const std::size_t n = std::min(out.size(), w - r);
    for (std::size_t i = 0; i < n; ++i) out[i] = s.slots[(r + i) % cap];
    s.read.store(r + n, std::memory_order_release);
    return n;
  }

  void release() {
    if (shared_) shared_->consumer_gone.store(true, std::memory_order_release);
    shared_.reset();
  }

 private:
  template <class U>
  friend std::pair<RingProducer<U>, RingConsumer<U>> make_ring(std::size_t);
  explicit RingConsumer(std::shared_ptr<detail::SampleRingShared<T>> s) : shared_(std::move(s)) {}
  std::shared_ptr<detail::SampleRingShared<T>> shared_;
};

// A new empty ring of `capacity` slots (at least 1), as its two ends.
template <class T>
std::pair<RingProducer<T>, RingConsumer<T>> make_ring(std::size_t capacity) {
  auto shared = std::make_shared<detail::SampleRingShared<T>>(std::max<std::size_t>(capacity, 1));
  return {RingProducer<T>(shared), RingConsumer<T>(shared)};
}

using SampleProducer = RingProducer<float>;
using SampleConsumer = RingConsumer<float>;

}  // namespace zarnu::audio
