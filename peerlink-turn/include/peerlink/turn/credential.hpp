// The TURN password and the long-term key derived from it. Both are secrets: their debug
// form is "<redacted>", they never reach a log line, and their bytes are overwritten
// when they go.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace peerlink::turn {

class Credential {
 public:
  Credential() = default;
  explicit Credential(std::string_view text) : text_(text) {}
  Credential(const Credential&) = default;
  Credential(Credential&&) noexcept = default;
  Credential& operator=(const Credential& other);
  Credential& operator=(Credential&& other) noexcept;
  ~Credential();

  // The text itself, for the key derivation alone.
  std::string_view expose() const { return text_; }
  bool empty() const { return text_.empty(); }
  bool operator==(const Credential&) const = default;

 private:
  std::string text_;
};

// MD5 over "username:realm:password" (RFC 5389 long-term credentials).
class LongTermKey {
 public:
  LongTermKey() = default;
  explicit LongTermKey(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  LongTermKey(const LongTermKey&) = default;
  LongTermKey(LongTermKey&&) noexcept = default;
  LongTermKey& operator=(const LongTermKey& other);
  LongTermKey& operator=(LongTermKey&& other) noexcept;
  ~LongTermKey();

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  bool operator==(const LongTermKey&) const = default;

 private:
  std::vector<std::uint8_t> bytes_;
};

// "<redacted>"; also what GoogleTest prints.
std::ostream& operator<<(std::ostream& out, const Credential& credential);
std::ostream& operator<<(std::ostream& out, const LongTermKey& key);

}  // namespace peerlink::turn
