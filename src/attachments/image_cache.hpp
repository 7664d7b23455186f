// The session's cache of inline chat pictures, keyed by attachment id, bounded in entry
// count and in pixel bytes; the oldest inserted or requested entries go first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "attachments/image_scale.hpp"

namespace zarnu::attachments {

class ImageCache {
 public:
  static constexpr std::size_t MAX_ENTRIES = 64;
  static constexpr std::uint64_t MAX_BYTES = 33'554'432;

  struct Loading {};
  struct Ready {
    std::shared_ptr<const Picture> picture;
    std::uint64_t bytes = 0;  // the pixel data's length
  };
  struct Failed {
    std::string error;
  };
  using Entry = std::variant<Loading, Ready, Failed>;
  // What a fetch gives: the decoded picture or why there is none.
  using FetchResult = std::expected<Picture, std::string>;

  // The entry under `key`; reading does not change the order.
  const Entry* get(std::string_view key) const;

  // True when `key` was new (it is now Loading and a fetch must start); false when it
  // was present, which makes it the newest.
  bool request(const std::string& key);

  // Stores the fetch's result under `key` as its newest entry.
  void insert(const std::string& key, FetchResult result);

  // Drops the oldest entries while there are more than MAX_ENTRIES or the pictures hold
  // more than MAX_BYTES; the last remaining entry stays.
  void evict();

  std::size_t size() const { return entries_.size(); }
  std::uint64_t bytes() const { return bytes_; }

 private:
  void touch(const std::string& key);

  std::map<std::string, Entry, std::less<>> entries_;
  std::deque<std::string> order_;  // oldest first
  std::uint64_t bytes_ = 0;
};

}  // namespace zarnu::attachments
