// Helpers shared by the agent's source files.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace peerlink::ice::detail {

inline constexpr std::string_view AGENT = "peerlink_ice::agent";
inline constexpr std::string_view SELECTOR = "peerlink_ice::agent::agent_selector";
inline constexpr std::string_view PROTO = "peerlink_ice::agent::agent_proto";

// A MESSAGE-INTEGRITY key that is overwritten with zeros when it goes.
class SecretKey {
 public:
  explicit SecretKey(std::string_view password) : bytes_(password.begin(), password.end()) {}
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey() {
    volatile std::uint8_t* p = bytes_.data();
    for (std::size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace peerlink::ice::detail

// Formats and writes a log line only when its level is wanted, so that the arguments of
// per-packet lines cost nothing otherwise.
#define PEERLINK_ICE_LOG(level, target, ...)                                  \
  do {                                                                        \
    if (::peerlink::ice::log::enabled(level)) {                               \
      ::peerlink::ice::log::write(level, target, ::fmt::format(__VA_ARGS__)); \
    }                                                                         \
  } while (0)
