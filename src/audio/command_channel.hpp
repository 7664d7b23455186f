#pragma once

// Unbounded multi-producer single-consumer channel. Senders link a node with one atomic
// exchange; the single receiver polls without waiting and takes no lock. Nodes are made by
// the sender and freed by the receiver.

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace zarnu::audio {

template <class T>
class CommandQueue {
 public:
  CommandQueue() : head_(&stub_), tail_(&stub_) {}
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;
  ~CommandQueue() {
    while (try_pop()) {
    }
  }

  void push(T value) {
    Node* node = new Node{std::move(value)};
    Node* prev = head_.exchange(node, std::memory_order_acq_rel);
    prev->next.store(node, std::memory_order_release);
  }

  // One receiver only.
  std::optional<T> try_pop() {
    Node* tail = tail_;
    Node* next = tail->next.load(std::memory_order_acquire);
    if (tail == &stub_) {
      if (!next) return std::nullopt;
      tail_ = next;
      tail = next;
      next = next->next.load(std::memory_order_acquire);
    }
    if (next) {
      tail_ = next;
      return take(tail);
    }
    if (tail != head_.load(std::memory_order_acquire)) return std::nullopt;  // a push under way
    stub_.next.store(nullptr, std::memory_order_relaxed);
    Node* prev = head_.exchange(&stub_, std::memory_order_acq_rel);
    prev->next.store(&stub_, std::memory_order_release);
    next = tail->next.load(std::memory_order_acquire);
    if (next) {
      tail_ = next;
      return take(tail);
    }
    return std::nullopt;
  }

 private:
  struct Node {
    std::optional<T> value;
    std::atomic<Node*> next{nullptr};
  };
  static std::optional<T> take(Node* node) {
    std::optional<T> v = std::move(node->value);
    delete node;
    return v;
  }
  Node stub_{};
  std::atomic<Node*> head_;
  Node* tail_;
};

template <class T>
class CommandSender;

// The receiving end; when it is dropped, later sends are dropped.
template <class T>
class CommandReceiver {
 public:
  CommandReceiver() = default;
  std::optional<T> try_recv() { return shared_ ? shared_->queue.try_pop() : std::nullopt; }
  ~CommandReceiver() {
    if (shared_) shared_->closed.store(true, std::memory_order_release);
  }
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) noexcept = default;

 private:
  struct Shared {
    CommandQueue<T> queue;
    std::atomic<bool> closed{false};
  };
  template <class U>
  friend std::pair<CommandSender<U>, CommandReceiver<U>> command_channel();
  friend class CommandSender<T>;
  std::shared_ptr<Shared> shared_;
};

template <class T>
class CommandSender {
 public:
  CommandSender() = default;
  // Dropped without a report once the receiver is gone.
  void send(T value) const {
    if (shared_ && !shared_->closed.load(std::memory_order_acquire))
      shared_->queue.push(std::move(value));
  }
  bool closed() const { return !shared_ || shared_->closed.load(std::memory_order_acquire); }

 private:
  template <class U>
  friend std::pair<CommandSender<U>, CommandReceiver<U>> command_channel();
  std::shared_ptr<typename CommandReceiver<T>::Shared> shared_;
};

template <class T>
std::pair<CommandSender<T>, CommandReceiver<T>> command_channel() {
  auto shared = std::make_shared<typename CommandReceiver<T>::Shared>();
  CommandSender<T> s;
  s.shared_ = shared;
  CommandReceiver<T> r;
  r.shared_ = shared;
  return {std::move(s), std::move(r)};
}

}  // namespace zarnu::audio
