// An immutable, reference-counted byte buffer, or a slice of one. Copies share the bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace peerlink::proto {

class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<std::uint8_t> bytes)
      : buffer_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))),
        size_(buffer_->size()) {}

  static SharedBytes copy_of(std::span<const std::uint8_t> bytes) {
    return SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }

  // The bytes [offset, offset + length), clamped to this slice; shares the buffer.
  SharedBytes slice(std::size_t offset, std::size_t length) const {
    SharedBytes out = *this;
    out.offset_ += std::min(offset, size_);
    out.size_ = std::min(length, size_ - std::min(offset, size_));
    return out;
  }

  std::span<const std::uint8_t> span() const {
    if (!buffer_) return {};
    return std::span(*buffer_).subspan(offset_, size_);
  }
  operator std::span<const std::uint8_t>() const { return span(); }
  const std::uint8_t* data() const { return span().data(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  auto begin() const { return span().begin(); }
  auto end() const { return span().end(); }

  // Equal contents, wherever they live.
  bool operator==(const SharedBytes& other) const {
    return std::ranges::equal(span(), other.span());
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> buffer_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

}  // namespace peerlink::proto
