// A secret text (session token, TURN credential, password) that is never shown: its
// debug and log forms are "<redacted>", and its bytes are overwritten with zeros
// before its memory is released.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace platform {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text);
  Secret(const Secret& other);
  Secret(Secret&& other) noexcept;
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  // The text itself, for the few places that hand it on (a request, the store).
  std::string_view expose() const { return text_; }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};

inline constexpr std::string_view REDACTED = "<redacted>";

// Also what GoogleTest prints for a Secret.
std::ostream& operator<<(std::ostream& out, const Secret& secret);

}  // namespace platform

template <>
struct fmt::formatter<platform::Secret> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const platform::Secret&, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(platform::REDACTED, ctx);
  }
};
