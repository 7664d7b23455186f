// The session's avatar pictures: a map bounded in keys that forgets the oldest inserted
// key first, with a loading mark while a fetch runs.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>

#include "attachments/image_scale.hpp"

namespace zarnu::attachments {

// Keys in insertion order; a new key goes to the back, an existing key keeps its place
// and takes the new value; past `limit` keys the oldest goes.
template <typename Key, typename Value>
class BoundedCache {
 public:
  explicit BoundedCache(std::size_t limit) : limit_(limit) {}

  void insert(const Key& key, Value value) {
    auto [it, added] = map_.insert_or_assign(key, std::move(value));
    if (!added) return;
    order_.push_back(key);
    while (order_.size() > limit_) {
      map_.erase(order_.front());
      order_.pop_front();
    }
  }
  const Value* get(const Key& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  bool contains(const Key& key) const { return map_.contains(key); }
  std::size_t size() const { return map_.size(); }
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::unordered_map<Key, Value> map_;
  std::deque<Key> order_;  // oldest first
};

class AvatarCache {
 public:
  static constexpr std::size_t MAX_KEYS = 64;

  struct Loading {};
  struct Failed {
    std::string error;
  };
  using Entry = std::variant<Loading, std::shared_ptr<const Picture>, Failed>;

  void insert(const std::string& key, Entry entry) { cache_.insert(key, std::move(entry)); }
  const Entry* get(const std::string& key) const { return cache_.get(key); }
  // The decoded picture under `key`, when there is one.
  const Picture* picture(const std::string& key) const {
    const Entry* e = get(key);
    if (e == nullptr) return nullptr;
    const auto* p = std::get_if<std::shared_ptr<const Picture>>(e);
    return p != nullptr ? p->get() : nullptr;
  }
  bool contains(const std::string& key) const { return cache_.contains(key); }
  std::size_t size() const { return cache_.size(); }

 private:
  BoundedCache<std::string, Entry> cache_{MAX_KEYS};
};

}  // namespace zarnu::attachments
