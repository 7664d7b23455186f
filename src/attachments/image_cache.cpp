/*
 * Keeps fetched pictures and drops the least recently requested or inserted first, bounded by
 * entry count and pixel bytes. A caller fetches when request returns true and hands the outcome to
 * insert. Both move the key to the back of order_, the end evict reaches last; get does not.
 */
#include "attachments/image_cache.hpp"

#include <algorithm>

namespace zarnu::attachments {

namespace {

std::uint64_t ready_bytes(const ImageCache::Entry& entry) {
  const auto* ready = std::get_if<ImageCache::Ready>(&entry);
  return ready ? ready->bytes : 0;
}

}  // namespace

const ImageCache::Entry* ImageCache::get(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

void ImageCache::touch(const std::string& key) {
  auto it = std::find(order_.begin(), order_.end(), key);
  if (it != order_.end()) order_.erase(it);
  order_.push_back(key);
}

bool ImageCache::request(const std::string& key) {
  // Failed entries count too, so they are not fetched again while kept.
  if (entries_.contains(key)) {
    touch(key);
    return false;
  }
  entries_.emplace(key, Loading{});
  order_.push_back(key);
  evict();
  return true;
}

void ImageCache::insert(const std::string& key, FetchResult result) {
  Entry entry = Failed{};
  if (result) {
    // Measured before the move below empties the picture.
    std::uint64_t bytes = result->rgba.size();
    entry = Ready{std::make_shared<const Picture>(std::move(*result)), bytes};
  } else {
    entry = Failed{std::move(result.error())};
  }
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // Without this, a replaced picture would be counted twice.
    bytes_ -= ready_bytes(it->second);
    it->second = std::move(entry);
    touch(key);
  } else {
    it = entries_.emplace(key, std::move(entry)).first;
    order_.push_back(key);
  }
  bytes_ += ready_bytes(it->second);
  evict();
}

void ImageCache::evict() {
  // The newest entry stays even when it alone exceeds MAX_BYTES.
  while (order_.size() > 1 && (order_.size() > MAX_ENTRIES || bytes_ > MAX_BYTES)) {
    auto it = entries_.find(order_.front());
    order_.pop_front();
    if (it == entries_.end()) continue;
    bytes_ -= ready_bytes(it->second);
    entries_.erase(it);
  }
}

}  // namespace zarnu::attachments
